#pragma once

// askdb's configuration file, $XDG_CONFIG_HOME/askdb/config.toml (~/.config/askdb/config.toml
// when XDG_CONFIG_HOME is unset or empty):
//
//   default_database = "shop"           # used when neither --db nor ASKDB_DB names one
//   default_model = "local"             # the model profile used unless ASKDB_MODEL names one
//
//   [databases.shop]
//   uri = "postgresql://analyst@db.example.com:5432/shop"   # never with a password in it
//   password_env = "SHOP_DB_PASSWORD"   # at most one of password_env, password_file and
//   # password_file = "~/.secrets/shop" #   password_command; with none, PostgreSQL reads
//   # password_command = "pass show shop"  ~/.pgpass (or PGPASSFILE) itself
//   notes = "shop-notes.toml"           # the database's notes file
//
//   [models.local]                      # values for the model's environment variables; a
//   ASKDB_CHAT_PROVIDER = "openai_compatible"   # variable set in the environment wins
//   OPENAI_BASE_URL = "http://127.0.0.1:11434/v1"
//
// Paths may start with "~/" (the home directory); relative paths are relative to the directory
// of the configuration file.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/export.hpp"

namespace config {

// A configuration that cannot be read or used. what() names the file and line where there is
// one ("config.toml:7: ..."), what was wrong and what was expected.
class CONFIG_EXPORT ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CONFIG_EXPORT DatabaseEntry {
  std::string name;
  std::string uri;  // as written: no password
  std::string password_env;
  std::string password_file;  // "~/" and relative paths resolved
  std::string password_command;
  std::string notes;  // resolved path; "" when none
  int line = 0;
};

struct CONFIG_EXPORT ModelProfile {
  std::string name;
  std::vector<std::pair<std::string, std::string>> variables;  // in file order
  int line = 0;
};

struct CONFIG_EXPORT Config {
  std::string path;    // the file read ("" when there was none)
  bool found = false;  // false: no file; the configuration is empty
  std::string default_database;
  std::string default_model;
  std::vector<DatabaseEntry> databases;
  std::vector<ModelProfile> models;

  const DatabaseEntry* database(const std::string& name) const noexcept;
  const ModelProfile* model(const std::string& name) const noexcept;
  // "shop, sales" or "none".
  std::string database_names() const;
};

// The names of the environment variables a model profile may set.
CONFIG_EXPORT const std::vector<std::string>& model_variables();
// Whether a variable of a model profile holds a secret (an API key), to mask when shown.
CONFIG_EXPORT bool is_secret_variable(const std::string& name);

// $XDG_CONFIG_HOME/askdb/config.toml, else $HOME/.config/askdb/config.toml.
CONFIG_EXPORT std::string default_config_path();

// Reads the configuration from TOML text; `path` names it in messages and anchors relative
// paths. Throws ConfigError.
CONFIG_EXPORT Config parse_config(const std::string& toml_text, const std::string& path);
// Reads the file at `path`; a missing file is an empty configuration (found = false), a file
// that cannot be read or parsed an error. Throws ConfigError.
CONFIG_EXPORT Config load_config(const std::string& path);

// The entry's URI with the password from its source put in (percent-encoded): from the
// environment variable, the file (owner-only: group or others may not read it; its first line),
// or the command's standard output (its first line; run with /bin/sh -c, standard error passed
// through). With no source the URI is returned as it is. Throws ConfigError naming the database,
// the source and what to do.
CONFIG_EXPORT std::string uri_with_password(const DatabaseEntry& entry);

// The URI with any password replaced by "****", for showing.
CONFIG_EXPORT std::string masked_uri(const std::string& uri);

}  // namespace config
