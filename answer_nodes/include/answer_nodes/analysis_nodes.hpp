#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis_sandbox/sandbox.hpp"
#include "answer_nodes/export.hpp"
#include "answer_nodes/sql_routing.hpp"
#include "chat_model/client.hpp"
#include "prompt_template/prompt_template.hpp"
#include "state_graph/graph.hpp"
#include "state_graph/state.hpp"

// The analysis path and the end of every run: the model writes Python analysis code over the SQL
// results (PandasGenerator), the code runs in the embedded Python runtime (PandasExecutor), a
// failing run is retried within a host-given bound (handle_pandas_error and the routers), and the
// model writes the answer (GenerateResponse).
//
// Every node and function here keeps no state between calls and is safe to call from several
// threads at once (the graph may answer several questions at the same time). Fields are read in a
// fixed order, so the first field missing from the record is the one reported
// (state_graph::MissingFieldError); a field holding a value of the wrong kind is a
// std::invalid_argument naming the field and what it should hold.

namespace answer_nodes {

// Labels returned by the routers of the analysis path (the handler's give-up label is
// kTerminalFailureResponse of sql_routing.hpp).
inline constexpr const char* kFinalResponse = "final_response";
inline constexpr const char* kPandasExecutionError = "pandas_execution_error";
inline constexpr const char* kRegeneratePandasCode = "regenerate_pandas_code";
inline constexpr const char* kUsePandas = "use_pandas";
inline constexpr const char* kGenerateResponse = "generate_response";

// The executed output the final answer shows when the handler finds the bound already reached.
inline constexpr const char* kPandasFailureMessage =
    "Python generation failed after max iterations";

// The text asking the model to fix analysis code, single-brace placeholders user_question,
// python_code and error. Constant-initialised data, readable at any time from any thread.
ANSWER_NODES_EXPORT extern const std::string_view PANDAS_CORRECTION_TEMPLATE;

// The prompt of PandasGenerator: the [system, user] messages in mode "generation", one text (sent
// as one user message) in mode "correction".
using PandasPrompt = std::variant<std::vector<prompt_template::Message>, std::string>;

// Analysis code without the markdown fence a model wrapped it in: the body of a fence that opens
// the text, or of a ```python fence after a line of prose; other text is returned unchanged.
ANSWER_NODES_EXPORT std::string strip_code_fences(std::string_view code);

// pandas_generator_node: asks the model (bound to PythonCodeInput) for analysis code and writes
// it to pandas_code, without a fence around it (strip_code_fences). The mode is
// pandas_generation_prompt_type. When the model call fails (service, truncation, an answer that
// does not fit), pandas_code is a line of Python that raises RuntimeError with the model's error:
// the analysis fails like code that fails, and is corrected within max_iterations_pandas.
//
// Reads user_question, rewritten_question (shown instead of the question when non-empty),
// pandas_generation_prompt_type; then in mode "generation" generated_sql_query,
// sql_execution_result (paired by position, as many pairs as the shorter list) and save_path;
// in mode "correction" pandas_code and python_error_message. Any other mode is a
// std::invalid_argument before any model call. Thread-safe.
class ANSWER_NODES_EXPORT PandasGenerator : public state_graph::Runnable {
 public:
  explicit PandasGenerator(const chat_model::AzureChatOpenAI& model);

  PandasPrompt generate_prompt(const state_graph::State& state) const;
  // Update: exactly {"pandas_code": the model's code}.
  state_graph::Update invoke(const state_graph::State& state,
                             const state_graph::Value& options = {}) override;

 private:
  chat_model::StructuredChatModel model_;
  prompt_template::ChatPromptTemplate template_;
  prompt_template::PromptTemplate correction_template_;
};

// Options of PandasExecutor, set where the host builds the graph.
struct ANSWER_NODES_EXPORT ExecutorOptions {
  // A run of the code that lasts longer fails with "TimeoutError: ..." (an ordinary failure,
  // routed to the error handler). std::nullopt: no limit. In the sandbox the run's process is
  // killed at the limit; in-process, code blocked inside one long C call is stopped only when that
  // call returns.
  std::optional<std::chrono::milliseconds> time_limit = std::chrono::seconds(120);
  // Where the code runs. true (the default): in the analysis sandbox, a separate, locked-down
  // process per run (analysis_sandbox::Sandbox: no secrets, no shared state, writes only under
  // save_path, limits that hold). false: in this process, as hosts that fully trust their models
  // and data may choose; then `guarded` decides whether the in-process guard applies.
  bool sandboxed = true;
  // The in-process guard (embedded_python::Guard): no processes, network or native code, writes
  // only under save_path and the temporary directory; a refused action is a failure of the code
  // ("PermissionError: ..."). In the sandbox it stays on as a first layer with clear messages
  // unless sandbox_options.guard says otherwise.
  bool guarded = true;
  // The sandbox the runs go to (several executors may share one). Null with `sandboxed`: the
  // executor starts its own, with sandbox_options, when it is constructed (so the worker warms up
  // while the first model calls of a question go on).
  std::shared_ptr<analysis_sandbox::Sandbox> sandbox;
  analysis_sandbox::SandboxOptions sandbox_options;
  // Characters of printed output an in-process run returns (a sandboxed run is capped by its
  // sandbox): the rest is replaced by one line saying how much was left out.
  std::size_t output_limit_chars = 20000;
};

// pandas_executor_node: runs pandas_code in a fresh namespace holding only `datetime` (parsed
// with the parser's default file name, compiled as "<ast>", one dict for globals and locals;
// nothing of one run survives into the next), in the analysis sandbox or, when the host chose so,
// in this process's embedded runtime.
//
// Success: {"python_executed_output": what the code printed (capped), "python_execution_success":
// true}. exit(), quit(), sys.exit() and sys.exit(0) end the code successfully with what it printed
// so far. Failure: {"python_execution_success": false, "python_error_message": "Type: message"},
// the printed text discarded. Failures are every error of the code: parse, compile and run-time
// errors, the limits (time, memory, CPU: the message names the limit and its value), a crash of
// the run's process, SystemExit with another code ("SystemExit: <str of the exception>") and
// other exceptions outside Exception, a missing pandas_code ("KeyError: 'pandas_code'") or one
// that is not text. In-process only, KeyboardInterrupt (the user stopping the program) leaves
// invoke as embedded_python::PythonError.
//
// A sandbox on a kernel without some of its layers (allowed by the sandbox's options) runs with
// less: the first analysis run of each question logs a warning naming what is missing.
//
// The model is kept for the node's contract; invoke never calls it. Thread-safe.
class ANSWER_NODES_EXPORT PandasExecutor : public state_graph::Runnable {
 public:
  explicit PandasExecutor(const chat_model::AzureChatOpenAI& model, ExecutorOptions options = {});

  state_graph::Update invoke(const state_graph::State& state,
                             const state_graph::Value& options = {}) override;

  const ExecutorOptions& options() const noexcept { return options_; }

 private:
  state_graph::Update run_in_process(const state_graph::State& state, const std::string& code);
  state_graph::Update run_sandboxed(const state_graph::State& state, const std::string& code);

  chat_model::AzureChatOpenAI model_;
  ExecutorOptions options_;
};

// The correction prompt on its own, as a node (not placed in the assembled graph, where
// PandasGenerator's mode "correction" builds the same text). Reads user_question,
// rewritten_question, pandas_code, python_error_message. Thread-safe.
class ANSWER_NODES_EXPORT PandasCorrection : public state_graph::Runnable {
 public:
  explicit PandasCorrection(const chat_model::AzureChatOpenAI& model);

  std::string generate_prompt(const state_graph::State& state) const;
  // Update: exactly {"pandas_code": the model's code}. Model errors propagate.
  state_graph::Update invoke(const state_graph::State& state,
                             const state_graph::Value& options = {}) override;

 private:
  chat_model::StructuredChatModel model_;
  prompt_template::PromptTemplate template_;
};

// final_response_generation_node: lays out what the run gathered in one text and asks the model
// (bound to GenerationOutput) for the answer. Logs "Enter generate response" first and, after the
// model has answered, "Finish generating response, took <seconds>". Thread-safe.
//
// A question the SQL answered is never lost to this last call: when the model call fails
// (chat_model::ModelError), the answer is written from the question, the SQL and its rows
// (fallback_answer), image_path is "", and the run's notes channel reports the fallback
// (report_answer_fallback) so hosts can say so. An image_path that names no file under save_path
// (a relative one is taken under it) is dropped ("") with a note.
class ANSWER_NODES_EXPORT GenerateResponse : public state_graph::Runnable {
 public:
  explicit GenerateResponse(const chat_model::AzureChatOpenAI& model);

  // The prompt text: "User question: " user_question, "SQL query: " the list display of
  // generated_sql_query (as Python shows a list of str), "SQL query result: " the last element of
  // sql_execution_result, "Python code: " pandas_code, "Python executed result: "
  // python_executed_output, each followed by a line break, then "Use the above result to address
  // user's question.". Texts are inserted verbatim. Fields are read in that order; an empty
  // sql_execution_result is a std::out_of_range.
  static std::string prompt_text(const state_graph::State& state);

  // The answer written without the model: a first line saying the model could not write it
  // (with `error`), then the question, the last query and its result, and the analysis output
  // when there is one.
  static std::string fallback_answer(const state_graph::State& state, const std::string& error);

  // Update: exactly {"final_response", "image_path"} as the model's answer holds them (image_path
  // "" when the model left it out, null when it answered null).
  state_graph::Update invoke(const state_graph::State& state,
                             const state_graph::Value& options = {}) override;

 private:
  chat_model::StructuredChatModel model_;
};

// pandas_error_handler_node: while iteration_count_pandas < max_iterations_pandas, one more
// correction ({"iteration_count_pandas": 1, "pandas_generation_prompt_type": "correction"});
// otherwise {"python_executed_output": kPandasFailureMessage, "iteration_count_pandas": 0}.
ANSWER_NODES_EXPORT state_graph::Update handle_pandas_error(const state_graph::State& state);

// python_execution_success true: kFinalResponse; otherwise kPandasExecutionError.
ANSWER_NODES_EXPORT std::string pandas_execution_condition(const state_graph::State& state);
// Called after handle_pandas_error's update has been merged: iteration_count_pandas <
// max_iterations_pandas gives kRegeneratePandasCode, otherwise kTerminalFailureResponse.
ANSWER_NODES_EXPORT std::string pandas_error_handler_condition(const state_graph::State& state);
// use_pandas_ai_flag true: kUsePandas; otherwise kGenerateResponse.
ANSWER_NODES_EXPORT std::string pandas_code_condition(const state_graph::State& state);

}  // namespace answer_nodes
