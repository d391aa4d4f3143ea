#pragma once

// The lockdown a run's process applies to itself after the fork and before the code runs:
// resource limits, no new privileges, no capabilities, Landlock and seccomp. Called in a process
// with one thread (the fork's child); the layers bind every thread started later.

#include <cstddef>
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
  Limits limits;
  int landlock_abi = 0;  // 0: skip Landlock
  bool seccomp = false;  // false: skip seccomp
};

// What analysis needs to read on this system: the Python installation and packages, system
// libraries, fonts, timezone data and a few files under /etc, CPU topology under /sys.
std::vector<std::string> system_read_paths();

// Applies the plan. Returns the empty text, or what failed (the caller must not run code then).
std::string apply(const Plan& plan);

}  // namespace analysis_sandbox::lockdown
