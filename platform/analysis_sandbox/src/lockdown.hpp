#pragma once

// The lockdown a run's process applies to itself after the fork and before the code runs:
// resource limits, no new privileges, no capabilities, Landlock and seccomp. Called in a process
// with one thread (the fork's child); the layers bind every thread started later.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace analysis_sandbox::lockdown {

// The Landlock ABI version the kernel offers (0: none).
int landlock_abi();
// Whether seccomp filters can be installed.
bool seccomp_available();

struct Limits {
  std::size_t address_space_bytes = 0;  // 0: unchanged
  std::size_t cpu_seconds = 0;          // 0: unchanged
  std::size_t file_size_bytes = 0;      // 0: unchanged
  std::size_t open_files = 0;           // 0: unchanged
};

struct Plan {
  // Read-only: directories and files (missing ones are skipped).
  std::vector<std::string> read_only;
  // Read, write, create and remove beneath these directories (and /dev/null).
  std::vector<std::string> writable;
  int landlock_abi = 0;  // 0: skip Landlock
  bool seccomp = false;  // false: skip seccomp
};

// What prepare() builds ahead of the request: the Landlock ruleset with the plan's paths, and the
// seccomp filter as BPF. Owns the ruleset's descriptor.
struct Prepared {
  Prepared() = default;
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  int ruleset = -1;
  std::uint64_t write_rights = 0;
  std::vector<unsigned char> filter;  // struct sock_filter instructions
  int landlock_abi = 0;
  bool seccomp = false;
};

// What analysis needs to read on this system: the Python installation and packages, system
// libraries, fonts, timezone data and a few files under /etc, CPU topology under /sys.
std::vector<std::string> system_read_paths();

// Builds the layers of the plan without applying any (the expensive part, done while the process
// waits for its request). Returns the empty text, or what failed.
std::string prepare(const Plan& plan, Prepared& prepared);

// Applies, in order: the limits, no new privileges, Landlock (with `writable` added to the
// prepared paths), no capabilities, seccomp. Returns the empty text, or what failed (the caller
// must not run code then).
std::string apply(Prepared& prepared, const std::vector<std::string>& writable,
                  const Limits& limits);

}  // namespace analysis_sandbox::lockdown
