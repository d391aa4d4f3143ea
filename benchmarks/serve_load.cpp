/*
 * Drives an HTTP server on loopback for the benchmarks: one-off request exchanges, a background
 * thread holding many slow, idle and streaming connections, health probes, question submission and
 * polling, oversized-request floods, multi-threaded throughput counts and memory readings from
 * /proc. Every network helper builds on open_socket, wait_for and send_all over non-blocking
 * sockets, each bounded by a Clock deadline, and reads until response_complete, a close or that
 * deadline. An Attack is started, left running while other helpers probe the server, then stopped
 * (its destructor also stops it), and stats() copies the counters its thread filled in.
 */
#include "serve_load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

namespace serve_load {

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Clamped at zero because poll treats a negative timeout as waiting forever; a deadline already
// passed yields 0, so poll returns at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// A non-blocking socket bound to `from`, connecting to the port on 127.0.0.1; -1 on failure.
int open_socket(int port, const std::string& from) {
  // Non-blocking, so connect returns EINPROGRESS and callers learn completion by waiting for
  // POLLOUT.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // TCP_NODELAY sends single trickle bytes and small requests at once; IP_BIND_ADDRESS_NO_PORT
  // lets the kernel pick the source port at connect time, so binding many sockets to explicit
  // addresses does not tie up ports early.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef IP_BIND_ADDRESS_NO_PORT
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
  // Port 0 here: only the source address is chosen, giving each client its own 127.x.y.z address,
  // all of which reach the loopback listener on Linux.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal outcome of a non-blocking connect; any other connect or bind failure
  // closes the socket.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
       errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hangup and error count as ready, so callers go on to send or recv and see the failure there
// instead of waiting out the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, remaining_ms(deadline)) > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

// Sends all of `data` before the deadline; false when the connection failed or time ran out.
bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      // Any other error, e.g. EPIPE; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      return false;
    }
  }
  return true;
}

// Reads the number after "HTTP/1.x ": "HTTP/1.1 408 Request Timeout" gives atoi from offset 9,
// i.e. 408. Anything else, including an empty buffer, gives -1.
int status_of(const std::string& response) {
  if (response.rfind("HTTP/1.", 0) != 0 || response.size() < 12) return -1;
  return std::atoi(response.c_str() + 9);
}

// The response is complete: headers and a Content-Length body.
bool response_complete(const std::string& r) {
  // Only headers before the blank line are searched, in either casing. With the block ending at
  // offset 100 and a length of 20, the response is complete at 124 bytes; one without
  // Content-Length never is, so readers run until close or deadline.
  const auto end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  auto at = r.find("Content-Length: ");
  if (at == std::string::npos || at > end) at = r.find("content-length: ");
  if (at == std::string::npos || at > end) return false;
  return r.size() >= end + 4 + std::stoul(r.substr(at + 16));
}

}  // namespace

// Raises the soft descriptor limit to the hard one so thousands of sockets fit; failures are
// ignored and the value asked for is returned.
std::size_t raise_open_file_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// The group picks the second octet and the index fills blocks of 250: group 2, index 612 gives
// 127.3.2.113.
std::string client_address(int group, int index) {
  return "127." + std::to_string(1 + group) + "." + std::to_string(index / 250) + "." +
         std::to_string(index % 250 + 1);
}

// Without keep-alive the request asks the server to close after replying, so readers also stop on
// end of stream.
std::string get_request(int port, const std::string& target, bool keep_alive) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
}

// On socket failure the Exchange is returned as default-constructed; otherwise status and time are
// set even for a partial or timed-out reply.
Exchange exchange(int port, const std::string& request, milliseconds timeout,
                  const std::string& from) {
  Exchange out;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  const int fd = open_socket(port, from);
  if (fd < 0) return out;
  if (wait_for(fd, POLLOUT, deadline) && send_all(fd, request, deadline)) {
    char buffer[16384];
    // Stops on a complete response, the deadline, end of stream or a receive error.
    while (!response_complete(out.response) && wait_for(fd, POLLIN, deadline)) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.response.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // An empty or truncated reply gives status -1, with seconds close to the timeout when time ran
  // out.
  out.status = status_of(out.response);
  out.seconds = seconds_since(start);
  return out;
}

// ---- the hostile mix ----------------------------------------------------------------------

namespace {

enum class Kind { trickle, idle, stream };
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::trickle:
      return "trickle";
    case Kind::idle:
      return "idle";
    case Kind::stream:
      return "stream";
  }
  return "?";
}

// Per-connection state; fd -1 means closed and waiting to reopen at `next`.
struct Attacker {
  Attacker(Kind k, std::string address, std::string path)
      : kind(k), from(std::move(address)), target(std::move(path)) {}
  Kind kind;
  std::string from;
  std::string target;
  int fd = -1;
  bool connected = false;
  std::string head;  // first bytes of the current response, for its status
  std::size_t sent_trickle = 0;
  Clock::time_point next;  // next trickle byte, or the reconnection
};

}  // namespace

Attack::Attack(int port, HostileMix mix) : port_(port), mix_(std::move(mix)) {}

// Stops and joins the thread so it never outlives the object it reads.
Attack::~Attack() { stop(); }

void Attack::start() {
  thread_ = std::thread([this] { run(); });
}

// The run loop checks this flag after each epoll_wait of at most 20 ms, so stop returns shortly
// after.
void Attack::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

Attack::Stats Attack::stats() const { return stats_; }

void Attack::run() {
  std::vector<Attacker> attackers;
  // Each kind gets its own address group (trickle 0, idle 1, stream 2), one address per client.
  for (int i = 0; i < mix_.tricklers; ++i)
    attackers.emplace_back(Kind::trickle, client_address(0, i), "/api/health");
  for (int i = 0; i < mix_.idle; ++i)
    attackers.emplace_back(Kind::idle, client_address(1, i), "/api/health");
  // Streams are made only when there are targets, shared round-robin: five streams over three
  // targets use targets 0, 1, 2, 0, 1.
  for (int i = 0; i < mix_.streams && !mix_.stream_targets.empty(); ++i) {
    attackers.emplace_back(Kind::stream, client_address(2, i),
                           mix_.stream_targets[i % mix_.stream_targets.size()]);
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Sent one byte at a time and cycled by modulo, this never ends a header line's block, so the
  // trickle request never completes.
  const std::string trickle_bytes = "X-Trickle: " + std::string(4096, 'a');

  // Registers for writability to learn when connect finishes; the epoll data carries the
  // attacker's index.
  auto open = [&](std::size_t i) {
    Attacker& a = attackers[i];
    a.fd = open_socket(port_, a.from);
    a.connected = false;
    a.head.clear();
    a.sent_trickle = 0;
    // A failed socket is retried 500 ms later by the sweep below.
    if (a.fd < 0) {
      ++stats_.connect_failures;
      a.next = Clock::now() + milliseconds(500);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev);
  };
  // Closes are counted per kind only when the server caused them; the sweep reopens the slot 200
  // ms later.
  auto drop = [&](std::size_t i, bool by_server) {
    Attacker& a = attackers[i];
    if (a.fd < 0) return;
    if (by_server) ++stats_.closed_by_server[kind_name(a.kind)];
    ::epoll_ctl(ep, EPOLL_CTL_DEL, a.fd, nullptr);
    ::close(a.fd);
    a.fd = -1;
    a.next = Clock::now() + milliseconds(200);
  };

  // Spread the connections over the first second, as clients arriving.
  for (std::size_t i = 0; i < attackers.size(); ++i) {
    // With 1,800 attackers, attacker 900 first connects 500 ms in.
    attackers[i].next = Clock::now() + milliseconds(static_cast<int>(i * 1000 / attackers.size()));
  }
  std::vector<epoll_event> events(1024);
  char buffer[16384];
  while (!stopping_) {
    // The 20 ms cap bounds how late the timer sweep and the stop flag are handled.
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 20);
    for (int e = 0; e < n; ++e) {
      const std::size_t i = events[e].data.u64;
      Attacker& a = attackers[i];
      if (a.fd < 0) continue;
      // The first writability after connect means it finished; SO_ERROR says whether it succeeded.
      if (!a.connected && (events[e].events & EPOLLOUT)) {
        int error = 0;
        socklen_t len = sizeof error;
        ::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0) {
          ++stats_.connect_failures;
          drop(i, false);
          continue;
        }
        a.connected = true;
        ++stats_.connected[kind_name(a.kind)];
        // Writability is dropped from the interest set, otherwise the level-triggered event would
        // wake every wait.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, a.fd, &ev);
        std::string first;
        // Tricklers send the request line and Host with no blank line and trickle from now on;
        // idle and stream clients send a full request, then only read.
        if (a.kind == Kind::trickle) {
          first = "GET " + a.target + " HTTP/1.1\r\n" + host;
          a.next = Clock::now();
        } else {
          first = "GET " + a.target + " HTTP/1.1\r\n" + host + "\r\n";
        }
        // A failing first send is counted as the server closing the connection.
        if (::send(a.fd, first.data(), first.size(), MSG_NOSIGNAL) < 0) drop(i, true);
        continue;
      }
      // Drains everything readable until EAGAIN.
      if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        bool closed = false;
        for (;;) {
          const auto got = ::recv(a.fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            // Keeps up to 16 bytes of the response start; its status is counted once, from the
            // first read that brings at least 12 bytes.
            if (a.head.size() < 16) {
              const bool fresh = a.head.empty();
              a.head.append(buffer, static_cast<std::size_t>(std::min<long>(got, 16)));
              if (fresh && a.head.size() >= 12) {
                ++stats_.statuses[kind_name(a.kind)][status_of(a.head)];
              }
            }
            // An idle client's response is complete: it waits silently for the next one.
            if (a.kind == Kind::idle) a.head.clear();
            continue;
          }
          // Zero bytes is end of stream; EAGAIN or EINTR ends the drain with the connection still
          // open.
          closed = got == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
        if (closed) drop(i, true);
      }
    }
    // Timer sweep: reopens closed slots once due and sends each due trickle byte.
    const auto now = Clock::now();
    for (std::size_t i = 0; i < attackers.size(); ++i) {
      Attacker& a = attackers[i];
      if (a.next > now) continue;
      if (a.fd < 0) {
        open(i);
      } else if (a.kind == Kind::trickle && a.connected) {
        const char byte = trickle_bytes[a.sent_trickle % trickle_bytes.size()];
        if (::send(a.fd, &byte, 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
          drop(i, true);
          continue;
        }
        ++a.sent_trickle;
        a.next = now + mix_.trickle_every;
      } else {
        a.next = now + std::chrono::hours(1);
      }
    }
  }
  // Connections the server still held when stopped are counted as open at the end.
  for (auto& a : attackers) {
    if (a.fd >= 0) {
      ++stats_.open_at_end;
      ::close(a.fd);
    }
  }
  ::close(ep);
}

// ---- probes and questions -----------------------------------------------------------------

Probe probe_health(int port, milliseconds duration, milliseconds every, milliseconds timeout) {
  // Each probe uses a fresh connection; a failed one is recorded at the full timeout (1000 ms for
  // a 1000 ms timeout) so percentiles include it.
  Probe probe;
  const auto end = Clock::now() + duration;
  const std::string request = get_request(port, "/api/health");
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const Exchange e = exchange(port, request, timeout);
    const bool ok = e.status == 200;
    if (!ok) ++probe.failures;
    probe.milliseconds.push_back(ok ? e.seconds * 1000.0
                                    : std::chrono::duration<double, std::milli>(timeout).count());
    // Sleeping until start plus the interval keeps a fixed cadence; a probe slower than the
    // interval is followed by no pause.
    std::this_thread::sleep_until(start + every);
  }
  return probe;
}

// Nearest rank on a sorted copy: with 10 values, p 99 gives ceil(9.9) = 10, index 9; p 50 gives
// index 4.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

namespace {
// The Content-Length is the serialized body's size, and the server is asked to close after
// answering.
std::string question_request(int port, const std::string& question) {
  const std::string body = nlohmann::json{{"question", question}}.dump();
  return "POST /api/questions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Only a 202 carries an id; a body that is not JSON or lacks a string id yields an empty string.
std::string id_of(const Exchange& e) {
  if (e.status != 202) return "";
  const auto body = e.response.find("\r\n\r\n");
  try {
    return nlohmann::json::parse(e.response.substr(body + 4))["id"].get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}
}  // namespace

std::string ask(int port, const std::string& question) {
  return id_of(exchange(port, question_request(port, question), milliseconds(10000)));
}

// Submits, then polls the question every 100 ms, each poll bounded by the remaining time but at
// least 1 ms; false on rejection, an error state or the deadline.
bool ask_and_wait(int port, const std::string& question, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::string id = ask(port, question);
  if (id.empty()) return false;
  while (Clock::now() < deadline) {
    const Exchange e = exchange(port, get_request(port, "/api/questions/" + id),
                                milliseconds(std::max(1, remaining_ms(deadline))));
    // A plain substring test, matching the state only when serialized without spaces.
    if (e.response.find("\"state\":\"done\"") != std::string::npos) return true;
    if (e.response.find("\"state\":\"error\"") != std::string::npos) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

// ---- floods -------------------------------------------------------------------------------

Flood flood(int port, const std::string& kind, std::size_t size, milliseconds timeout) {
  Flood out;
  const auto deadline = Clock::now() + timeout;
  const int fd = open_socket(port, "127.0.0.1");
  if (fd < 0 || !wait_for(fd, POLLOUT, deadline)) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string head;
  // Headers: one header line continued by the filler. Chunked: 64 KiB chunks with no final zero
  // chunk. Content-Length: the declared size, then filler.
  if (kind == "headers") {
    head = "GET /api/health HTTP/1.1\r\n" + host + "X-Flood: ";
  } else if (kind == "chunked") {
    head = "POST /api/questions HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  } else {
    head = "POST /api/questions HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  }
  const std::size_t piece = 64 * 1024;
  std::string filler(piece, 'f');
  std::string chunk;
  {
    // 65,536 is 0x10000, so each chunk is "10000\r\n", 65,536 bytes of filler and "\r\n".
    char size_hex[32];
    std::snprintf(size_hex, sizeof size_hex, "%zx\r\n", piece);
    chunk = size_hex + filler + "\r\n";
  }
  std::string response;
  const auto start = Clock::now();
  bool answered = false;
  // Reads whatever is available without blocking; true on end of stream, false on EAGAIN or an
  // error.
  auto take_answer = [&] {
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        response.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return true;  // closed
      return false;
    }
  };
  std::size_t body = 0;
  bool failed = !send_all(fd, head, deadline);
  if (!failed) out.sent = head.size();
  while (!failed && Clock::now() < deadline) {
    const bool closed = take_answer();
    // The first line ending counts as the answer and fixes its time; sending stops there.
    if (response.find("\r\n") != std::string::npos && !answered) {
      answered = true;
      out.answer_seconds = seconds_since(start);
      break;
    }
    if (closed) break;
    // The full size is sent (for chunked, framing included): only wait for the reply.
    if (body >= size) {
      wait_for(fd, POLLIN, deadline);  // all sent: wait for the answer
      continue;
    }
    const std::string& data = kind == "chunked" ? chunk : filler;
    pollfd p{fd, POLLIN | POLLOUT, 0};
    // Readable takes priority, so a reply is read before more is sent.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) continue;
    if (p.revents & POLLIN) continue;
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) {
      failed = true;
      break;
    }
    if (n > 0) {
      out.sent += static_cast<std::size_t>(n);
      body += static_cast<std::size_t>(n);
    }
  }
  // The rest of a status line that came in pieces.
  if (!answered) {
    take_answer();
    if (response.find("\r\n") != std::string::npos) out.answer_seconds = seconds_since(start);
  }
  ::close(fd);
  // -1 when no status line arrived before the timeout.
  out.status = status_of(response);
  return out;
}

// ---- throughput ---------------------------------------------------------------------------

Throughput health_throughput(int port, int connections, milliseconds duration) {
  // Each thread sends on one kept-alive connection until it fails or the server ends it, then
  // opens another; reads may run 2 s past the end so requests in flight can finish.
  std::atomic<long> done{0}, errors{0};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  const std::string request = get_request(port, "/api/health", true);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      char buffer[16384];
      while (Clock::now() < end) {
        const int fd = open_socket(port, "127.0.0.1");
        if (fd < 0 || !wait_for(fd, POLLOUT, end)) {
          ++errors;
          if (fd >= 0) ::close(fd);
          continue;
        }
        while (Clock::now() < end) {
          if (!send_all(fd, request, end + milliseconds(2000))) break;
          std::string response;
          while (!response_complete(response) && wait_for(fd, POLLIN, end + milliseconds(2000))) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            response.append(buffer, static_cast<std::size_t>(n));
          }
          // Only a complete 200 counts; anything else is an error and the connection is dropped.
          if (status_of(response) == 200 && response_complete(response)) {
            ++done;
          } else {
            ++errors;
            break;
          }
          // A server may end a kept-alive connection after some requests, saying so.
          const std::string head = response.substr(0, response.find("\r\n\r\n"));
          if (head.find("Connection: close") != std::string::npos ||
              head.find("connection: close") != std::string::npos) {
            break;
          }
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  Throughput out;
  out.done = done;
  out.errors = errors;
  // Divided by the real elapsed time, which includes that late tail.
  out.per_second = static_cast<double>(done) / seconds_since(start);
  return out;
}

// Each client asks a question whose text is its own, e.g. "(3.7)" for client 3's eighth, then
// follows its event stream for up to 60 s; only a stream reaching "event: done" counts.
Throughput question_throughput(int port, int clients, milliseconds duration) {
  std::atomic<long> done{0}, errors{0};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int q = 0; Clock::now() < end; ++q) {
        const std::string id = ask(port, "How many orders were placed? (" + std::to_string(c) +
                                             "." + std::to_string(q) + ")");
        if (id.empty()) {
          ++errors;
          continue;
        }
        // The page's way: the event stream to its last event.
        const auto deadline = Clock::now() + milliseconds(60000);
        const int fd = open_socket(port, "127.0.0.1");
        std::string seen;
        if (fd >= 0 && wait_for(fd, POLLOUT, deadline) &&
            send_all(fd, get_request(port, "/api/questions/" + id + "/events"), deadline)) {
          char buffer[16384];
          while (seen.find("event: done") == std::string::npos &&
                 seen.find("event: error") == std::string::npos && wait_for(fd, POLLIN, deadline)) {
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
          }
        }
        if (fd >= 0) ::close(fd);
        if (seen.find("event: done") != std::string::npos) {
          ++done;
        } else {
          ++errors;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Throughput out;
  out.done = done;
  out.errors = errors;
  out.per_second = static_cast<double>(done) / seconds_since(start);
  return out;
}

// ---- memory -------------------------------------------------------------------------------

namespace {
// Parses a line like "VmRSS:    20480 kB": stod skips the spaces and stops at " kB", and 20480 /
// 1024 gives 20.0 MiB. -1 when the field or process is missing.
double status_field_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return -1;
}
}  // namespace

double rss_mib(pid_t pid) { return status_field_mib(pid, "VmRSS"); }
// VmHWM is the peak resident size, where VmRSS is the current one.
double peak_rss_mib(pid_t pid) { return status_field_mib(pid, "VmHWM"); }

}  // namespace serve_load
