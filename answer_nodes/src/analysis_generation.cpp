// Analysis-code generation in its two modes, and the correction prompt as a node of its own.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "analysis_fields.hpp"
#include "answer_nodes/analysis_nodes.hpp"
#include "answer_nodes/run_notes.hpp"
#include "answer_nodes/schemas.hpp"
#include "answer_prompts/answer_prompts.hpp"
#include "chat_model/errors.hpp"
#include "logging/logging.hpp"
#include "python_text/python_text.hpp"
#include "text/text.hpp"

namespace answer_nodes {

using prompt_template::ChatPromptTemplate;
using prompt_template::HumanMessagePromptTemplate;
using prompt_template::PromptTemplate;
using prompt_template::SystemMessagePromptTemplate;
using prompt_template::TemplateFormat;
using state_graph::State;
using state_graph::Update;
using state_graph::Value;

std::string strip_code_fences(std::string_view code) {
  const std::string_view trimmed = text::trim(code);
  const auto block = text::first_fenced_block(trimmed);
  if (!block) return std::string(code);
  // Only a fence that opens the answer, or one that names Python after a line of prose, is the
  // model's wrapping; "```" elsewhere may be part of the code (a markdown text it prints).
  const std::string info = text::ascii_lower(text::trim(block->info));
  const bool opens = trimmed.starts_with("```");
  const bool python =
      block->has_info_line && (info == "python" || info == "py" || info == "python3");
  if (!opens && !python) return std::string(code);
  std::string_view body = block->body;
  if (!block->has_info_line) {
    // "```python print(1)```" on one line.
    for (std::string_view language : {"python3 ", "python ", "py "})
      if (body.starts_with(language)) body.remove_prefix(language.size());
  }
  return std::string(text::trim_end(body)) + "\n";
}

// The header declares it extern, so this constexpr definition has external linkage.
constexpr std::string_view PANDAS_CORRECTION_TEMPLATE =
    "The user asked the following question:\n"
    "            {user_question}\n"
    "\n"
    "            You generated this python code:\n"
    "            {python_code}\n"
    "\n"
    "            It fails with the following error:\n"
    "            {error}\n"
    "\n"
    "            Fix the python code above and return the new python code:";

namespace {

// Reads pandas_code, then python_error_message, and fills the correction text. The engine
// inserts values verbatim: braces inside the code or the error are not placeholders.
std::string correction_prompt(const PromptTemplate& correction_template,
                              const std::string& question, const State& state) {
  const std::string& code = analysis::read_text(state, "pandas_code");
  const std::string& error = analysis::read_text(state, "python_error_message");
  return correction_template.format(
      Value{{"user_question", question}, {"python_code", code}, {"error", error}});
}

std::vector<chat_model::ChatMessage> to_chat(const std::vector<prompt_template::Message>& in) {
  std::vector<chat_model::ChatMessage> out;
  out.reserve(in.size());
  for (const auto& m : in) out.push_back({m.role, m.content});
  return out;
}

Update code_update(const Value& answer) {
  const Value& code = answer.at("code");
  if (!code.is_string()) return Value{{"pandas_code", code}};
  const std::string stripped = strip_code_fences(code.get_ref<const std::string&>());
  if (stripped != code.get_ref<const std::string&>())
    count_repair("code_fence_removed", "a code fence was removed from the analysis code");
  return Value{{"pandas_code", stripped}};
}

// Longest part of a model error quoted in the code that reports it.
constexpr std::size_t kMaxErrorInCode = 500;

// Analysis code that fails with the model's error: a model that could not write the code is a
// failed analysis like any other, corrected within max_iterations_pandas, and the question the
// SQL answered goes on to its final answer.
Update model_failure(const chat_model::ModelError& error) {
  std::string message = std::string("the model could not write the analysis code: ") + error.what();
  if (message.size() > kMaxErrorInCode) message = message.substr(0, kMaxErrorInCode) + "...";
  logging::debug("analysis code generation failed: " + message);
  std::string code = "raise RuntimeError(";
  python_text::append_str_repr(code, message);
  code += ")";
  return Value{{"pandas_code", std::move(code)}};
}

template <typename Prompt>
Update ask_for_code(const chat_model::StructuredChatModel& model, const Prompt& prompt) {
  try {
    return code_update(model.invoke(prompt));
  } catch (const chat_model::ModelError& error) {
    return model_failure(error);
  }
}

}  // namespace

PandasGenerator::PandasGenerator(const chat_model::AzureChatOpenAI& model)
    : model_(model.with_structured_output(PythonCodeInput())),
      template_(ChatPromptTemplate::from_messages(
          {SystemMessagePromptTemplate::from_template(answer_prompts::PANDAS_SYSTEM_TEMPLATE,
                                                      TemplateFormat::jinja2),
           HumanMessagePromptTemplate::from_template(answer_prompts::PANDAS_HUMAN_TEMPLATE,
                                                     TemplateFormat::jinja2)})),
      correction_template_(PromptTemplate::from_template(PANDAS_CORRECTION_TEMPLATE)) {}

PandasPrompt PandasGenerator::generate_prompt(const State& state) const {
  const std::string question = analysis::question_shown(state);
  const std::string& mode = analysis::read_text(state, "pandas_generation_prompt_type");
  if (mode == "generation") {
    const Value& queries = analysis::read_text_list(state, "generated_sql_query");
    const Value& results = analysis::read_text_list(state, "sql_execution_result");
    Value pairs = Value::array();
    for (std::size_t i = 0; i < std::min(queries.size(), results.size()); ++i)
      pairs.push_back(Value::array({queries[i], results[i]}));
    const std::string& save_path = analysis::read_text(state, "save_path");
    return template_.format_messages(Value{{"original_question", question},
                                           {"zipped_queries_results", std::move(pairs)},
                                           {"save_path", save_path}});
  }
  if (mode == "correction") return correction_prompt(correction_template_, question, state);
  throw std::invalid_argument(
      "state field 'pandas_generation_prompt_type' must be \"generation\" or \"correction\", "
      "got " +
      Value(mode).dump() + ": no prompt was built");
}

Update PandasGenerator::invoke(const State& state, const Value& /*options*/) {
  const PandasPrompt prompt = generate_prompt(state);
  if (const auto* messages = std::get_if<std::vector<prompt_template::Message>>(&prompt))
    return ask_for_code(model_, to_chat(*messages));
  return ask_for_code(model_, std::get<std::string>(prompt));
}

PandasCorrection::PandasCorrection(const chat_model::AzureChatOpenAI& model)
    : model_(model.with_structured_output(PythonCodeInput())),
      template_(PromptTemplate::from_template(PANDAS_CORRECTION_TEMPLATE)) {}

std::string PandasCorrection::generate_prompt(const State& state) const {
  return correction_prompt(template_, analysis::question_shown(state), state);
}

Update PandasCorrection::invoke(const State& state, const Value& /*options*/) {
  return code_update(model_.invoke(generate_prompt(state)));
}

}  // namespace answer_nodes
