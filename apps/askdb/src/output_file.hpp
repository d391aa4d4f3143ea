#pragma once

#include <fstream>
#include <string>

namespace askdb_cli {

// A file written under a temporary name beside its path and renamed into place by commit(), so
// that the path holds a complete file or is left as it was. Opening fails at once (CommandError,
// usage) when the directory cannot be written, before any work is done for the file. Without
// commit() the temporary file is removed.
//
// Not thread-safe.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  std::ostream& stream() { return out_; }
  // Flushes, checks that every byte was written and renames the file into place.
  void commit();

 private:
  std::string path_;
  std::string temp_;
  std::ofstream out_;
  bool committed_ = false;
};

// Fails (CommandError, usage) when a file could not be created at `path`: its directory is
// missing or not writable, or the path is a directory. Creates nothing.
void check_writable(const std::string& path, const std::string& what);

}  // namespace askdb_cli
