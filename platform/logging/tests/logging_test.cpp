/*
 * Tests of the logging module: seconds_text against Python's float repr, the level filter seen
 * through a callback destination, file and standard-error destinations, and level-name parsing.
 * The logger's level and destination are global, so tests that change them put back the info level
 * or the stderr destination before they end. Output is checked by capturing stdout and stderr, or
 * by reading the log file back.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support/files.hpp"

namespace {

using test_support::read_file;

// The cases cover integral values gaining ".0", shortest round-trip digits (0.1,
// 0.30000000000000004), exponent form with at least two exponent digits below 1e-4 and from 1e16,
// and negative values.
TEST(SecondsText, MatchesPythonFloatRepr) {
  // Expected texts are Python's repr() of the same doubles.
  const std::vector<std::pair<double, std::string>> cases = {
      {2.5, "2.5"},
      {3.0, "3.0"},
      {0.0, "0.0"},
      {12.84329080581665, "12.84329080581665"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00005, "5e-05"},
      {1.5e-7, "1.5e-07"},
      {123456789.0, "123456789.0"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.25, "-2.25"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(logging::seconds_text(value), expected) << value;
  }
}

// Messages below the level are dropped, and the callback gets the bare text with no level prefix.
// After silence(), nothing arrives.
TEST(Logger, CallbackGetsBareMessagesAtOrAboveTheLevel) {
  std::vector<std::pair<logging::Level, std::string>> lines;
  logging::to_callback([&](logging::Level level, std::string_view message) {
    lines.emplace_back(level, std::string(message));
  });
  logging::set_level(logging::Level::info);
  logging::debug("hidden");
  logging::info("Enter generate response");
  logging::warn("careful");
  logging::set_level(logging::Level::debug);
  logging::debug("shown");
  logging::set_level(logging::Level::info);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, logging::Level::info);
  EXPECT_EQ(lines[0].second, "Enter generate response");
  EXPECT_EQ(lines[1].second, "careful");
  EXPECT_EQ(lines[2].second, "shown");
  logging::silence();
  logging::info("dropped");
  EXPECT_EQ(lines.size(), 3u);
  logging::to_stderr();
}

TEST(Logger, FileDestinationAndNothingOnStandardOutput) {
  // The process id in the name keeps parallel runs from sharing a file. Any leftover from an
  // earlier run is removed first.
  const auto path =
      std::filesystem::temp_directory_path() / ("askdb-log-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  logging::to_file(path.string());
  testing::internal::CaptureStdout();
  logging::info("Invoke generate sql query tooks: 2.5");
  // Flushed so that anything the logger had written to stdout would be in the capture.
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  logging::to_stderr();
  // The line in the file carries a "[info] " prefix that the callback did not get.
  const std::string text = read_file(path.string());
  EXPECT_NE(text.find("[info] Invoke generate sql query tooks: 2.5\n"), std::string::npos) << text;
  std::filesystem::remove(path);

  // A directory that does not exist makes to_file throw runtime_error.
  EXPECT_THROW(logging::to_file("/nonexistent-dir/x/y.log"), std::runtime_error);
}

TEST(Logger, StandardErrorByDefault) {
  logging::to_stderr();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  logging::info("to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[info] to stderr"), std::string::npos);
}

TEST(Logger, LevelNames) {
  // Level names are read regardless of case, and an unknown name throws invalid_argument.
  EXPECT_EQ(logging::parse_level("DEBUG"), logging::Level::debug);
  EXPECT_EQ(logging::parse_level("off"), logging::Level::off);
  EXPECT_THROW(logging::parse_level("loud"), std::invalid_argument);
}

}  // namespace
