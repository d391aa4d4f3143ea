/*
 * Reads whole files into strings byte for byte, and owns uniquely named temporary directories made
 * with mkdtemp, which are removed with everything in them when the owner is destroyed.
 */
#include "test_support/files.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TempDir::TempDir(const std::filesystem::path& parent, const std::string& prefix) {
  // mkdtemp needs a template whose last six characters are X; it rewrites them in place, so
  // afterwards pattern holds the directory's real path.
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary directory under " + parent.string() + ": " +
                             std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
