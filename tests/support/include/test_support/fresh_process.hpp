#pragma once

// For tests that need process-wide state untouched (settings that start empty once per process,
// an interpreter whose first imports are the ones under test). Include only from GoogleTest
// programs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "test_support/process.hpp"

namespace test_support {

// The variable that marks the process running one test for in_fresh_process.
inline constexpr const char* kFreshTestVariable = "ASKDB_FRESH_TEST";

// A test starts with `if (!test_support::in_fresh_process()) return;`. In the first process this
// runs the same test alone in a new process of this program (with `env` set on top of this
// process's environment), writes what it printed to this process's streams, records a failure
// unless it passed, and returns false; in that new process it returns true and the body runs.
inline bool in_fresh_process(const std::map<std::string, std::string>& env = {}) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string test = std::string(info->test_suite_name()) + "." + info->name();
  if (const char* running = std::getenv(kFreshTestVariable); running != nullptr && test == running)
    return true;
  ProcessOptions options;
  options.timeout = std::chrono::minutes(10);
  options.env[kFreshTestVariable] = test;
  for (const auto& [name, value] : env) options.env[name] = value;
  const ProcessResult result = run_process({"/proc/self/exe", "--gtest_filter=" + test}, options);
  std::cout << result.out << std::flush;
  std::cerr << result.err << std::flush;
  EXPECT_EQ(result.exit_code, 0) << test << " failed in its own process (output above)";
  return false;
}

}  // namespace test_support
