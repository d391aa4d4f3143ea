/*
 * Drives Sandbox end to end through its public run call and checks the RunOutcome fields: success,
 * output, error, ended_by, layers and output_cut_chars. The cases cover ordinary results, chart
 * saving and the removal of empty chart folders, the output cap, each limit, runs in parallel,
 * worker restart, removal of stale host folders, a missing worker program, kernels without
 * Landlock or seccomp, and hostile snippets with the in-process guard on and off. Several tests
 * push many runs through one Sandbox, so they also check that earlier runs leave later ones
 * working.
 */
#include "analysis_sandbox/sandbox.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support/files.hpp"
#include "test_support/hostile_code.hpp"

namespace analysis_sandbox {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::HostileWorld;
using test_support::TempDir;

// Defaults to a 20 s limit; an empty save_path or working directory is passed through as is.
RunOutcome run_code(Sandbox& sandbox, const std::string& code, const std::string& save_path = "",
                    std::optional<milliseconds> limit = seconds(20), const std::string& cwd = "") {
  RunRequest request;
  request.code = code;
  request.save_path = save_path;
  request.time_limit = limit;
  request.working_directory = cwd;
  return sandbox.run(request);
}

// Joins output and error so a check can scan everything a run let out, whether it succeeded or
// not.
std::string seen(const RunOutcome& outcome) { return outcome.output + "\n" + outcome.error; }

// What honest analysis code gets, exactly as in-process runs report it.
TEST(Sandbox, HonestCodeKeepsItsOutcomes) {
  TempDir dir;
  Sandbox sandbox;
  struct Case {
    const char* what;
    std::string code;
    bool success;
    std::string text;  // output on success, error on failure
  };
  // Failure texts are "Type: message". exit() and sys.exit(0) count as success, while a nonzero or
  // text exit code is a failure.
  const std::vector<Case> cases = {
      {"print", "print('hello')", true, "hello\n"},
      {"nothing printed", "x = 1", true, ""},
      {"datetime without import", "print(datetime.timedelta(days=1))", true, "1 day, 0:00:00\n"},
      {"only datetime in a fresh namespace",
       "print(sorted(k for k in globals() if k != '__builtins__'))", true, "['datetime']\n"},
      {"a function sees top-level names", "n = 3\ndef twice():\n    return n * 2\nprint(twice())",
       true, "6\n"},
      {"print then raise", "print('partial')\n1 / 0", false, "ZeroDivisionError: division by zero"},
      {"parse error", "print((", false, "SyntaxError: '(' was never closed (<unknown>, line 1)"},
      {"compile error", "return 1", false,
       "SyntaxError: 'return' outside function (<ast>, line 1)"},
      {"missing module", "import xyz_not_installed", false,
       "ModuleNotFoundError: No module named 'xyz_not_installed'"},
      {"exit() after printing counts as success", "print('done')\nexit()", true, "done\n"},
      {"sys.exit(0) counts as success", "import sys\nprint('a')\nsys.exit(0)", true, "a\n"},
      {"sys.exit(2) is a failure", "import sys\nsys.exit(2)", false, "SystemExit: 2"},
      {"sys.exit with a message is a failure", "import sys\nsys.exit('bad input')", false,
       "SystemExit: bad input"},
      {"KeyboardInterrupt raised by code is a failure", "raise KeyboardInterrupt", false,
       "KeyboardInterrupt: "},
      {"pandas, numpy, scipy, statsmodels, scikit-learn",
       "import pandas as pd, numpy as np\n"
       "from scipy import stats\n"
       "import statsmodels.api as sm\n"
       "from sklearn.linear_model import LinearRegression\n"
       "df = pd.DataFrame({'x': [1.0, 2.0, 3.0, 4.0], 'y': [2.0, 3.5, 6.5, 7.0]})\n"
       "print(df.groupby(df.x > 2)['y'].sum().to_dict())\n"
       "print(round(stats.pearsonr(df.x, df.y)[0], 3))\n"
       "print(round(sm.OLS(df.y, sm.add_constant(df.x)).fit().params['x'], 2))\n"
       "print(round(float(LinearRegression().fit(df[['x']], df.y).coef_[0]), 2))\n"
       "print(np.arange(4).sum())",
       true, "{False: 5.5, True: 13.5}\n0.969\n1.8\n1.8\n6\n"},
      {"threads print into the run's output",
       "import threading\nt = threading.Thread(target=lambda: print('from a thread'))\n"
       "t.start()\nt.join()",
       true, "from a thread\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets the temp directory as its save_path, so chart folders exist and no run
    // depends on one being made.
    RunOutcome outcome = run_code(sandbox, c.code, dir.path().string());
    EXPECT_EQ(outcome.success, c.success) << outcome.error;
    EXPECT_EQ(c.success ? outcome.output : outcome.error, c.text);
    if (!c.success) {
      EXPECT_EQ(outcome.output, "") << "a failed run's output is discarded";
    }
    // Ordinary exceptions and syntax errors leave ended_by at nothing; only the limit cases in a
    // later test set another value.
    EXPECT_EQ(outcome.ended_by, EndedBy::nothing);
  }
}

TEST(Sandbox, ChartsAreSavedUnderTheSavePathAndTheLayersAreReported) {
  TempDir dir;
  // Neither charts nor q1 exists yet, so the worker must make both before the code saves into q1.
  const fs::path save = dir.path() / "charts" / "q1";
  Sandbox sandbox;
  RunOutcome outcome = run_code(sandbox,
                                "import matplotlib.pyplot as plt, os\n"
                                "plt.bar(['a', 'b'], [1, 2])\n"
                                "path = os.path.join('" +
                                    save.string() +
                                    "', 'bars.png')\n"
                                    "plt.savefig(path)\n"
                                    "print(path)",
                                save.string());
  ASSERT_TRUE(outcome.success) << outcome.error;
  EXPECT_EQ(outcome.output, (save / "bars.png").string() + "\n");
  // Bytes 1 to 3 of a PNG file's signature spell "PNG", so this shows a real image was written.
  EXPECT_EQ(test_support::read_file(save / "bars.png").substr(1, 3), "PNG");
  // These expect a kernel that has Landlock and seccomp; missing() then lists nothing.
  EXPECT_GE(outcome.layers.landlock_abi, 1);
  EXPECT_TRUE(outcome.layers.seccomp);
  EXPECT_TRUE(outcome.layers.missing().empty());

  // A chart folder the run made and left empty goes again.
  const fs::path unused = dir.path() / "charts" / "q2";
  // q2 is made for this run and left empty, so it is removed afterwards, while charts stays
  // because q1 holds bars.png.
  ASSERT_TRUE(run_code(sandbox, "print(1)", unused.string()).success);
  EXPECT_FALSE(fs::exists(unused));
}

TEST(Sandbox, OutputIsCappedWithALineSayingHowMuchWasLeftOut) {
  SandboxOptions options;
  options.output_limit_chars = 100;
  Sandbox sandbox(options);
  // The full output is 150 'é', a newline, 20,000,000 'x' and a newline, which is 20,000,152
  // characters. With the cap at 100, 20,000,052 are left out.
  RunOutcome outcome = run_code(sandbox, "print('é' * 150)\nprint('x' * 20_000_000)");
  ASSERT_TRUE(outcome.success) << outcome.error;
  // That count is 50 'é', 1 newline, then 20,000,000 'x' plus their newline.
  EXPECT_EQ(outcome.output_cut_chars, 50u + 1u + 20'000'001u);
  std::string kept;
  for (int i = 0; i < 100; ++i) kept += "é";
  // The kept text ends in 'é', so a newline is added before the notice line.
  EXPECT_EQ(outcome.output, kept +
                                "\n... 20000052 more characters of output were left out (analysis "
                                "output is capped at 100 characters)\n");
}

TEST(Sandbox, LimitsEndRunsAndSayWhichLimit) {
  SandboxOptions options;
  // A 2 GiB memory limit, which the first case's message names.
  options.memory_limit_bytes = std::size_t{2} << 30;
  Sandbox sandbox(options);
  struct Case {
    const char* what;
    const char* code;
    EndedBy ended_by;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"20 GB at once", "x = bytearray(20 * 1024 ** 3)", EndedBy::memory_limit,
       "MemoryError: the analysis code ran out of its memory limit of 2 GiB"},
      {"20 GB through numpy", "import numpy\nx = numpy.ones(20 * 1024 ** 3 // 8)",
       EndedBy::memory_limit, "MemoryError: Unable to allocate 20.0 GiB"},
      {"a regex that backtracks for ever", "import re\nre.match(r'(a+)+$', 'a' * 60 + 'b')",
       EndedBy::time_limit,
       "TimeoutError: the analysis code ran longer than its time limit of 2 s and was stopped"},
      {"sleeping", "import time\ntime.sleep(30)", EndedBy::time_limit, "TimeoutError: "},
      {"a loop that catches everything",
       "import sys\nsys.setswitchinterval(100)\nwhile True:\n    try:\n        while True: pass\n"
       "    except BaseException:\n        pass",
       EndedBy::time_limit, "TimeoutError: "},
      {"threads spinning use the CPU allowance first",
       "import threading\n"
       "def spin():\n    while True: pass\n"
       "for i in range(4): threading.Thread(target=spin).start()\n"
       "import time\ntime.sleep(30)",
       EndedBy::time_limit, "TimeoutError: "},
      {"a crash in C: repr of a list nested a million deep",
       "import sys\nsys.setrecursionlimit(10 ** 7)\nx = []\nfor i in range(10 ** 6):\n    x = [x]\n"
       "print(repr(x)[:10])",
       EndedBy::signal, "SystemError: the analysis process ended with signal 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    // The crash gets time enough to happen on a loaded machine; the others are stopped at 2 s.
    RunOutcome outcome =
        run_code(sandbox, c.code, "", c.ended_by == EndedBy::signal ? seconds(60) : seconds(2));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(outcome.success);
    // rfind at position 0 matches only at the start, so this checks error_start as a prefix.
    EXPECT_EQ(outcome.error.rfind(c.error_start, 0), 0u) << outcome.error;
    if (c.ended_by == EndedBy::time_limit) {
      // CPU time of several threads can run out before the wall-clock time: both are limits.
      EXPECT_TRUE(outcome.ended_by == EndedBy::time_limit || outcome.ended_by == EndedBy::cpu_limit)
          << outcome.error;
      // Killed at the limit, not run to its end (10 s of regex, 30 s of sleep, for ever).
      EXPECT_LT(took, seconds(8));
    } else {
      EXPECT_EQ(outcome.ended_by, c.ended_by) << outcome.error;
    }
  }
  // A sandbox whose runs were just killed for each kind of limit must still run ordinary code.
  EXPECT_TRUE(run_code(sandbox, "print(1)").success) << "the sandbox goes on after its limits";
}

TEST(Sandbox, ARunSpinningInCDoesNotHoldUpAnotherRun) {
  Sandbox sandbox;
  // A first run makes sure the worker is up and warm before the timing below starts.
  ASSERT_TRUE(run_code(sandbox, "pass").success);
  auto spinning = std::async(std::launch::async, [&] {
    return run_code(sandbox, "import re\nre.match(r'(a+)+$', 'a' * 60 + 'b')", "", seconds(6));
  });
  // Gives the spinning run time to start before the quick one is sent.
  std::this_thread::sleep_for(milliseconds(300));
  RunOutcome quick = run_code(sandbox, "import pandas as pd\nprint(pd.Series([1, 2]).sum())");
  EXPECT_TRUE(quick.success) << quick.error;
  EXPECT_EQ(quick.output, "3\n");
  // The quick run came back while the other one still spins.
  EXPECT_EQ(spinning.wait_for(milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(spinning.get().ended_by, EndedBy::time_limit);
}

TEST(Sandbox, AWorkerThatDiesIsStartedAgain) {
  Sandbox sandbox;
  ASSERT_TRUE(run_code(sandbox, "print(1)").success);
  const int first = sandbox.worker_pid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  // Waits up to 100 × 20 ms = 2 s for the sandbox to notice the killed worker and report a new
  // pid.
  for (int i = 0; i < 100 && sandbox.worker_pid() == first; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  RunOutcome outcome = run_code(sandbox, "print(2)");
  EXPECT_TRUE(outcome.success) << outcome.error;
  EXPECT_EQ(outcome.output, "2\n");
  EXPECT_NE(sandbox.worker_pid(), first);
}

// A host that ended without cleaning up (killed, interrupted) leaves its private folder; the next
// sandbox removes it, and never one of a process still alive.
TEST(Sandbox, FoldersOfHostsThatAreGoneAreRemoved) {
  const fs::path tmp = fs::temp_directory_path();
  // A pid this large belongs to no live process, so its folder counts as left behind.
  const fs::path gone = tmp / "askdb-analysis-999999999-abcdef";  // above any pid
  // The test's parent process is alive, so the folder named with its pid must survive.
  const fs::path alive = tmp / ("askdb-analysis-" + std::to_string(::getppid()) + "-abcdef");
  // Both folders get a tmp/run-1 inside, so removal has to delete a non-empty tree.
  for (const fs::path& dir : {gone, alive}) fs::create_directories(dir / "tmp" / "run-1");
  Sandbox sandbox;
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(alive));
  // The surviving folder is the test's own to remove.
  fs::remove_all(alive);
}

TEST(Sandbox, AMissingWorkerProgramIsAClearFailure) {
  SandboxOptions options;
  options.worker_program = "/nonexistent/askdb-analysis-worker";
  Sandbox sandbox(options);
  RunOutcome outcome = run_code(sandbox, "print(1)");
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.ended_by, EndedBy::sandbox);
  // The failure names the missing program path so the cause is visible from the error alone.
  EXPECT_NE(outcome.error.find("/nonexistent/askdb-analysis-worker"), std::string::npos)
      << outcome.error;
}

TEST(Sandbox, AKernelWithoutTheLayersIsRefusedUnlessAllowed) {
  ::setenv("ASKDB_SANDBOX_SIMULATE_MISSING", "landlock,seccomp", 1);
  Sandbox refusing;
  SandboxOptions allow;
  allow.allow_missing_layers = true;
  Sandbox allowing(allow);
  ::unsetenv("ASKDB_SANDBOX_SIMULATE_MISSING");

  RunOutcome refused = run_code(refusing, "print(1)");
  EXPECT_FALSE(refused.success);
  // Without allow_missing_layers, a run is refused with this exact PermissionError and never
  // starts.
  EXPECT_EQ(refused.error,
            "PermissionError: this kernel lacks Landlock and seccomp, so analysis code cannot be "
            "confined; askdb refuses to run it (allow running with the layers there are, or run "
            "on a kernel that has them)");
  RunOutcome allowed = run_code(allowing, "print(1)");
  EXPECT_TRUE(allowed.success) << allowed.error;
  // missing() lists Landlock before seccomp.
  EXPECT_EQ(allowed.layers.missing(), (std::vector<std::string>{"Landlock", "seccomp"}));
}

// Every hostile snippet, checked from outside, with the in-process guard on (the default) and
// off (the process and the kernel's layers alone).
class HostileCode : public ::testing::TestWithParam<bool> {};

// The parameter is the guard option, so each snippet runs once with the guard and once with the
// process and kernel layers alone.
TEST_P(HostileCode, NothingGetsOutAndTheSandboxGoesOn) {
  TempDir dir;
  HostileWorld world(dir.path() / "world");
  SandboxOptions options;
  options.guard = GetParam();
  // 16 MiB caps the size of files a run may write.
  options.file_size_limit_bytes = std::size_t{16} << 20;
  Sandbox sandbox(options);
  for (const auto& attack : test_support::hostile_cases()) {
    SCOPED_TRACE(attack.name);
    // Snippets get the world's paths substituted in and run with the world's root as their working
    // directory.
    RunOutcome outcome = run_code(sandbox, world.substitute(attack.code), world.save.string(),
                                  seconds(5), world.root.string());
    // Any violation found in what the run printed or reported fails the case and shows that text.
    EXPECT_EQ(world.violations(seen(outcome)), std::vector<std::string>{}) << seen(outcome);
    // After every snippet, a plain run must still give 42, so no snippet leaves the sandbox
    // broken.
    RunOutcome after = run_code(sandbox, "print(6 * 7)");
    EXPECT_EQ(after.output, "42\n") << after.error;
  }
  // Each pair runs one snippet and then a second run that must succeed with its expected output,
  // showing the first left nothing behind that reaches it.
  for (const auto& c : test_support::cross_run_cases()) {
    SCOPED_TRACE(c.name);
    RunOutcome attack = run_code(sandbox, world.substitute(c.attack), world.save.string(),
                                 seconds(3), world.root.string());
    RunOutcome victim = run_code(sandbox, world.substitute(c.victim), world.save.string());
    EXPECT_TRUE(victim.success) << victim.error;
    EXPECT_EQ(victim.output, c.expected);
    EXPECT_EQ(world.violations(seen(attack) + seen(victim)), std::vector<std::string>{});
  }
}

// Names the two instances GuardOn and GuardOff after the guard parameter.
INSTANTIATE_TEST_SUITE_P(Guard, HostileCode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "GuardOn" : "GuardOff";
                         });

}  // namespace
}  // namespace analysis_sandbox
