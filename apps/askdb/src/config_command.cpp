// askdb config show: the settings in force and where each comes from, secrets masked.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "cli.hpp"
#include "config/config.hpp"

namespace askdb_cli {
namespace {

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? "" : value;
}

std::string password_source(const config::DatabaseEntry& d) {
  if (!d.password_env.empty())
    return "environment variable " + d.password_env +
           (env(d.password_env).empty() ? " (not set)" : " (set)");
  if (!d.password_file.empty()) return "file " + d.password_file;
  if (!d.password_command.empty()) return "command '" + d.password_command + "'";
  if (d.uri.rfind("postgres", 0) == 0)
    return "none given (PostgreSQL reads ~/.pgpass or PGPASSFILE)";
  return "none";
}

// Target URIs and each entry's URI pass through masked_uri, and secret model variables print as
// ****.
void show(const std::string& db_option) {
  const config::Config& cfg = loaded_config();
  std::cout << "configuration file: " << (cfg.found ? cfg.path : config::default_config_path())
            << (cfg.found ? "" : " (none there)") << "\n";
  const DatabaseChoice choice = choose_database(db_option);
  std::cout << "database in force: "
            << (choice.target.empty()
                    ? "the demo database"
                    : config::masked_uri(choice.target) + " (from " + choice.source + ")")
            << "\n";
  // Printed only for unconfigured targets, since choose_database reads ASKDB_NOTES only for those.
  if (choice.name.empty() && !choice.notes.empty())
    std::cout << "notes in force: " << choice.notes << " (from ASKDB_NOTES)\n";
  for (const auto& d : cfg.databases) {
    std::cout << "\n[databases." << d.name << "]"
              << (d.name == cfg.default_database ? "  (default_database)" : "") << "\n"
              << "  uri: " << config::masked_uri(d.uri) << "\n"
              << "  password: " << password_source(d) << "\n"
              << "  notes: " << (d.notes.empty() ? "none" : d.notes) << "\n";
  }
  std::string profile = env("ASKDB_MODEL");
  std::string profile_source = "ASKDB_MODEL";
  if (profile.empty()) {
    profile = cfg.default_model;
    profile_source = "default_model";
  }
  std::cout << "\nmodel profile in force: "
            << (profile.empty() ? "none" : profile + " (from " + profile_source + ")") << "\n";
  // An unknown profile name yields nullptr here instead of the usage error apply_model_profile
  // throws, so show still prints everything else.
  const config::ModelProfile* in_force = profile.empty() ? nullptr : cfg.model(profile);
  for (const auto& variable : config::model_variables()) {
    std::string value = env(variable);
    std::string from = "environment";
    // The environment value wins over the profile's, matching apply_model_profile; if a profile
    // lists a variable twice, the last one is shown.
    if (value.empty() && in_force != nullptr) {
      for (const auto& [name, v] : in_force->variables)
        if (name == variable) value = v, from = "profile " + in_force->name;
    }
    if (value.empty()) continue;
    std::cout << "  " << variable << " = "
              << (config::is_secret_variable(variable) ? "****" : value) << "  (" << from << ")\n";
  }
  for (const auto& m : cfg.models)
    if (in_force == nullptr || m.name != in_force->name)
      std::cout << "  (profile " << m.name << " is defined, not in force)\n";
}

}  // namespace

void add_config_command(CLI::App& app, int& exit_code) {
  // Held in a shared_ptr so the string outlives this function and the callback reads the value
  // parsed into it. require_subcommand(1) makes a bare "config" a parse error.
  auto db = std::make_shared<std::string>();
  CLI::App* config_command = app.add_subcommand(
      "config", "Show the configuration in force ($XDG_CONFIG_HOME/askdb/config.toml)");
  config_command->require_subcommand(1);
  CLI::App* show_command = config_command->add_subcommand(
      "show", "Print the settings in force and where each comes from, secrets masked");
  add_database_option(show_command, *db);
  show_command->callback([db, &exit_code] {
    show(*db);
    exit_code = kAnswered;
  });
}

}  // namespace askdb_cli
