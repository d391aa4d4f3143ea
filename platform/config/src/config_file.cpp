#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "text/text.hpp"

namespace config {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& path, const toml::source_region& where,
                       const std::string& message) {
  throw ConfigError(path + ":" + std::to_string(where.begin.line) + ": " + message);
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

std::string quoted_list(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view n : names) out += std::string(out.empty() ? "" : ", ") + std::string(n);
  return out;
}

class Reader {
 public:
  explicit Reader(std::string path)
      : path_(std::move(path)), base_(fs::path(path_).parent_path()) {}

  Config read(const toml::table& root) const {
    Config out;
    out.path = path_;
    out.found = true;
    only_keys(root, {"default_database", "default_model", "databases", "models"},
              "the configuration file");
    if (const auto* n = root.get("default_database"))
      out.default_database = text(*n, "default_database");
    if (const auto* n = root.get("default_model")) out.default_model = text(*n, "default_model");
    if (const auto* n = root.get("databases")) {
      for (const auto& [name, node] : table(*n, "databases"))
        out.databases.push_back(database(std::string(name.str()), node));
    }
    if (const auto* n = root.get("models")) {
      for (const auto& [name, node] : table(*n, "models"))
        out.models.push_back(model(std::string(name.str()), node));
    }
    if (!out.default_database.empty() && out.database(out.default_database) == nullptr)
      fail(path_, root.get("default_database")->source(),
           "default_database names '" + out.default_database + "', which has no [databases." +
               out.default_database + "] table; the databases are: " + out.database_names());
    if (!out.default_model.empty() && out.model(out.default_model) == nullptr)
      fail(path_, root.get("default_model")->source(),
           "default_model names '" + out.default_model + "', which has no [models." +
               out.default_model + "] table");
    return out;
  }

 private:
  std::string text(const toml::node& node, const std::string& what) const {
    if (const auto* s = node.as_string()) return s->get();
    fail(path_, node.source(), what + " must be a text in quotes");
  }

  const toml::table& table(const toml::node& node, const std::string& what) const {
    if (const auto* t = node.as_table()) return *t;
    fail(path_, node.source(), what + " must be a table ([" + what + ".NAME])");
  }

  void only_keys(const toml::table& t, std::initializer_list<std::string_view> allowed,
                 const std::string& what) const {
    for (const auto& [key, node] : t) {
      bool known = false;
      for (std::string_view a : allowed) known = known || key.str() == a;
      if (!known)
        fail(path_, key.source(),
             "unknown key '" + std::string(key.str()) + "' in " + what + "; expected one of " +
                 quoted_list(allowed));
    }
  }

  // "~/x" under the home directory; a relative path under the configuration file's directory.
  std::string resolved_path(const std::string& path) const {
    if (path.rfind("~/", 0) == 0) return (fs::path(env("HOME")) / path.substr(2)).string();
    const fs::path p(path);
    return p.is_absolute() ? path : (base_ / p).lexically_normal().string();
  }

  DatabaseEntry database(const std::string& name, const toml::node& node) const {
    const std::string what = "[databases." + name + "]";
    const toml::table& t = table(node, "databases");
    only_keys(t, {"uri", "password_env", "password_file", "password_command", "notes"}, what);
    DatabaseEntry entry;
    entry.name = name;
    entry.line = static_cast<int>(t.source().begin.line);
    const toml::node* uri = t.get("uri");
    if (uri == nullptr)
      fail(path_, t.source(),
           what +
               " has no uri; expected uri = \"postgresql://user@host:port/database\" (or "
               "mysql://..., sqlite:///path.db)");
    entry.uri = text(*uri, what + " uri");
    if (entry.uri.find("://") == std::string::npos)
      fail(path_, uri->source(),
           what + " uri '" + entry.uri +
               "' is not a URI; expected sqlite:///path.db, postgresql://user@host:port/db or "
               "mysql://user@host:port/db");
    if (masked_uri(entry.uri) != entry.uri)
      fail(path_, uri->source(),
           what +
               " uri holds a password; take it out of the URI and give password_env, "
               "password_file or password_command (or ~/.pgpass for PostgreSQL)");
    int sources = 0;
    if (const auto* n = t.get("password_env")) {
      entry.password_env = text(*n, what + " password_env");
      ++sources;
    }
    if (const auto* n = t.get("password_file")) {
      entry.password_file = resolved_path(text(*n, what + " password_file"));
      ++sources;
    }
    if (const auto* n = t.get("password_command")) {
      entry.password_command = text(*n, what + " password_command");
      ++sources;
    }
    if (sources > 1)
      fail(path_, t.source(),
           what +
               " gives more than one password source; keep one of password_env, "
               "password_file and password_command");
    if (const auto* n = t.get("notes")) entry.notes = resolved_path(text(*n, what + " notes"));
    if (entry.uri.rfind("sqlite:", 0) == 0 && sources > 0)
      fail(path_, t.source(), what + " is a SQLite file, which takes no password");
    return entry;
  }

  ModelProfile model(const std::string& name, const toml::node& node) const {
    const std::string what = "[models." + name + "]";
    const toml::table& t = table(node, "models");
    ModelProfile profile;
    profile.name = name;
    profile.line = static_cast<int>(t.source().begin.line);
    const auto& allowed = model_variables();
    for (const auto& [key, value] : t) {
      const std::string variable(key.str());
      if (std::find(allowed.begin(), allowed.end(), variable) == allowed.end())
        fail(path_, key.source(),
             "unknown key '" + variable + "' in " + what +
                 "; expected model variables: " + text::join(allowed, ", "));
      std::string v;
      if (const auto* s = value.as_string()) {
        v = s->get();
      } else if (const auto* i = value.as_integer()) {
        v = std::to_string(i->get());
      } else if (const auto* b = value.as_boolean()) {
        v = b->get() ? "1" : "0";
      } else {
        fail(path_, value.source(),
             what + " " + variable + " must be a text, a number or true/false");
      }
      profile.variables.emplace_back(variable, std::move(v));
    }
    return profile;
  }

  std::string path_;
  fs::path base_;
};

}  // namespace

const DatabaseEntry* Config::database(const std::string& name) const noexcept {
  for (const auto& d : databases)
    if (d.name == name) return &d;
  return nullptr;
}

const ModelProfile* Config::model(const std::string& name) const noexcept {
  for (const auto& m : models)
    if (m.name == name) return &m;
  return nullptr;
}

std::string Config::database_names() const {
  std::vector<std::string> names;
  for (const auto& d : databases) names.push_back(d.name);
  return names.empty() ? "none" : text::join(names, ", ");
}

const std::vector<std::string>& model_variables() {
  static const std::vector<std::string> names = {"AZURE_OPENAI_ENDPOINT",
                                                 "AZURE_OPENAI_API_KEY",
                                                 "AZURE_OPENAI_CHAT35_DEPLOYMENT",
                                                 "AZURE_OPENAI_CHAT4_DEPLOYMENT",
                                                 "OPENAI_API_VERSION",
                                                 "ASKDB_CHAT_PROVIDER",
                                                 "OPENAI_BASE_URL",
                                                 "ASKDB_CHAT35_MODEL",
                                                 "ASKDB_CHAT4_MODEL",
                                                 "OPENAI_API_KEY",
                                                 "ASKDB_CHAT_MAX_RETRIES",
                                                 "ASKDB_CHAT_TIMEOUT_SECONDS",
                                                 "ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS",
                                                 "ASKDB_CHAT_SCHEMA_IN_PROMPT"};
  return names;
}

bool is_secret_variable(const std::string& name) {
  return name.find("API_KEY") != std::string::npos;
}

std::string default_config_path() {
  const std::string xdg = env("XDG_CONFIG_HOME");
  const fs::path base = xdg.empty() ? fs::path(env("HOME")) / ".config" : fs::path(xdg);
  return (base / "askdb" / "config.toml").string();
}

Config parse_config(const std::string& toml_text, const std::string& path) {
  toml::table root;
  try {
    root = toml::parse(toml_text, path);
  } catch (const toml::parse_error& e) {
    fail(path, e.source(), std::string(e.description()));
  }
  return Reader(path).read(root);
}

Config load_config(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    Config none;
    none.path = path;
    return none;
  }
  if (!fs::is_regular_file(path, ec))
    throw ConfigError(path + ": not a file; the configuration file must be a TOML file");
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw ConfigError(path + ": cannot read the configuration file (" + std::strerror(errno) + ")");
  std::ostringstream text;
  text << in.rdbuf();
  return parse_config(text.str(), path);
}

}  // namespace config
