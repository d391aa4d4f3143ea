/*
 * Runs a program on a pseudo-terminal for tests and records everything it prints. The constructor
 * forks the child onto a 40-row, 120-column terminal. type sends keystrokes to it, and read_some
 * appends the output that arrives to screen_. wait_for searches screen_ from an offset, reading
 * more until the text appears, the deadline passes or the child has exited. wait reaps the child,
 * killing it at the deadline. reaped_ and status_ make sure the child is waited for once, and the
 * destructor kills any child not yet reaped.
 */
#include "test_support/terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {

TerminalProcess::TerminalProcess(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env,
                                 const std::string& working_directory) {
  if (argv.empty()) throw std::invalid_argument("TerminalProcess: empty argv");
  // Everything the child needs is made before the fork: only async-signal-safe calls after it.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // An empty working directory keeps the parent's. Exit code 126 for a failed chdir is distinct
    // from 127 for a failed execv, which needs args[0] to be a path because it does not search
    // PATH.
    if (!working_directory.empty() && ::chdir(working_directory.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

TerminalProcess::~TerminalProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void TerminalProcess::type(const std::string& keys) {
  std::size_t done = 0;
  while (done < keys.size()) {
    // write may accept only part of keys, so the loop resumes at done and retries when
    // interrupted.
    const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("typing into the terminal: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

int TerminalProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A return of 0 means nothing arrived yet, and -1 means an error or the end of output. Callers
  // drain by looping while the result is positive.
  if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
  if (ready < 0) return -1;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return -1;  // EIO: the program has ended and closed the terminal
  screen_.append(buffer, static_cast<std::size_t>(n));
  return static_cast<int>(n);
}

std::size_t TerminalProcess::wait_for(const std::string& text, std::size_t from,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto found = screen_.find(text, std::min(from, screen_.size()));
    // Returns the offset just past the match so it can be passed back as the next from. For
    // example, text "ok" found at 10 returns 12.
    if (found != std::string::npos) return found + text.size();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::string::npos;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Reads are capped at 100 ms so that the child's exit is checked regularly.
    if (read_some(std::min(left, std::chrono::milliseconds(100))) <= 0) {
      if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
      if (reaped_) {
        // The program has ended: what it wrote last is all there will be.
        while (read_some(std::chrono::milliseconds(10)) > 0) {
        }
        const auto last = screen_.find(text, std::min(from, screen_.size()));
        return last == std::string::npos ? last : last + text.size();
      }
    }
  }
}

int TerminalProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    read_some(std::chrono::milliseconds(50));
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      break;
    }
  }
  while (read_some(std::chrono::milliseconds(10)) > 0) {
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child killed by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

}  // namespace test_support
