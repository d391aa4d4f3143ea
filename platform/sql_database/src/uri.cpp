#include "uri.hpp"

#include <stdexcept>

namespace sql_database {
namespace {

constexpr const char* kAcceptedForms =
    "accepted forms: sqlite:///relative/path.db, sqlite:////absolute/path.db, "
    "postgresql://user:password@host:port/database, mysql://user:password@host:port/database "
    "(also mariadb://)";

[[noreturn]] void bad_uri(std::string_view uri, const std::string& why) {
  // The password is not repeated in the message, nor a NUL character.
  std::string shown;
  for (char c : uri) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  const auto scheme_end = shown.find("://");
  const auto at = shown.rfind('@');
  if (scheme_end != std::string::npos && at != std::string::npos && at > scheme_end) {
    const auto colon = shown.find(':', scheme_end + 3);
    if (colon != std::string::npos && colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  throw std::invalid_argument("invalid database URI '" + shown + "': " + why + "; " +
                              kAcceptedForms);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view uri, std::string_view part, const char* what) {
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') {
      out += part[i];
      continue;
    }
    if (i + 2 >= part.size()) bad_uri(uri, std::string("incomplete %-escape in the ") + what);
    const int hi = hex_value(part[i + 1]), lo = hex_value(part[i + 2]);
    if (hi < 0 || lo < 0) bad_uri(uri, std::string("invalid %-escape in the ") + what);
    if (hi == 0 && lo == 0)
      bad_uri(uri, std::string("%00 (a NUL character) in the ") + what +
                       "; the client libraries would cut the text there");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

ParsedUri parse_uri(std::string_view uri) {
  // C client libraries end every text at a NUL: a password "askdb\0zz" would log in as "askdb".
  if (uri.find('\0') != std::string_view::npos)
    bad_uri(uri, "the URI holds a NUL character; the client libraries would cut the text there");
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) bad_uri(uri, "no scheme");
  std::string scheme(uri.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (const auto plus = scheme.find('+'); plus != std::string::npos) scheme.resize(plus);
  std::string_view rest = uri.substr(scheme_end + 3);

  ParsedUri parsed;
  if (scheme == "sqlite") {
    parsed.dialect = "sqlite";
    if (rest.empty() || rest.front() != '/')
      bad_uri(uri, "a SQLite URI has three slashes before the path (four for an absolute path)");
    rest.remove_prefix(1);
    if (rest.find('?') != std::string_view::npos)
      bad_uri(uri, "a SQLite URI takes no query parameters");
    if (rest.empty() || rest.back() == '/') bad_uri(uri, "no database file path");
    if (rest == ":memory:") bad_uri(uri, "an in-memory database would be empty and read-only");
    parsed.path = percent_decode(uri, rest, "path");
    return parsed;
  }
  if (scheme == "postgresql" || scheme == "postgres") {
    parsed.dialect = "postgresql";
  } else if (scheme == "mysql" || scheme == "mariadb") {
    parsed.dialect = "mysql";
  } else {
    bad_uri(uri, "unsupported scheme '" + scheme + "'");
  }

  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 >= rest.size())
    bad_uri(uri, "no database name after the host");
  std::string_view authority = rest.substr(0, slash);
  std::string_view database = rest.substr(slash + 1);
  if (database.find('/') != std::string_view::npos) bad_uri(uri, "the database name holds '/'");
  parsed.database = percent_decode(uri, database, "database name");

  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const auto colon = userinfo.find(':');
    parsed.user = percent_decode(uri, userinfo.substr(0, colon), "user name");
    if (colon != std::string_view::npos)
      parsed.password = percent_decode(uri, userinfo.substr(colon + 1), "password");
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) bad_uri(uri, "unclosed '[' in the host");
    parsed.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') bad_uri(uri, "unexpected text after the host");
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) parsed.host = "localhost";
  if (!port.empty()) {
    int value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) bad_uri(uri, "the port is not a number");
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) bad_uri(uri, "the port is out of range");
    parsed.port = value;
  }
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) bad_uri(uri, "query parameters are name=value");
    parsed.parameters.emplace_back(percent_decode(uri, item.substr(0, eq), "query"),
                                   percent_decode(uri, item.substr(eq + 1), "query"));
  }
  return parsed;
}

}  // namespace sql_database
