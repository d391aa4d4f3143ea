// Running model-written analysis code: in the analysis sandbox (the default), or in this process's
// embedded Python runtime when the host chose that.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "answer_nodes/analysis_nodes.hpp"
#include "embedded_python/embedded_python.hpp"
#include "logging/logging.hpp"
#include "text/text.hpp"

namespace answer_nodes {

using state_graph::State;
using state_graph::Update;
using state_graph::Value;

namespace {

Update failure(std::string error_message) {
  return Value{{"python_execution_success", false},
               {"python_error_message", std::move(error_message)}};
}

Update success(std::string output) {
  return Value{{"python_executed_output", std::move(output)}, {"python_execution_success", true}};
}

// The record's save_path when it names a folder, else "".
std::string save_path_of(const State& state) {
  if (!state.has("save_path") || !state.get("save_path").is_string()) return {};
  return state.get("save_path").get<std::string>();
}

// The first analysis run of a question (no correction counted yet).
bool first_run_of_question(const State& state) {
  if (!state.has("iteration_count_pandas")) return true;
  const Value& count = state.get("iteration_count_pandas");
  return !count.is_number_integer() || count.get<long long>() == 0;
}

}  // namespace

PandasExecutor::PandasExecutor(const chat_model::AzureChatOpenAI& model, ExecutorOptions options)
    : model_(model), options_(std::move(options)) {
  if (options_.sandboxed && !options_.sandbox) {
    options_.sandbox = std::make_shared<analysis_sandbox::Sandbox>(options_.sandbox_options);
  }
}

Update PandasExecutor::invoke(const State& state, const Value& /*options*/) {
  // Reading the code is part of the guarded work: a record without code is a failure of the
  // analysis step, reported as Python reports a missing key.
  if (!state.has("pandas_code")) return failure("KeyError: 'pandas_code'");
  const Value& code = state.get("pandas_code");
  if (!code.is_string())
    return failure("TypeError: pandas_code must hold Python source text, not " +
                   std::string(code.type_name()));
  const std::string& source = code.get_ref<const std::string&>();
  return options_.sandboxed ? run_sandboxed(state, source) : run_in_process(state, source);
}

Update PandasExecutor::run_sandboxed(const State& state, const std::string& code) {
  analysis_sandbox::RunRequest request;
  request.code = code;
  request.save_path = save_path_of(state);
  request.time_limit = options_.time_limit;
  analysis_sandbox::RunOutcome outcome = options_.sandbox->run(request);
  if (const auto missing = outcome.layers.missing();
      !missing.empty() && outcome.ended_by != analysis_sandbox::EndedBy::sandbox &&
      first_run_of_question(state)) {
    logging::warn("analysis code runs with less isolation than askdb offers: this kernel lacks " +
                  text::join(missing, " and ") +
                  " (processes, limits and the clean environment still apply)");
  }
  if (!outcome.success) return failure(std::move(outcome.error));
  return success(std::move(outcome.output));
}

Update PandasExecutor::run_in_process(const State& state, const std::string& code) {
  // A fresh namespace per call: nothing the code defines reaches the next execution, and the
  // namespace is cleared when it goes.
  embedded_python::Namespace globals = embedded_python::Namespace::with_datetime();
  embedded_python::RunOptions run_options;
  run_options.time_limit = options_.time_limit;
  run_options.clean_exit_succeeds = true;
  if (options_.guarded) {
    // Charts go under save_path; without one, only the temporary directory is writable.
    embedded_python::Guard guard;
    guard.save_path = save_path_of(state);
    if (guard.save_path.empty()) guard.save_path = std::filesystem::temp_directory_path().string();
    run_options.guard = std::move(guard);
  }
  embedded_python::RunResult result;
  try {
    result = embedded_python::run(globals, code, run_options);
  } catch (const embedded_python::PythonError& error) {
    // run() throws only what does not derive from Exception: a SystemExit with a failing code,
    // like any other exception the code raises, is a failure of the code to be corrected, not a
    // reason to lose the run. Ctrl-C from the user still stops the run.
    if (error.type_name() == "KeyboardInterrupt") throw;
    return failure(error.what());
  }
  if (!result.success) return failure(std::move(result.error));
  analysis_sandbox::cap_output(result.output, options_.output_limit_chars);
  return success(std::move(result.output));
}

}  // namespace answer_nodes
