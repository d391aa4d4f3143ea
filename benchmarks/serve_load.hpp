#pragma once

// Load and hostile traffic against an HTTP server on loopback, for the serve benchmarks and the
// serve_load program: clients that trickle headers, idle keep-alive connections and listening
// event streams (each group from loopback addresses of its own, so that every attacker is a
// client of its own to per-address limits), a health probe that measures latency, the floods
// (huge headers, a huge chunked body, a huge Content-Length) and throughput of health requests
// and of questions. Every client is bounded in time: nothing waits past its deadline.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace serve_load {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Raises this process's open-file soft limit to its hard limit; returns the new soft limit.
std::size_t raise_open_file_limit();

// "127.B.x.y" for client `index` of group `group` (B = 1 + group): distinct for 50,000 clients.
std::string client_address(int group, int index);

struct Exchange {
  int status = -1;       // -1: no status line arrived (connection refused, reset, timed out)
  std::string response;  // as received
  double seconds = 0;    // from connecting until the end of the response (or the failure)
};
// One request on a fresh connection from `from`; reads until the server closes, the whole
// response (Content-Length) has arrived, or `timeout` passes.
Exchange exchange(int port, const std::string& request, milliseconds timeout,
                  const std::string& from = "127.0.0.1");

std::string get_request(int port, const std::string& target, bool keep_alive = false);

struct HostileMix {
  int tricklers = 1000;  // send the request line, then one header byte every `trickle_every`
  milliseconds trickle_every{2000};
  int idle = 500;  // one health request each, then silent; reconnect when closed
  int streams = 300;
  std::vector<std::string> stream_targets;  // event-stream paths, used in turn
};

// The hostile mix, run on one thread of its own from start() to stop(): a client the server
// closes connects again after a pause, as a persistent attacker would.
class Attack {
 public:
  Attack(int port, HostileMix mix);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  void start();
  void stop();

  struct Stats {
    std::map<std::string, int> connected;                // by kind
    std::map<std::string, std::map<int, int>> statuses;  // by kind: status -> responses
    std::map<std::string, int> closed_by_server;         // by kind
    int connect_failures = 0;
    int open_at_end = 0;
  };
  Stats stats() const;

 private:
  void run();
  int port_;
  HostileMix mix_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Stats stats_;
};

struct Probe {
  std::vector<double> milliseconds;  // of every probe; a failed one counts as the timeout
  int failures = 0;                  // no 200 within the timeout
};
// GET /api/health on a fresh connection every `every`, for `duration`.
Probe probe_health(int port, milliseconds duration, milliseconds every, milliseconds timeout);

// The p-th percentile (0..100) by nearest rank; 0 for no values.
double percentile(std::vector<double> values, double p);

// Asks a question and polls its state until done or error; true when done within `timeout`.
bool ask_and_wait(int port, const std::string& question, milliseconds timeout);
// Asks and returns the id ("" when refused).
std::string ask(int port, const std::string& question);

struct Flood {
  int status = -1;             // of the server's answer, -1 when none came
  double answer_seconds = -1;  // from the first byte sent to the answer's status line
  std::size_t sent = 0;        // bytes the client got to send
};
// Sends one request of `size` bytes, built by the kind: "headers" (one huge header),
// "chunked" (a body in 64 KiB chunks), "content-length" (a declared body of `size` bytes,
// sent until the answer comes). Stops sending once the answer arrives or `timeout` passes.
Flood flood(int port, const std::string& kind, std::size_t size, milliseconds timeout);

// GET /api/health over `connections` keep-alive connections for `duration`.
struct Throughput {
  double per_second = 0;
  long done = 0;
  long errors = 0;
};
Throughput health_throughput(int port, int connections, milliseconds duration);
// `clients` each ask a question, follow its event stream to the end, and ask the next, for
// `duration`; per_second counts questions answered (event "done").
Throughput question_throughput(int port, int clients, milliseconds duration);

// Resident and peak resident memory of a process, in MiB (from /proc/PID/status).
double rss_mib(pid_t pid);
double peak_rss_mib(pid_t pid);

}  // namespace serve_load
