#pragma once

// Where a shared library or program lies, for finding the helper programs installed beside it.

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace process {

// The directory of the loaded object (library or program) holding `address` (a function of that
// object), symbolic links resolved; empty when the loader cannot tell.
inline std::string directory_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::error_code error;
  std::filesystem::path path = std::filesystem::weakly_canonical(info.dli_fname, error);
  if (error) path = info.dli_fname;
  return path.parent_path().string();
}

}  // namespace process
