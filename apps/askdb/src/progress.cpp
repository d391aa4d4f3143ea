/*
 * Shows the steps of an ask run on standard error, driven by the graph engine's node start and end
 * reports. Both callbacks update the list of running nodes under one mutex. On a terminal, a
 * ticker thread redraws a single status line every 200 ms. Each finished node clears that line,
 * prints its own line, then redraws the status. finish() stops the ticker and clears the line; the
 * destructor calls it too, and any second call returns at once.
 */
#include "progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "answer_graph/question_run.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

// A failure reason in a progress line is cut here; the whole text is in --show-sql and --json.
constexpr std::size_t kReasonChars = 120;

// Two decimals under ten seconds and one above: 3.456 gives "3.46 s", 12.34 gives "12.3 s".
std::string seconds(double s) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(s < 10 ? 2 : 1) << s << " s";
  return out.str();
}

// Falls back to 80 when the ioctl fails or reports zero columns.
std::size_t stderr_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// The first `n` code points of `s` on one line, "…" when cut.
std::string one_line(std::string_view s, std::size_t n) {
  // Counts code points, not bytes; a byte that starts no valid sequence advances by one. Newline,
  // CR and tab become spaces. For example, "ab\ncd" with n = 3 gives "ab …".
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (count == n) return out + "…";
    const std::size_t len = std::max<std::size_t>(1, text::utf8_sequence_length(s.substr(i)));
    const char c = s[i];
    out += (c == '\n' || c == '\r' || c == '\t') ? std::string(" ") : std::string(s.substr(i, len));
    i += len;
    ++count;
  }
  return out;
}

}  // namespace

Progress::Progress(bool quiet, bool verbose)
    : quiet_(quiet),
      verbose_(verbose),
      live_(!quiet && ::isatty(STDERR_FILENO) != 0),
      colour_(live_ && std::getenv("NO_COLOR") == nullptr),
      started_(std::chrono::steady_clock::now()) {
  // The thread captures `this`; the destructor calls finish(), which joins it before any member is
  // destroyed.
  if (live_) ticker_ = std::thread([this] { ticker(); });
}

Progress::~Progress() { finish(); }

void Progress::finish() {
  {
    std::lock_guard lock(mutex_);
    // stop_ makes finish() run only once.
    if (stop_) return;
    stop_ = true;
    // "\r\033[K" returns to column 0 and erases to the end of the line.
    if (status_shown_) std::cerr << "\r\033[K" << std::flush;
    status_shown_ = false;
  }
  // Waking the ticker cuts its 200 ms wait short, so the join does not wait for the timeout.
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

std::string Progress::label(const std::string& node) const {
  std::string out = answer_graph::step_label(node);
  if (verbose_ && out != node) out += " [" + node + "]";
  return out;
}

void Progress::on_node_start(int, const std::string& node) {
  std::lock_guard lock(mutex_);
  // running_ keeps start order; draw_status_locked times the front entry.
  running_.push_back({node, std::chrono::steady_clock::now()});
  if (live_) draw_status_locked();
}

void Progress::on_node_end(int, const std::string& node, std::chrono::nanoseconds elapsed,
                           const state_graph::Update& update) {
  // Computed before taking the lock, since it reads only its arguments.
  const std::optional<std::string> failure = answer_graph::step_failure(node, update);
  std::lock_guard lock(mutex_);
  // Only the first entry with this name is removed, so two concurrent runs of one node leave one
  // entry behind.
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->node == node) {
      running_.erase(it);
      break;
    }
  }
  // Counted before the quiet check, so attempt numbers match the number of ends. The second end of
  // "sql" reports attempt 2.
  const int attempt = ++runs_[node];
  // Bookkeeping steps are counted but shown only when verbose.
  if (quiet_ || (answer_graph::is_bookkeeping_step(node) && !verbose_)) return;
  const double s = std::chrono::duration<double>(elapsed).count();
  // The status line is erased first so the finished step's line does not run into it.
  if (live_) {
    std::cerr << "\r\033[K";
    status_shown_ = false;
  }
  std::string text = label(node);
  const char* mark;
  if (failure) {
    text += " (attempt " + std::to_string(attempt) +
            " failed: " + one_line(text::trim(*failure), kReasonChars) + ")";
    mark = colour_ ? "\033[31m✗\033[0m" : "x";
  } else {
    mark = colour_ ? "\033[32m✓\033[0m" : "-";
  }
  // The label is padded to 28 columns so the times line up; longer labels push the time to the
  // right.
  std::cerr << "askdb: " << mark << " " << std::left << std::setw(28) << text << " " << seconds(s)
            << "\n";
  if (live_) draw_status_locked();
  std::cerr << std::flush;
}

void Progress::draw_status_locked() {
  // After finish() has cleared the line, nothing may draw it again.
  if (stop_ || running_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::string names;
  for (const auto& r : running_) names += (names.empty() ? "" : ", ") + label(r.node);
  const double total = std::chrono::duration<double>(now - started_).count();
  const double node_s = std::chrono::duration<double>(now - running_.front().since).count();
  const std::string line = names + " " + seconds(node_s) + " (" + seconds(total) + " in all)";
  // The line must never wrap, or clearing it would leave its first part behind.
  const std::size_t room = stderr_width() > 3 ? stderr_width() - 3 : 1;
  std::cerr << "\r\033[K" << (colour_ ? "\033[36m…\033[0m " : "… ") << one_line(line, room - 1)
            << std::flush;
  status_shown_ = true;
}

void Progress::ticker() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Wakes every 200 ms to refresh the seconds, or sooner when finish() notifies.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (!stop_) draw_status_locked();
  }
}

}  // namespace askdb_cli
