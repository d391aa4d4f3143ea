#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "state_graph/graph.hpp"

namespace askdb_cli {

// The progress display of one `askdb ask` run, on standard error, in people's words ("Writing
// SQL", "Running SQL (attempt 2 failed: no such column: nope)"); node names only when verbose.
// On a terminal, a live status line (cut to the terminal's width) names the step running and
// the seconds so far, and each finished step leaves one line, ✓ or ✗; otherwise plain lines
// only. Colour only on a terminal and without NO_COLOR. Quiet: nothing.
//
// Thread-safe: the engine may report from several threads.
class Progress : public state_graph::RunObserver {
 public:
  Progress(bool quiet, bool verbose);
  ~Progress() override;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void on_node_start(int step, const std::string& node) override;
  void on_node_end(int step, const std::string& node, std::chrono::nanoseconds elapsed,
                   const state_graph::Update& update) override;

  // Clears the live line (before the answer or an error is printed).
  void finish();

 private:
  void draw_status_locked();
  void ticker();

  std::string label(const std::string& node) const;

  bool quiet_;
  bool verbose_;
  bool live_;
  bool colour_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool status_shown_ = false;
  struct Running {
    std::string node;
    std::chrono::steady_clock::time_point since;
  };
  std::vector<Running> running_;
  std::map<std::string, int> runs_;  // how often each node has ended
  std::chrono::steady_clock::time_point started_;
  std::thread ticker_;
};

}  // namespace askdb_cli
