/*
 * Tests the two nodes that ask a chat model for pandas code, PandasGenerator and PandasCorrection,
 * along with strip_code_fences. generate_prompt returns a PandasPrompt variant: a single string in
 * "correction" mode, or a system message and a user message in "generation" mode. invoke sends
 * that prompt to a FakeChatServer and returns an update holding only pandas_code. Expected texts
 * are written out by hand in correction_text and human_text, so any change to a layout fails byte
 * for byte. Each test builds a record, wraps it with state_with and reads the server's last
 * request to see what was sent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "analysis_support.hpp"
#include "answer_nodes/analysis_nodes.hpp"
#include "answer_prompts/answer_prompts.hpp"
#include "test_support/fake_chat_server.hpp"

namespace answer_nodes {
namespace {

using prompt_template::Message;
using state_graph::MissingFieldError;
using state_graph::State;
using state_graph::Value;
using test_support::FakeChatServer;
using testing_support::model_of;
using testing_support::state_with;

// The correction text written out by hand for the given values.
std::string correction_text(const std::string& question, const std::string& code,
                            const std::string& error) {
  // Each line after the first begins with these twelve spaces, the template's continuation indent.
  // Values go in verbatim, so the second and later lines of a multi-line value get no indent.
  const std::string indent(12, ' ');
  return "The user asked the following question:\n" + indent + question + "\n\n" + indent +
         "You generated this python code:\n" + indent + code + "\n\n" + indent +
         "It fails with the following error:\n" + indent + error + "\n\n" + indent +
         "Fix the python code above and return the new python code:";
}

// The user message of mode "generation" written out by hand: the human template's layout with
// one block per query and result, numbered from 1.
std::string human_text(const std::string& question,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
  // One query/execution_result block is appended per pair, with both tags carrying the same
  // 1-based index. For example, two pairs give index="1" and index="2". With no pairs only the
  // context frame is left.
  std::string text = "\n<context>\n    <original_question>" + question +
                     "</original_question>\n    <sql_context>\n      ";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    text += "\n          <query index=\"" + n + "\">\n            " + pairs[i].first +
            "\n          </query>\n          <execution_result index=\"" + n + "\">\n            " +
            pairs[i].second + "\n          </execution_result>\n      ";
  }
  return text + "\n    </sql_context>\n</context>";
}

// Holds two queries and two results, so the rendered prompt pairs them in order. An empty
// rewritten value means the original user_question is the one shown.
Value generation_record(const std::string& rewritten = "") {
  return Value{{"user_question", "Plot sales per month"},
               {"rewritten_question", rewritten},
               {"pandas_generation_prompt_type", "generation"},
               {"generated_sql_query", {"SELECT 1", "SELECT month, SUM(total) FROM sales"}},
               {"sql_execution_result", {"[(1,)]", "[('2024-01', Decimal('9.50'))]"}},
               {"save_path", "charts/run-7"}};
}

// Has no queries, results or save_path, because correction mode never reads them
// (FieldsAreReadInOrderAndOnlyByTheirMode checks this).
Value correction_record(const std::string& rewritten = "") {
  return Value{{"user_question", "Plot sales per month"},
               {"rewritten_question", rewritten},
               {"pandas_generation_prompt_type", "correction"},
               {"pandas_code", "df.plot()"},
               {"python_error_message", "NameError: name 'df' is not defined"}};
}

// Members are initialised in declaration order, so server_ already exists when model_of(server_)
// runs for generator_. gtest builds a fresh fixture for each test, so request counts and queued
// answers start empty every time.
class PandasGeneratorTest : public ::testing::Test {
 protected:
  FakeChatServer server_;
  PandasGenerator generator_{model_of(server_)};
};

TEST_F(PandasGeneratorTest, CorrectionTextOfTheExampleByteForByte) {
  const PandasPrompt prompt = generator_.generate_prompt(state_with(correction_record()));
  ASSERT_TRUE(std::holds_alternative<std::string>(prompt));
  EXPECT_EQ(std::get<std::string>(prompt),
            "The user asked the following question:\n            Plot sales per month\n\n"
            "            You generated this python code:\n            df.plot()\n\n"
            "            It fails with the following error:\n"
            "            NameError: name 'df' is not defined\n\n"
            "            Fix the python code above and return the new python code:");
  // Rendering the template with its own placeholder names pins the constant itself, not just one
  // filled-in example.
  EXPECT_EQ(PANDAS_CORRECTION_TEMPLATE,
            correction_text("{user_question}", "{python_code}", "{error}"));
}

TEST_F(PandasGeneratorTest, CorrectionValuesAreInsertedVerbatim) {
  struct Case {
    std::string question, code, error;
  };
  const std::vector<Case> cases = {
      // Multi-line code keeps its own line breaks; only its first line follows the indentation.
      {"Plot it", "import pandas as pd\ndf = pd.DataFrame()\n    df.plot()",
       "IndentationError: unexpected indent (<unknown>, line 3)"},
      // Braces in values are not placeholders, not even the template's own names.
      {"Why {error}?", "print({'python_code': 1})\nprint(f'{x}')", "KeyError: '{user_question}'"},
      {"", "", ""},
  };
  // Each case replaces all three inserted fields, so the expected text depends only on the case.
  for (const auto& c : cases) {
    Value record = correction_record();
    record["user_question"] = c.question;
    record["pandas_code"] = c.code;
    record["python_error_message"] = c.error;
    // The second case shows that substitution runs once: braces that arrive inside values, even
    // {error} or {user_question}, stay literal.
    EXPECT_EQ(std::get<std::string>(generator_.generate_prompt(state_with(record))),
              correction_text(c.question, c.code, c.error));
  }
}

TEST_F(PandasGeneratorTest, GenerationPairsQueriesWithResultsInOrder) {
  const auto messages =
      std::get<std::vector<Message>>(generator_.generate_prompt(state_with(generation_record())));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content,
            human_text("Plot sales per month", {{"SELECT 1", "[(1,)]"},
                                                {"SELECT month, SUM(total) FROM sales",
                                                 "[('2024-01', Decimal('9.50'))]"}}));
  // The system text with save_path in place, its leading double quote still first.
  std::string system(answer_prompts::PANDAS_SYSTEM_TEMPLATE);
  // 15 is the length of "{{ save_path }}" (2 + 1 + 9 + 1 + 2), so only the placeholder is
  // replaced.
  system.replace(system.find("{{ save_path }}"), 15, "charts/run-7");
  // The raw template ends in a line break that the rendered system message lacks, so it is dropped
  // before comparing.
  system.pop_back();  // the template's final line break is not rendered
  EXPECT_EQ(messages[0].content, system);
  EXPECT_EQ(messages[0].content.front(), '"');

  // More queries than results: the surplus query is dropped.
  Value record = generation_record();
  // Three queries but two results gives the same two blocks as before. Pairing stops at the
  // shorter list.
  record["generated_sql_query"].push_back("SELECT 3");
  const auto three = std::get<std::vector<Message>>(generator_.generate_prompt(state_with(record)));
  EXPECT_EQ(three[1].content, messages[1].content);

  // No queries at all: the loop renders nothing.
  record["generated_sql_query"] = Value::array();
  const auto none = std::get<std::vector<Message>>(generator_.generate_prompt(state_with(record)));
  EXPECT_EQ(none[1].content, human_text("Plot sales per month", {}));
}

TEST_F(PandasGeneratorTest, RewrittenQuestionIsShownWhenNonEmptyInBothModes) {
  // In both modes the prompt falls back to user_question when rewritten_question is empty.
  for (const std::string rewritten : {"", "Total of sales.total per calendar month"}) {
    const std::string shown = rewritten.empty() ? "Plot sales per month" : rewritten;
    const auto messages = std::get<std::vector<Message>>(
        generator_.generate_prompt(state_with(generation_record(rewritten))));
    EXPECT_NE(messages[1].content.find("<original_question>" + shown + "</original_question>"),
              std::string::npos);
    EXPECT_EQ(
        std::get<std::string>(generator_.generate_prompt(state_with(correction_record(rewritten)))),
        correction_text(shown, "df.plot()", "NameError: name 'df' is not defined"));
  }
}

// Each mode reads only its own fields, in order, so the first missing one is reported.
TEST_F(PandasGeneratorTest, FieldsAreReadInOrderAndOnlyByTheirMode) {
  // missing names the field that the first MissingFieldError must report; nullptr means the prompt
  // must build without throwing.
  struct Case {
    Value record;
    std::vector<std::string> remove;
    const char* missing;  // nullptr: the prompt is built
  };
  // Each case removes two fields and expects the earlier one to be reported. For example, removing
  // user_question and rewritten_question reports user_question, which shows it is read first.
  const std::vector<Case> cases = {
      {generation_record(), {"user_question", "rewritten_question"}, "user_question"},
      {generation_record(),
       {"rewritten_question", "pandas_generation_prompt_type"},
       "rewritten_question"},
      {generation_record(),
       {"pandas_generation_prompt_type", "save_path"},
       "pandas_generation_prompt_type"},
      {generation_record(), {"save_path"}, "save_path"},
      {correction_record(), {"pandas_code", "python_error_message"}, "pandas_code"},
      {correction_record(), {"python_error_message"}, "python_error_message"},
      // Correction reads no query, result or save_path; generation no code or error.
      {correction_record(), {}, nullptr},
      {generation_record(), {"pandas_code", "python_error_message"}, nullptr},
  };
  for (const auto& c : cases) {
    Value record = c.record;
    for (const auto& field : c.remove) record.erase(field);
    SCOPED_TRACE(record.dump());
    if (c.missing == nullptr) {
      EXPECT_NO_THROW(generator_.generate_prompt(state_with(record)));
      continue;
    }
    // A try/catch is used instead of EXPECT_THROW so the field carried by the error can be
    // compared.
    try {
      generator_.generate_prompt(state_with(record));
      ADD_FAILURE() << "expected MissingFieldError";
    } catch (const MissingFieldError& e) {
      EXPECT_EQ(e.field(), c.missing);
    }
  }
}

// A mode other than "generation" or "correction" throws std::invalid_argument, and the quoted mode
// appears in the message. The zero request count shows the check runs before any model call.
TEST_F(PandasGeneratorTest, UnknownModeBuildsNoPromptAndCallsNoModel) {
  Value record = generation_record();
  record["pandas_generation_prompt_type"] = "analysis";
  try {
    generator_.invoke(state_with(record));
    ADD_FAILURE() << "expected std::invalid_argument";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"analysis\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(PandasGeneratorTest, InvokeSendsThePromptOfItsModeAndReturnsOnlyTheCode) {
  server_.push_json_answer(Value{{"code", "print('generated')"}});
  const State generation = state_with(generation_record());
  const auto update = generator_.invoke(generation);
  // The update holds pandas_code and nothing else, with no overwrites.
  EXPECT_EQ(update.values, (Value{{"pandas_code", "print('generated')"}}));
  EXPECT_TRUE(update.overwrites.empty());
  // The prompt is rebuilt from the same state to compare with what was sent. This relies on
  // generate_prompt giving the same output for the same state.
  const auto messages = std::get<std::vector<Message>>(generator_.generate_prompt(generation));
  auto request = server_.last_request();
  // The request names the schema PythonCodeInput, which the answer must fit.
  EXPECT_EQ(request.schema_name(), "PythonCodeInput");
  EXPECT_EQ(request.messages(),
            (Value::array({Value{{"role", "system"}, {"content", messages[0].content}},
                           Value{{"role", "user"}, {"content", messages[1].content}}})));

  server_.push_json_answer(Value{{"code", "print('fixed')"}});
  const State correction = state_with(correction_record());
  EXPECT_EQ(generator_.invoke(correction).values, (Value{{"pandas_code", "print('fixed')"}}));
  request = server_.last_request();
  // Correction mode sends a single user message, the correction string, with no system message.
  EXPECT_EQ(request.messages(),
            (Value::array({Value{
                {"role", "user"},
                {"content", std::get<std::string>(generator_.generate_prompt(correction))}}})));
}

// Code as models wrap it, and the code that runs.
TEST(StripCodeFences, TakesTheCodeOutOfTheModelsWrapping) {
  struct Case {
    const char* code;
    const char* want;
  };
  // Fenced code comes back as the body of the first fence and keeps a trailing line break. Prose
  // before and after the fence is dropped, and a one-line fence such as "```python print(1)```"
  // gives "print(1)\n". Code that does not start with a fence is returned unchanged, even when its
  // own string literals contain fences.
  const std::vector<Case> cases = {
      {"print(1)", "print(1)"},
      {"```python\nimport pandas as pd\nprint(1)\n```", "import pandas as pd\nprint(1)\n"},
      {"```\nprint(1)\n```\n", "print(1)\n"},
      {"```python print(1)```", "print(1)\n"},
      {"Here is the code:\n```python\nprint(1)\n```\nIt prints one.", "print(1)\n"},
      // Fences inside the code's own text are the code's.
      {"text = \"\"\"\n```sql\nSELECT 1\n```\n\"\"\"\nprint(text)",
       "text = \"\"\"\n```sql\nSELECT 1\n```\n\"\"\"\nprint(text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(strip_code_fences(c.code), c.want);
  }
}

// A model that cannot write the code fails the analysis like failing code: the node writes code
// that raises the model's error, and nothing leaves invoke.
TEST_F(PandasGeneratorTest, AModelFailureBecomesCodeThatFailsWithTheModelsError) {
  // The reply is cut off mid-JSON. invoke does not throw; it writes Python code that raises
  // RuntimeError carrying the model's error text.
  server_.push(test_support::Reply::truncated("{\"code\": \"import pan"));
  const auto update = generator_.invoke(state_with(generation_record()));
  const std::string code = update.values["pandas_code"];
  // rfind(prefix, 0) == 0 is a starts-with check.
  EXPECT_EQ(code.rfind("raise RuntimeError('the model could not write the analysis code: the "
                       "answer was cut off at the token limit",
                       0),
            0u)
      << code;
  EXPECT_TRUE(code.ends_with("')")) << code;

  // A successful answer's code is passed through strip_code_fences before it is stored.
  server_.push_json_answer(Value{{"code", "```python\nprint('fenced')\n```"}});
  EXPECT_EQ(generator_.invoke(state_with(generation_record())).values["pandas_code"],
            "print('fenced')\n");
}

TEST(PandasCorrection, SameTextAsTheGeneratorsCorrectionModeAndReturnsTheCode) {
  FakeChatServer server;
  const PandasCorrection correction(model_of(server));
  const PandasGenerator generator(model_of(server));
  for (const std::string rewritten : {"", "Monthly totals of sales"}) {
    const State s = state_with(correction_record(rewritten));
    // PandasCorrection's prompt equals the generator's correction-mode string, whether or not a
    // rewritten question is present.
    EXPECT_EQ(correction.generate_prompt(s), std::get<std::string>(generator.generate_prompt(s)));
  }
  // It needs no mode: the correction prompt is all it builds.
  Value record = correction_record();
  record.erase("pandas_generation_prompt_type");
  // With both the mode and the error removed, python_error_message is reported. This shows
  // PandasCorrection never reads pandas_generation_prompt_type.
  record.erase("python_error_message");
  try {
    correction.generate_prompt(state_with(record));
    ADD_FAILURE() << "expected MissingFieldError";
  } catch (const MissingFieldError& e) {
    EXPECT_EQ(e.field(), "python_error_message");
  }

  server.push_json_answer(Value{{"code", "print(2)"}});
  PandasCorrection node(model_of(server));
  const State s = state_with(correction_record());
  EXPECT_EQ(node.invoke(s).values, (Value{{"pandas_code", "print(2)"}}));
  // The correction string is sent as the last message under the same PythonCodeInput schema.
  EXPECT_EQ(server.last_request().last_message_content(), correction.generate_prompt(s));
  EXPECT_EQ(server.last_request().schema_name(), "PythonCodeInput");

  // An answer without the code does not fit the schema: the model error propagates.
  server.push_json_answer(Value{{"python", "print(2)"}});
  // Here, unlike PandasGenerator's truncated reply, the model error leaves invoke as
  // chat_model::ModelError.
  EXPECT_THROW(node.invoke(s), chat_model::ModelError);
}

}  // namespace
}  // namespace answer_nodes
