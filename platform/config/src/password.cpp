#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "config/config.hpp"
#include "process/spawn.hpp"
#include "text/text.hpp"

extern char** environ;

namespace config {

namespace {

// Where the user information of a URI lies: [begin, at) before the '@' of its authority, or
// nothing (at == npos) when the authority has none.
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string password_from_env(const DatabaseEntry& e) {
  const char* value = std::getenv(e.password_env.c_str());
  if (value == nullptr || *value == '\0')
    throw ConfigError("database '" + e.name + "': password_env names " + e.password_env +
                      ", which is " + (value == nullptr ? "not set" : "empty") +
                      "; set it to the password (export " + e.password_env + "=...)");
  return value;
}

std::string password_from_file(const DatabaseEntry& e) {
  const std::string what = "database '" + e.name + "': password_file " + e.password_file;
  struct stat st {};
  if (::stat(e.password_file.c_str(), &st) != 0)
    throw ConfigError(what + " cannot be read (" + std::strerror(errno) + ")");
  if (!S_ISREG(st.st_mode)) throw ConfigError(what + " is not a regular file");
  if (st.st_uid != ::geteuid())
    throw ConfigError(what + " belongs to another user; it must be this user's own file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw ConfigError(what + " can be read or changed by others (mode " + mode +
                      "); make it owner-only: chmod 600 " + e.password_file);
  }
  std::ifstream in(e.password_file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw ConfigError(what + " cannot be read");
  std::string password = first_line(text);
  if (password.empty()) throw ConfigError(what + " holds no password on its first line");
  return password;
}

std::string password_from_command(const DatabaseEntry& e) {
  const std::string what =
      "database '" + e.name + "': password_command '" + e.password_command + "'";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    throw ConfigError(what + " could not be started (" + std::strerror(errno) + ")");
  process::SpawnSpec spec;
  spec.argv = {"/bin/sh", "-c", e.password_command};
  for (char** v = environ; v != nullptr && *v != nullptr; ++v) spec.environment.emplace_back(*v);
  spec.descriptors = {{pipe_fds[1], STDOUT_FILENO}};
  int error = 0;
  const pid_t pid = process::spawn(spec, error);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    throw ConfigError(what + " could not be started (" + std::strerror(error) + ")");
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw ConfigError(what + " failed (" +
                      (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                         : std::string("ended by a signal")) +
                      "); run it yourself to see why");
  std::string password = first_line(output);
  if (password.empty()) throw ConfigError(what + " printed no password");
  return password;
}

}  // namespace

std::string uri_with_password(const DatabaseEntry& entry) {
  std::string password;
  if (!entry.password_env.empty()) {
    password = password_from_env(entry);
  } else if (!entry.password_file.empty()) {
    password = password_from_file(entry);
  } else if (!entry.password_command.empty()) {
    password = password_from_command(entry);
  } else {
    return entry.uri;
  }
  const text::UriAuthority a = text::uri_authority(entry.uri);
  if (a.begin == std::string::npos) return entry.uri;
  std::string uri = entry.uri;
  if (a.at == std::string::npos) {
    uri.insert(a.begin, ":" + text::percent_encode(password) + "@");
  } else {
    uri.insert(a.at, ":" + text::percent_encode(password));
  }
  return uri;
}

std::string masked_uri(const std::string& uri) {
  const auto password = text::uri_password(uri);
  if (!password) return uri;
  return uri.substr(0, password->first) + "****" + uri.substr(password->second);
}

}  // namespace config
