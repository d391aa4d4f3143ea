#include "test_support/environment.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace test_support {

ScopedEnvironment::ScopedEnvironment(std::initializer_list<const char*> cleared) {
  for (const char* name : cleared) unset(name);
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnvironment::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnvironment::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnvironment::save(const std::string& name) {
  if (saved_.count(name) != 0) return;
  const char* value = std::getenv(name.c_str());
  saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string unique_name(const std::string& prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}() % 100000;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(salt) + "_" +
         std::to_string(counter++);
}

std::optional<ServerAddress> server_from_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  ServerAddress server;
  server.uri = value;
  const std::string& uri = server.uri;
  const auto malformed = [&] {
    return std::invalid_argument(std::string(variable) + " is '" + uri +
                                 "', not scheme://user:password@host:port/database");
  };
  const std::size_t scheme_end = uri.find("://");
  const std::size_t at = uri.rfind('@');
  if (scheme_end == std::string::npos || at == std::string::npos || at < scheme_end) {
    throw malformed();
  }
  const std::string credentials = uri.substr(scheme_end + 3, at - scheme_end - 3);
  const std::string rest = uri.substr(at + 1);
  const std::size_t colon = credentials.find(':');
  const std::size_t slash = rest.find('/');
  const std::size_t port_colon = rest.rfind(':', slash);
  if (slash == std::string::npos || port_colon == std::string::npos) throw malformed();
  server.user = credentials.substr(0, colon);
  server.password = colon == std::string::npos ? "" : credentials.substr(colon + 1);
  server.host = rest.substr(0, port_colon);
  try {
    std::size_t used = 0;
    const std::string port = rest.substr(port_colon + 1, slash - port_colon - 1);
    server.port = std::stoll(port, &used);
    if (used != port.size()) throw malformed();
  } catch (const std::logic_error&) {
    throw malformed();
  }
  server.database = rest.substr(slash + 1);
  return server;
}

std::string missing_server_message(const char* variable) {
  return std::string(variable) +
         " is not set: start the test servers first with eval \"$(scripts/db-servers start)\"";
}

}  // namespace test_support
