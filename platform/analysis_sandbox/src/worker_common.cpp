/*
 * Converts the worker's Config, run specs and child results to and from protocol Frames whose
 * fields are positional strings. It also holds the Python warm-up snippets, the naming of per-run
 * temp directories, CPU-limit rounding and output capping. Each encoder and its decoder must agree
 * field by field: the value written at index i is read back with field(i). Empty numeric fields
 * decode as zero. decode_child_result keeps only a memory-limit end reason from a child's own
 * report.
 */
#include <string>

#include "analysis_sandbox/sandbox.hpp"
#include "worker.hpp"

namespace analysis_sandbox::worker {

using protocol::Frame;
using protocol::Kind;

namespace {

// An empty field gives 0 instead of reaching std::stoull, which throws on empty input; non-numeric
// text still throws std::invalid_argument.
std::size_t number(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::stoull(text));
}

}  // namespace

// This field order is the contract decode_config reads by index: 0 to 3 are numeric limits, 4 is
// the guard flag, 5 and 6 are paths, and 7 and 8 are the simulate flags. Booleans travel as "1" or
// "0".
Frame encode_config(const Config& config) {
  return {Kind::configure,
          {std::to_string(config.memory_limit_bytes), std::to_string(config.file_size_limit_bytes),
           std::to_string(config.open_files), std::to_string(config.output_limit_chars),
           config.guard ? "1" : "0", config.temp_root, config.matplotlib_dir,
           config.simulate_no_landlock ? "1" : "0", config.simulate_no_seccomp ? "1" : "0"}};
}

// Flags are true only for the exact text "1", so any other value, including an empty field, reads
// as false.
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

// Takes the result by value so its output and error strings can be moved into the frame instead of
// copied.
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
  // A code numerically above EndedByCode::sandbox falls back to nothing rather than being cast
  // into an out-of-range enum value.
  const std::size_t ended = number(frame.field(4));
  result.ended_by = ended <= static_cast<std::size_t>(EndedByCode::sandbox)
                        ? static_cast<EndedByCode>(ended)
                        : EndedByCode::nothing;
  result.output_cut_chars = number(frame.field(5));
  // A run reports only what its code did: it cannot claim that a limit of the sandbox ended it.
  if (result.ended_by != EndedByCode::memory_limit) result.ended_by = EndedByCode::nothing;
  // A failed result always carries an error type, so text built as "type: message" never starts
  // with an empty type.
  if (!result.success && result.error_type.empty()) result.error_type = "Exception";
  return result;
}

const char* const kWarmUpCode =
    "import io, decimal, pandas as pd, numpy as np, matplotlib.pyplot as plt\n"
    "df = pd.DataFrame({'k': ['a', 'b', 'a', 'c'], 'v': [1.5, 2.0, 3.25, None],\n"
    "                   'd': pd.to_datetime(['2024-01-01', '2024-02-01', '2024-03-01',\n"
    "                                        '2024-04-01']),\n"
    "                   'n': [decimal.Decimal('1.10'), decimal.Decimal('2'), 3, 4]})\n"
    "df['n'] = df['n'].astype(float)\n"
    "rows = [{'region': ['north', 'south'][i % 2], 'amount': i * 1.5, 'units': i}\n"
    "        for i in range(8)]\n"
    "f = pd.DataFrame(rows)\n"
    "s = f.groupby('region').agg(total=('amount', 'sum'), units=('units', 'mean'))\n"
    "g = df.groupby('k').agg(total=('v', 'sum'), mean=('n', 'mean')).reset_index()\n"
    "m = df.merge(g, on='k').sort_values('total', ascending=False).head(3)\n"
    "p = df.pivot_table(index='k', values='v', aggfunc='sum')\n"
    "r = df.set_index('d').resample('M')['v'].sum()\n"
    "text = str(df) + str(g) + str(s) + df.to_string() + df.describe().to_string() + str(m)\n"
    "text += str(p) + str(r) + str(df.dtypes) + str(np.round(np.array([1.25, 2.5]).mean(), 2))\n"
    "text += f'{1234.5:,.2f} {0.25:.1%}'\n"
    "fig, ax = plt.subplots(figsize=(6, 4))\n"
    "ax.bar(['x', 'y'], [1, 2]); ax.plot([0, 1], [1, 2]); ax.set_title('t')\n"
    "ax.set_xlabel('x'); ax.set_ylabel('y'); plt.xticks(rotation=45); plt.tight_layout()\n"
    "buffer = io.BytesIO(); fig.savefig(buffer, format='png'); plt.close('all')\n";

const char* const kRunWarmUpCode =
    "import pandas as pd\n"
    "rows = [{'region': ['north', 'south'][i % 2], 'amount': i * 1.5, 'units': i}\n"
    "        for i in range(8)]\n"
    "f = pd.DataFrame(rows)\n"
    "s = f.groupby('region').agg(total=('amount', 'sum'), units=('units', 'mean'))\n"
    "text = str(f) + str(s) + str(f.sort_values('amount').head(3)) + f.to_string()\n";

// For example, temp_root "/tmp/x" and pid 4321 give "/tmp/x/run-4321". The parent recomputes this
// from a pid alone to remove a run's directory.
std::string temp_dir_of(const Config& config, int pid) {
  return config.temp_root + "/run-" + std::to_string(pid);
}

// An absent time limit goes as an empty field, which decode_run_spec maps back to no limit.
Frame encode_run_spec(const RunSpec& spec) {
  return {Kind::run,
          {spec.code, spec.save_path, spec.working_directory,
           spec.time_limit ? std::to_string(spec.time_limit->count()) : ""}};
}

// Takes a non-const frame so the code field, possibly large, is moved out rather than copied.
RunSpec decode_run_spec(Frame& frame) {
  RunSpec spec;
  if (!frame.fields.empty()) spec.code = std::move(frame.fields[0]);
  spec.save_path = frame.field(1);
  spec.working_directory = frame.field(2);
  if (!frame.field(3).empty())
    spec.time_limit = std::chrono::milliseconds(std::stoll(frame.field(3)));
  return spec;
}

// Rounds up to whole seconds and adds one. For example, 1500 ms gives (1500+999)/1000 = 2, then 3;
// 2000 ms also gives 3. Zero or a negative limit returns 0, which callers treat as no CPU limit.
std::size_t cpu_limit_seconds(std::chrono::milliseconds time_limit) {
  if (time_limit.count() <= 0) return 0;
  return static_cast<std::size_t>((time_limit.count() + 999) / 1000) + 1;
}

}  // namespace analysis_sandbox::worker

namespace analysis_sandbox {

// Counts UTF-8 characters, not bytes, and records the byte offset where the character numbered
// limit (0-based) starts. For example, 150 two-byte 'é' with limit 100 cut at byte 200, leaving 50
// out.
std::size_t cap_output(std::string& output, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t cut_at = std::string::npos;
  for (std::size_t i = 0; i < output.size(); ++i) {
    // Count the bytes that start a character (anything but a continuation byte).
    if ((static_cast<unsigned char>(output[i]) & 0xC0u) != 0x80u) {
      // chars equals limit at only one start byte, so cut_at is set once and marks the first
      // character past the limit.
      if (chars == limit) cut_at = i;
      ++chars;
    }
  }
  // With at most limit characters, the string is left untouched and nothing is reported cut.
  if (cut_at == std::string::npos) return 0;
  const std::size_t left_out = chars - limit;
  output.resize(cut_at);
  // The notice always begins on a line of its own.
  if (!output.empty() && output.back() != '\n') output += '\n';
  output += "... " + std::to_string(left_out) +
            " more characters of output were left out (analysis output is capped at " +
            std::to_string(limit) + " characters)\n";
  return left_out;
}

}  // namespace analysis_sandbox
