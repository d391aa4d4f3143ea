#include <string>

#include "analysis_sandbox/sandbox.hpp"
#include "worker.hpp"

namespace analysis_sandbox::worker {

using protocol::Frame;
using protocol::Kind;

namespace {

std::size_t number(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::stoull(text));
}

}  // namespace

Frame encode_config(const Config& config) {
  return {Kind::configure,
          {std::to_string(config.memory_limit_bytes), std::to_string(config.file_size_limit_bytes),
           std::to_string(config.open_files), std::to_string(config.output_limit_chars),
           config.guard ? "1" : "0", config.temp_root, config.matplotlib_dir,
           config.simulate_no_landlock ? "1" : "0", config.simulate_no_seccomp ? "1" : "0"}};
}

Config decode_config(const Frame& frame) {
  Config config;
  config.memory_limit_bytes = number(frame.field(0));
  config.file_size_limit_bytes = number(frame.field(1));
  config.open_files = number(frame.field(2));
  config.output_limit_chars = number(frame.field(3));
  config.guard = frame.field(4) == "1";
  config.temp_root = frame.field(5);
  config.matplotlib_dir = frame.field(6);
  config.simulate_no_landlock = frame.field(7) == "1";
  config.simulate_no_seccomp = frame.field(8) == "1";
  return config;
}

Frame encode_child_result(ChildResult result) {
  return {Kind::result,
          {result.success ? "1" : "0", std::move(result.output), std::move(result.error_type),
           std::move(result.error_message), std::to_string(static_cast<int>(result.ended_by)),
           std::to_string(result.output_cut_chars)}};
}

ChildResult decode_child_result(const Frame& frame) {
  ChildResult result;
  result.success = frame.field(0) == "1";
  result.output = frame.field(1);
  result.error_type = frame.field(2);
  result.error_message = frame.field(3);
  const std::size_t ended = number(frame.field(4));
  result.ended_by = ended <= static_cast<std::size_t>(EndedByCode::sandbox)
                        ? static_cast<EndedByCode>(ended)
                        : EndedByCode::nothing;
  result.output_cut_chars = number(frame.field(5));
  // A run reports only what its code did: it cannot claim that a limit of the sandbox ended it.
  if (result.ended_by != EndedByCode::memory_limit) result.ended_by = EndedByCode::nothing;
  if (!result.success && result.error_type.empty()) result.error_type = "Exception";
  return result;
}

std::size_t cpu_limit_seconds(std::chrono::milliseconds time_limit) {
  if (time_limit.count() <= 0) return 0;
  return static_cast<std::size_t>((time_limit.count() + 999) / 1000) + 1;
}

}  // namespace analysis_sandbox::worker

namespace analysis_sandbox {

std::size_t cap_output(std::string& output, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t cut_at = std::string::npos;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Count the bytes that start a character (anything but a continuation byte).
    if ((static_cast<unsigned char>(output[i]) & 0xC0u) != 0x80u) {
      if (chars == limit) cut_at = i;
      ++chars;
    }
  }
  if (cut_at == std::string::npos) return 0;
  const std::size_t left_out = chars - limit;
  output.resize(cut_at);
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += "... " + std::to_string(left_out) +
            " more characters of output were left out (analysis output is capped at " +
            std::to_string(limit) + " characters)\n";
  return left_out;
}

}  // namespace analysis_sandbox
