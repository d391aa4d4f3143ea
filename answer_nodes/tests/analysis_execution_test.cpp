/*
 * Tests of PandasExecutor, which runs generated Python and turns its outcome into an Update:
 * printed output with success, or an error message with failure. The parameterised suite runs each
 * contract both in the shared sandbox and in-process. Separate tests cover what only one place
 * has: the process's real standard output and Ctrl-C in-process, and the sandbox's own write
 * confinement and interrupt handling. A fake chat server gives the executor a model, and TearDown
 * checks it is never asked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "analysis_sandbox/sandbox.hpp"
#include "analysis_support.hpp"
#include "answer_nodes/analysis_nodes.hpp"
#include "embedded_python/embedded_python.hpp"
#include "python_text/python_text.hpp"
#include "test_support/fake_chat_server.hpp"

namespace answer_nodes {
namespace {

using state_graph::State;
using state_graph::Update;
using state_graph::Value;
using test_support::FakeChatServer;
using testing_support::model_of;
using testing_support::state_with;

Value success(const std::string& output) {
  return Value{{"python_executed_output", output}, {"python_execution_success", true}};
}

Value failure(const std::string& message) {
  return Value{{"python_execution_success", false}, {"python_error_message", message}};
}

enum class Where { sandbox, in_process };

// One sandbox for the whole program: its worker warms up once.
std::shared_ptr<analysis_sandbox::Sandbox> shared_sandbox() {
  // A function-local static is built once, even with threads, so every sandboxed executor in the
  // program shares one worker.
  static const auto sandbox = std::make_shared<analysis_sandbox::Sandbox>();
  return sandbox;
}

ExecutorOptions options_for(Where where, ExecutorOptions options = {}) {
  // Callers' other option fields pass through; only the place of execution and the sandbox are set
  // here.
  options.sandboxed = where == Where::sandbox;
  if (options.sandboxed) options.sandbox = shared_sandbox();
  return options;
}

// The executor's contract, kept in the sandbox (the default) and in-process alike.
class PandasExecutorTest : public ::testing::TestWithParam<Where> {
 protected:
  Update run(const std::string& code) {
    return executor_.invoke(state_with(Value{{"pandas_code", code}}));
  }

  void TearDown() override {
    // The executor never asks the model.
    EXPECT_EQ(server_.request_count(), 0u);
  }

  FakeChatServer server_;
  // Built per test from the parameter, so Sandbox and InProcess instances never share an executor.
  PandasExecutor executor_{model_of(server_), options_for(GetParam())};
};

INSTANTIATE_TEST_SUITE_P(Where, PandasExecutorTest,
                         ::testing::Values(Where::sandbox, Where::in_process),
                         [](const ::testing::TestParamInfo<Where>& where) {
                           return where.param == Where::sandbox ? "Sandbox" : "InProcess";
                         });

// What only the in-process run has: the process's own standard output and Ctrl-C.
class InProcessExecutorTest : public ::testing::Test {
 protected:
  Update run(const std::string& code) {
    return executor_.invoke(state_with(Value{{"pandas_code", code}}));
  }

  FakeChatServer server_;
  PandasExecutor executor_{model_of(server_), options_for(Where::in_process)};
};

TEST_P(PandasExecutorTest, OutcomesOfTheCode) {
  struct Case {
    const char* what;
    std::string code;
    Value update;
  };
  // The failure outcomes carry no printed output, as "print then raise" shows: its "partial" line
  // is dropped. A parse failure names "<unknown>" and a compile failure "<ast>", the two stages
  // the code passes through.
  const std::vector<Case> cases = {
      {"print", "print('hello')", success("hello\n")},
      {"nothing printed", "x = 1", success("")},
      {"datetime without import", "print(datetime.timedelta(days=1))", success("1 day, 0:00:00\n")},
      {"only datetime in a fresh namespace",
       "print(sorted(k for k in globals() if k != '__builtins__'))", success("['datetime']\n")},
      {"a function sees top-level names", "n = 3\ndef twice():\n    return n * 2\nprint(twice())",
       success("6\n")},
      {"pandas",
       "import pandas as pd\n"
       "df = pd.DataFrame({'a': [1, 1, 2], 'b': [3, 4, 5]})\n"
       "print(df.groupby('a')['b'].sum().to_dict())",
       success("{1: 7, 2: 5}\n")},
      {"print then raise", "print('partial')\n1 / 0",
       failure("ZeroDivisionError: division by zero")},
      {"parse error", "print((", failure("SyntaxError: '(' was never closed (<unknown>, line 1)")},
      {"compile error", "return 1",
       failure("SyntaxError: 'return' outside function (<ast>, line 1)")},
      {"key error", "{}['k']", failure("KeyError: 'k'")},
      {"missing module", "import xyz_not_installed",
       failure("ModuleNotFoundError: No module named 'xyz_not_installed'")},
      {"line numbers are the code's own", "x = 1\n\ny = (\n",
       failure("SyntaxError: '(' was never closed (<unknown>, line 3)")},
      {"empty message", "raise ValueError()", failure("ValueError: ")},
  };
  for (const auto& c : cases) {
    const Update u = run(c.code);
    EXPECT_EQ(u.values, c.update) << c.what;
    // The executor only adds fields; it never replaces one wholesale.
    EXPECT_TRUE(u.overwrites.empty()) << c.what;
  }
}

TEST_P(PandasExecutorTest, NothingSurvivesIntoTheNextRun) {
  // Each run gets a fresh namespace, so neither a variable nor an import is visible in the next.
  EXPECT_EQ(run("x = 41\nimport json").values, success(""));
  EXPECT_EQ(run("print(x + 1)").values, failure("NameError: name 'x' is not defined"));
  EXPECT_EQ(run("print(json.dumps(1))").values, failure("NameError: name 'json' is not defined"));
}

TEST_P(PandasExecutorTest, CodeFieldMissingOrNotText) {
  // A missing field and a non-text one both become failures the correction loop can read, not
  // exceptions.
  EXPECT_EQ(executor_.invoke(state_with(Value::object())).values,
            failure("KeyError: 'pandas_code'"));
  EXPECT_EQ(executor_.invoke(state_with(Value{{"pandas_code", nullptr}})).values,
            failure("TypeError: pandas_code must hold Python source text, not null"));
}

TEST_F(InProcessExecutorTest, HostPrintAfterAFailureGoesToTheRealStandardOutput) {
  ::testing::internal::CaptureStdout();
  // The failed run's "lost" must not appear in the captured output, showing the code's output was
  // redirected away from the real stdout and restored after the failure.
  const Update u = run("print('lost')\nraise RuntimeError('boom')");
  embedded_python::print_line("printed by the host");
  const std::string real_output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(u.values, failure("RuntimeError: boom"));
  EXPECT_EQ(real_output, "printed by the host\n");
  // And the next run captures only its own output.
  EXPECT_EQ(run("print('next')").values, success("next\n"));
}

// exit() and its kin with a clean status end the code as a success with what it printed; any
// other SystemExit is a failure of the code to correct, not the end of the run.
TEST_P(PandasExecutorTest, SystemExitEndsTheCode) {
  struct Case {
    std::string code;
    Value update;
  };
  const std::vector<Case> cases = {
      {"print('done')\nexit()", success("done\n")},
      {"print('a')\nquit()", success("a\n")},
      {"exit(0)", success("")},
      {"import sys\nprint('b')\nsys.exit()", success("b\n")},
      {"import sys\nsys.exit('stopping here')", failure("SystemExit: stopping here")},
      {"print('lost')\nraise SystemExit(3)", failure("SystemExit: 3")},
      // Any other exception outside Exception is the code's failure too.
      {"class Stop(BaseException):\n    pass\nraise Stop('early')", failure("Stop: early")},
  };
  // After every form of exit, the executor still runs the next code, so none of them ends the
  // host.
  for (const auto& c : cases) EXPECT_EQ(run(c.code).values, c.update) << c.code;
  EXPECT_EQ(run("print('still running')").values, success("still running\n"));
}

TEST_F(InProcessExecutorTest, KeyboardInterruptEndsTheRun) {
  ::testing::internal::CaptureStdout();
  try {
    // In-process, KeyboardInterrupt is not turned into a failure result; it leaves invoke as a
    // PythonError that is not ordinary.
    run("print('interrupted')\nraise KeyboardInterrupt");
    ADD_FAILURE() << "expected PythonError";
  } catch (const embedded_python::PythonError& e) {
    EXPECT_EQ(e.type_name(), "KeyboardInterrupt");
    EXPECT_FALSE(e.ordinary());
  }
  // Standard output is restored on the way out.
  embedded_python::print_line("host again");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "host again\n");
}

TEST_P(PandasExecutorTest, TimeLimitTurnsRunawayCodeIntoAFailure) {
  // The default limit is 120 seconds; the limited executor uses 200 ms so the endless loop is cut
  // quickly.
  EXPECT_EQ(executor_.options().time_limit, std::chrono::milliseconds(std::chrono::seconds(120)));
  ExecutorOptions limit;
  limit.time_limit = std::chrono::milliseconds(200);
  PandasExecutor limited(model_of(server_), options_for(GetParam(), limit));
  const Update u = limited.invoke(
      state_with(Value{{"pandas_code", "print('spinning')\nwhile True:\n    pass"}}));
  // Exactly two fields: a timed-out run reports no output, not even the "spinning" it printed.
  ASSERT_EQ(u.values.size(), 2u);
  EXPECT_EQ(u.values.at("python_execution_success"), false);
  const std::string message = u.values.at("python_error_message").get<std::string>();
  // rfind with position 0 tests that the message starts with the prefix.
  EXPECT_EQ(message.rfind("TimeoutError: ", 0), 0u) << message;
  // The limit does not outlive its run.
  EXPECT_EQ(limited.invoke(state_with(Value{{"pandas_code", "print(1)"}})).values, success("1\n"));
}

TEST_P(PandasExecutorTest, ConcurrentExecutionsKeepTheirOwnOutput) {
  // Each thread prints about 15,000 characters, below the 20,000-character cap, so truncation
  // cannot hide mixed output.
  constexpr int kLines = 1500;  // under the output cap
  auto code_for = [](const std::string& tag) {
    return "for i in range(" + std::to_string(kLines) + "):\n    print('" + tag + "', i)";
  };
  auto expected_for = [](const std::string& tag) {
    std::string out;
    for (int i = 0; i < kLines; ++i) out += tag + " " + std::to_string(i) + "\n";
    return out;
  };
  const std::vector<std::string> tags = {"left", "right"};
  std::vector<Update> updates(tags.size());
  // The barrier holds both threads until each has built its state, so the two runs overlap.
  std::barrier start(static_cast<std::ptrdiff_t>(tags.size()));
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < tags.size(); ++t) {
    threads.emplace_back([&, t] {
      const State s = state_with(Value{{"pandas_code", code_for(tags[t])}});
      start.arrive_and_wait();
      updates[t] = executor_.invoke(s);
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < tags.size(); ++t)
    EXPECT_EQ(updates[t].values, success(expected_for(tags[t]))) << tags[t];
}

TEST_P(PandasExecutorTest, ChartIsSavedUnderSavePath) {
  const auto save_path = std::filesystem::path(::testing::TempDir()) /
                         ("askdb_charts_" + std::to_string(getpid())) / "run";
  std::filesystem::remove_all(save_path.parent_path());
  // The path is written as a Python string literal so any character in the temporary directory
  // survives in the code.
  const std::string dir = python_text::str_repr(save_path.string());
  const std::string code =
      "import os\n"
      "import matplotlib.pyplot as plt\n"
      "os.makedirs(" +
      dir +
      ", exist_ok=True)\n"
      "fig, ax = plt.subplots()\n"
      "ax.bar(['north', 'south'], [12.5, 7.0])\n"
      "ax.set_title('Sales per region')\n"
      "path = os.path.join(" +
      dir +
      ", 'sales.png')\n"
      "fig.savefig(path)\n"
      "plt.close(fig)\n"
      "print(path)\n";
  const Update u =
      executor_.invoke(state_with(Value{{"pandas_code", code}, {"save_path", save_path.string()}}));
  const auto png = save_path / "sales.png";
  EXPECT_EQ(u.values, success(png.string() + "\n"));
  ASSERT_TRUE(std::filesystem::is_regular_file(png));
  std::ifstream in(png, std::ios::binary);
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  // The first 8 bytes must be the PNG signature, and the size check rules out an empty image.
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
  std::filesystem::remove_all(save_path.parent_path());
}

TEST_F(InProcessExecutorTest, GuardConfinesWritesToSavePathUnlessSwitchedOff) {
  // A directory outside the system temporary directory, so only save_path can open it.
  const auto outside =
      std::filesystem::current_path() / ("askdb_guard_" + std::to_string(getpid()));
  std::filesystem::remove_all(outside);
  std::filesystem::create_directories(outside);
  const auto target = outside / "note.txt";
  const std::string code =
      "open(" + python_text::str_repr(target.string()) + ", 'w').write('x')\nprint('written')";

  const Update refused = executor_.invoke(state_with(Value{{"pandas_code", code}}));
  EXPECT_EQ(refused.values["python_execution_success"], false);
  EXPECT_EQ(refused.values["python_error_message"].get<std::string>().rfind("PermissionError: ", 0),
            0u)
      << refused.values.dump();
  EXPECT_FALSE(std::filesystem::exists(target));

  const Update under_save_path =
      executor_.invoke(state_with(Value{{"pandas_code", code}, {"save_path", outside.string()}}));
  EXPECT_EQ(under_save_path.values, success("written\n"));
  EXPECT_TRUE(std::filesystem::exists(target));
  std::filesystem::remove(target);

  const Update process = executor_.invoke(
      state_with(Value{{"pandas_code", "import os\nos.system('touch " + target.string() + "')"}}));
  EXPECT_EQ(process.values["python_execution_success"], false);
  EXPECT_FALSE(std::filesystem::exists(target));

  ExecutorOptions open_options;
  open_options.guarded = false;
  // With the guard off in-process, the same write outside any save_path succeeds.
  PandasExecutor unguarded(model_of(server_), options_for(Where::in_process, open_options));
  EXPECT_EQ(unguarded.invoke(state_with(Value{{"pandas_code", code}})).values,
            success("written\n"));
  EXPECT_TRUE(std::filesystem::exists(target));
  std::filesystem::remove_all(outside);
}

// In the sandbox, a KeyboardInterrupt the code raises is only its own failure: the user's Ctrl-C
// reaches askdb, never the run's process.
TEST(SandboxedExecutorTest, KeyboardInterruptRaisedByTheCodeIsItsFailure) {
  FakeChatServer server;
  // The same code raises PythonError in-process; here it comes back as an ordinary failure result.
  PandasExecutor executor(model_of(server), options_for(Where::sandbox));
  EXPECT_EQ(
      executor.invoke(state_with(Value{{"pandas_code", "print('x')\nraise KeyboardInterrupt"}}))
          .values,
      failure("KeyboardInterrupt: "));
}

// Writes outside save_path are refused by the sandbox itself, with or without the guard.
TEST(SandboxedExecutorTest, WritesStayUnderSavePathEvenWithoutTheGuard) {
  FakeChatServer server;
  const auto root =
      std::filesystem::path(::testing::TempDir()) / ("askdb_sandboxed_" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  const auto save_path = root / "charts";
  const auto outside = root / "outside.txt";
  std::filesystem::create_directories(root);
  // The default options are used here, which run in the sandbox, so only sandbox_options.guard
  // changes between passes.
  for (bool guard : {true, false}) {
    SCOPED_TRACE(guard ? "guard on" : "guard off");
    ExecutorOptions options;
    options.sandbox_options.guard = guard;
    PandasExecutor executor(model_of(server), options);
    const Update written = executor.invoke(state_with(
        Value{{"pandas_code", "open(" + python_text::str_repr((save_path / "a.txt").string()) +
                                  ", 'w').write('x')\nprint('ok')"},
              {"save_path", save_path.string()}}));
    EXPECT_EQ(written.values, success("ok\n"));
    const Update refused = executor.invoke(state_with(Value{
        {"pandas_code", "open(" + python_text::str_repr(outside.string()) + ", 'w').write('x')"},
        {"save_path", save_path.string()}}));
    EXPECT_EQ(refused.values["python_execution_success"], false);
    EXPECT_EQ(
        refused.values["python_error_message"].get<std::string>().rfind("PermissionError: ", 0), 0u)
        << refused.values.dump();
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
  std::filesystem::remove_all(root);
}

// Analysis code that prints a frame per row cannot flood the next prompt.
TEST_P(PandasExecutorTest, PrintedOutputIsCapped) {
  // 100,000 lines of about 50 characters each far exceed the 20,000-character cap.
  const Update u = run("for i in range(100000):\n    print('row', i, 'x' * 40)");
  const std::string output = u.values.at("python_executed_output").get<std::string>();
  // The bound allows the cap plus the note about the omitted characters.
  EXPECT_LT(output.size(), 20200u);
  EXPECT_NE(output.find("more characters of output were left out (analysis output is capped at "
                        "20000 characters)"),
            std::string::npos);
}

}  // namespace
}  // namespace answer_nodes
