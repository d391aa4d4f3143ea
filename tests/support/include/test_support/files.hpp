#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// The bytes of a file, unchanged; empty when it cannot be opened (a missing file reads as "").
std::string read_file(const std::filesystem::path& path);

// A new directory, `prefix` and six random characters under `parent`, removed with everything in
// it when the object ends. Throws std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path(),
                   const std::string& prefix = "askdb-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
