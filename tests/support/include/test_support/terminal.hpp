#pragma once

// A program run on a pseudo-terminal, as a person at a terminal runs it: what it prints is read as
// the screen would get it (standard output and error together), keys are typed into it, and
// Ctrl-C typed there reaches it as the terminal's SIGINT.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Not thread-safe.
class TerminalProcess {
 public:
  // Starts argv[0] (a path) with the variables of `env` set (std::nullopt: removed) on top of
  // this process's environment, in `working_directory` when not empty. Throws
  // std::runtime_error when it cannot be started.
  TerminalProcess(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env,
                  const std::string& working_directory = "");
  ~TerminalProcess();  // kills the program if it still runs
  TerminalProcess(const TerminalProcess&) = delete;
  TerminalProcess& operator=(const TerminalProcess&) = delete;

  // Types `keys` ("\x03" is Ctrl-C, "\x04" Ctrl-D, "\r" Enter).
  void type(const std::string& keys);
  // Reads until the screen output since `from` (an offset into screen()) holds `text`; returns
  // the offset just after it, or std::string::npos when `timeout` passes or the program ends
  // first.
  std::size_t wait_for(const std::string& text, std::size_t from,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything read so far.
  const std::string& screen() const noexcept { return screen_; }
  // Waits for the program to end (killing it after `timeout`); its exit status, or 128 + the
  // signal that ended it.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  // Bytes read into screen_, 0 when none came within `timeout`, -1 when the terminal is closed.
  int read_some(std::chrono::milliseconds timeout);

  int pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string screen_;
};

}  // namespace test_support
