#pragma once

// Raw HTTP clients for tests: a socket to a loopback server, bytes exactly as a test writes them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace test_support {

// A socket connected to `port` on 127.0.0.1, from the loopback address `from` (each address is
// another client to a server's per-address limits); reads time out after `read_timeout`.
// -1 when it cannot bind or connect.
inline int connect_loopback(int port, const char* from = "127.0.0.1",
                            std::chrono::seconds read_timeout = std::chrono::seconds(30)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{static_cast<time_t>(read_timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `bytes`; false once the peer has closed or reset the connection.
inline bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Appends what one read gives to `out`; false when the connection ended or the read timed out.
inline bool receive_some(int fd, std::string& out) {
  char buffer[4096];
  const auto n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Reads until the peer closes the connection (or a read times out).
inline std::string read_to_end(int fd) {
  std::string out;
  while (receive_some(fd, out)) {
  }
  return out;
}

}  // namespace test_support
