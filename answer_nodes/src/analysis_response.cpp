// The final answer of every run.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "analysis_fields.hpp"
#include "answer_nodes/analysis_nodes.hpp"
#include "answer_nodes/run_notes.hpp"
#include "answer_nodes/schemas.hpp"
#include "answer_nodes/sql_routing.hpp"
#include "chat_model/errors.hpp"
#include "logging/logging.hpp"
#include "python_text/python_text.hpp"

namespace answer_nodes {

using state_graph::State;
using state_graph::Update;
using state_graph::Value;

GenerateResponse::GenerateResponse(const chat_model::AzureChatOpenAI& model)
    : model_(model.with_structured_output(GenerationOutput())) {}

std::string GenerateResponse::prompt_text(const State& state) {
  const std::string& question = analysis::read_text(state, "user_question");
  const Value& queries = analysis::read_text_list(state, "generated_sql_query");
  const Value& results = analysis::read_text_list(state, "sql_execution_result");
  if (results.empty())
    throw std::out_of_range(
        "state field 'sql_execution_result' is empty: the final response shows its last "
        "element, so at least one SQL execution must have been recorded");
  const std::string& last_result = results.back().get_ref<const std::string&>();
  const std::string& code = analysis::read_text(state, "pandas_code");
  const std::string& output = analysis::read_text(state, "python_executed_output");

  std::string prompt;
  // The extra 256 characters are only a size hint for the fixed labels and the query list; a
  // longer query list simply makes the string grow.
  prompt.reserve(question.size() + last_result.size() + code.size() + output.size() + 256);
  prompt.append("User question: ").append(question).append("\n");
  prompt.append("SQL query: ");
  // Queries are shown as Python shows a list of str, so a query of several lines stands on one.
  python_text::append_list(prompt, queries, [](std::string& out, const Value& query) {
    python_text::append_str_repr(out, query.get_ref<const std::string&>());
  });
  prompt.append("\n");
  // Only the final attempt's rows or error reach the model; the results of earlier attempts are
  // not shown.
  prompt.append("SQL query result: ").append(last_result).append("\n");
  prompt.append("Python code: ").append(code).append("\n");
  prompt.append("Python executed result: ").append(output).append("\n");
  prompt.append("Use the above result to address user's question.");
  return prompt;
}

namespace {

namespace fs = std::filesystem;

// Longest part of the model's error quoted in a fallback answer.
constexpr std::size_t kMaxErrorInAnswer = 300;

// Null when the field is absent or not a string, so callers treat a field of the wrong type like a
// missing one.
const std::string* text_field(const State& state, const char* field) {
  if (!state.has(field) || !state.get(field).is_string()) return nullptr;
  return &state.get(field).get_ref<const std::string&>();
}

// The image the answer names, when it is a file under save_path (a relative path is taken under
// it); nullopt otherwise.
std::optional<std::string> saved_image(const std::string& image, const State& state) {
  const std::string* save_path = text_field(state, "save_path");
  if (!save_path || save_path->empty()) return std::nullopt;
  std::error_code ec;
  // Resolving save_path first lets symlinks and ".." in it compare, component by component, with
  // the image's resolved path.
  const fs::path root = fs::weakly_canonical(fs::absolute(*save_path, ec), ec);
  if (ec) return std::nullopt;
  fs::path path(image);
  if (path.is_relative()) path = root / path;
  const fs::path file = fs::weakly_canonical(path, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  // This is a component-wise prefix test. With root /data/charts, the file /data/charts/a.png
  // matches fully. The name "../a.png" resolves to /data/a.png, whose "a.png" differs from
  // "charts", so it is refused.
  const auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end()) return std::nullopt;
  return file.string();
}

}  // namespace

// Builds the answer from whatever the record holds when the model call fails. Only the first 300
// characters of the error are quoted: a 450-character error shows 300 characters and then "...".
std::string GenerateResponse::fallback_answer(const State& state, const std::string& error) {
  std::string shown_error = error;
  if (shown_error.size() > kMaxErrorInAnswer)
    shown_error = shown_error.substr(0, kMaxErrorInAnswer) + "...";
  std::string out = "The model could not write the answer (" + shown_error +
                    "), so it is given here as the database returned it.\n";
  if (const auto* question = text_field(state, "user_question"))
    out += "Question: " + *question + "\n";
  // Only an explicit true counts as answered. A missing or non-boolean value labels the last
  // result as a failed attempt rather than as rows.
  const bool answered = state.has("execution_success") && state.get("execution_success") == true;
  const Value& queries = state.get("generated_sql_query");
  const Value& results = state.get("sql_execution_result");
  // The query and result lines appear only when their list is non-empty and ends in text;
  // otherwise they are left out.
  if (queries.is_array() && !queries.empty() && queries.back().is_string())
    out += "SQL: " + queries.back().get<std::string>() + "\n";
  if (results.is_array() && !results.empty() && results.back().is_string()) {
    out += answered ? "Rows: " : "No query answered the question; the last attempt gave: ";
    out += results.back().get<std::string>() + "\n";
  }
  const std::string* output = text_field(state, "python_executed_output");
  // The analysis-failure message is skipped, so a failed analysis is not presented as output.
  if (output && !output->empty() && *output != kPandasFailureMessage)
    out += "Analysis output: " + *output + (output->ends_with('\n') ? "" : "\n");
  return out;
}

Update GenerateResponse::invoke(const State& state, const Value& /*options*/) {
  logging::info("Enter generate response");
  const auto start = std::chrono::steady_clock::now();
  // The prompt is built outside the try, so an error in the record propagates instead of taking
  // the fallback path. Only a ModelError from the call itself becomes a fallback answer.
  const std::string prompt = prompt_text(state);
  Value answer;
  try {
    answer = model_.invoke(prompt);
  } catch (const chat_model::ModelError& error) {
    logging::warn(std::string("the model could not write the answer; answering from the rows: ") +
                  error.what());
    // The run's observer hears of the fallback before the answer is returned, so its trace records
    // that this answer was written without the model.
    report_answer_fallback(error.what());
    return Value{{"final_response", fallback_answer(state, error.what())}, {"image_path", ""}};
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  logging::info("Finish generating response, took " + logging::seconds_text(took.count()));
  Value image = answer.at("image_path");
  // A named image is kept only when it resolves to a regular file under save_path; an empty or
  // non-text image_path passes through unchanged.
  if (image.is_string() && !image.get_ref<const std::string&>().empty()) {
    const std::string named = image.get<std::string>();
    const auto saved = saved_image(named, state);
    // An absolute name that resolved under save_path is kept as written; a relative one is
    // replaced by its resolved absolute path.
    if (saved && fs::path(named).is_relative()) {
      // Hosts look the file up wherever they run: a name under save_path becomes its path.
      image = *saved;
    } else if (!saved) {
      // A rejected name is reported to the user through the run's notes and blanked, so only names
      // that resolved under save_path are passed on.
      add_note("The answer named the image \"" + named +
               "\", which is not a file saved under the chart directory; it was left out");
      image = "";
    }
  }
  return Value{{"final_response", answer.at("final_response")}, {"image_path", std::move(image)}};
}

}  // namespace answer_nodes
