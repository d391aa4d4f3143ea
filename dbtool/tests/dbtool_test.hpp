#pragma once

// Helpers of the dbtool tests: server parameters from the environment, loopback listeners, child
// processes with a chosen environment.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dbtool_test {

struct ServerParams {
  std::string user;
  std::string password;
  std::string host;
  std::int64_t port = 0;
  std::string database;
};

// Parses scheme://user:password@host:port/database from the variable; nullopt when unset.
std::optional<ServerParams> server_from_environment(const char* variable);

inline constexpr const char* kPostgresVariable = "ASKDB_TEST_POSTGRES_URI";
inline constexpr const char* kMysqlVariable = "ASKDB_TEST_MYSQL_URI";

#define DBTOOL_REQUIRE_SERVER(variable, params)                                                \
  std::optional<::dbtool_test::ServerParams> params##_optional =                               \
      ::dbtool_test::server_from_environment(variable);                                        \
  if (!params##_optional) {                                                                    \
    GTEST_SKIP() << variable << " is not set; run eval \"$(scripts/db-servers start)\" first"; \
  }                                                                                            \
  const ::dbtool_test::ServerParams params = *params##_optional

// A TCP listener on 127.0.0.1 with an ephemeral port. With accept_silently it accepts every
// connection on a thread and then never sends a byte; the accepted sockets are closed when the
// listener is destroyed.
class Listener {
 public:
  explicit Listener(bool accept_silently);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Whether a connection waits in the backlog (only meaningful without accept_silently).
  bool has_pending_connection() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<int> accepted_;
};

// A loopback port on which nothing listens (bound once, then released).
int closed_port();

// A name unique to this process and call: prefix + pid + counter.
std::string unique_name(const std::string& prefix);

// Runs the program with exactly the given environment and returns its standard output.
std::string run_with_environment(const std::string& program, const std::vector<std::string>& env);

// Standard output written while fn runs.
std::string captured_stdout(const std::function<void()>& fn);

}  // namespace dbtool_test
