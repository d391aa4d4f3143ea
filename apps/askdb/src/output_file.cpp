/*
 * Writes an output file under a hidden temporary name in the target's own directory, then renames
 * it over the target, so the target is either replaced whole or left untouched. The order of use
 * is: construct, which checks the path and opens the temporary file; write through stream(); then
 * commit(), which flushes, checks the stream and renames. If commit() never succeeds, the
 * destructor deletes the temporary file. check_writable runs the same checks on its own, for
 * callers that want to fail before doing any work.
 */
#include "output_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "cli.hpp"

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;

// A bare name such as "out.csv" has an empty parent, so "." is used; "a/b.csv" gives "a".
std::string directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

// The checks run in this order: empty name, path is a directory, parent missing, parent not
// writable, existing file not writable. A path that does not exist yet skips the last check. Each
// strerror reads the errno left by the access() call just before it.
void check_writable(const std::string& path, const std::string& what) {
  std::error_code ec;
  if (path.empty()) throw CommandError(kUsageError, what + " needs a file name");
  if (fs::is_directory(path, ec))
    throw CommandError(kUsageError,
                       "cannot write " + what + " '" + path + "': it is a directory; name a file");
  const std::string dir = directory_of(path);
  // The error_code overload makes a failure to inspect the directory count as "does not exist"
  // instead of throwing.
  if (!fs::is_directory(dir, ec))
    throw CommandError(kUsageError, "cannot write " + what + " '" + path + "': the directory '" +
                                        dir + "' does not exist");
  if (::access(dir.c_str(), W_OK) != 0)
    throw CommandError(kUsageError, "cannot write " + what + " '" + path + "': " +
                                        std::strerror(errno) + " (directory '" + dir + "')");
  if (fs::exists(path, ec) && ::access(path.c_str(), W_OK) != 0)
    throw CommandError(kUsageError,
                       "cannot write " + what + " '" + path + "': " + std::strerror(errno));
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  check_writable(path_, "the output file");
  std::random_device device;
  // For example, "dir/report.csv" gives "dir/.report.csv.partial-" followed by a random number.
  // Keeping the temporary file in the same directory lets the final rename stay within one
  // filesystem.
  temp_ = (fs::path(directory_of(path_)) /
           ("." + fs::path(path_).filename().string() + ".partial-" + std::to_string(device())))
              .string();
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_)
    throw CommandError(kUsageError,
                       "cannot write the output file '" + path_ + "': " + std::strerror(errno));
}

OutputFile::~OutputFile() {
  // After a commit the temporary name no longer exists, so there is nothing to remove.
  if (committed_) return;
  out_.close();
  std::error_code ec;
  fs::remove(temp_, ec);
}

void OutputFile::commit() {
  out_.flush();
  // The stream state is captured before close(), because close() can set failbit as well; both are
  // checked.
  const bool ok = static_cast<bool>(out_);
  out_.close();
  if (!ok || out_.fail())
    throw CommandError(kServiceFailure, "writing the output file '" + path_ +
                                            "' failed (disk full?); it was left as it was");
  std::error_code ec;
  // rename replaces an existing target in one step.
  fs::rename(temp_, path_, ec);
  if (ec)
    throw CommandError(kServiceFailure,
                       "cannot put the output file in place at '" + path_ + "': " + ec.message());
  // This is set only after the rename succeeds, so if the rename fails the destructor still
  // deletes the temporary file.
  committed_ = true;
}

}  // namespace askdb_cli
