#pragma once

// What tests take from and do to their environment: variables set for one scope, names unique to
// a run, and the addresses of the test database servers.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace test_support {

// Sets and removes environment variables for one scope and restores the values they had (or
// their absence) when it ends. The environment is process-wide: not for use while other
// threads read it.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  // Removes each of `cleared` first, so that the machine's own values cannot leak in.
  explicit ScopedEnvironment(std::initializer_list<const char*> cleared);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh name for this call: the prefix, then the process id, a random number drawn once per
// process and a counter, joined by '_' ("askdb_test_" -> "askdb_test_4711_93021_0"). What it adds
// is digits and '_' only, so after a lower-case prefix it serves as a file, schema or database
// name; runs of the same test program at the same time never collide.
std::string unique_name(const std::string& prefix);

// ---- Test database servers ------------------------------------------------------------------
//
// scripts/test starts the servers (scripts/db-servers) and sets these variables to their URIs,
// scheme://user:password@host:port/database.
inline constexpr const char* kPostgresUriVariable = "ASKDB_TEST_POSTGRES_URI";
inline constexpr const char* kMysqlUriVariable = "ASKDB_TEST_MYSQL_URI";

struct ServerAddress {
  std::string uri;  // as the variable holds it
  std::string user;
  std::string password;
  std::string host;
  std::int64_t port = 0;
  std::string database;
};

// The server the variable names; nullopt when it is unset or empty. Throws std::invalid_argument,
// naming the variable, when its value is not scheme://user:password@host:port/database.
std::optional<ServerAddress> server_from_environment(const char* variable);

// The message of a test that cannot run without the server of `variable`: the variable and how
// to set it.
std::string missing_server_message(const char* variable);

}  // namespace test_support
