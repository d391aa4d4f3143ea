// Reading the configuration file: the documented layout, where it is looked for, and an error
// naming the line and what was expected for each kind of mistake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "test_support/environment.hpp"
#include "test_support/files.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;

TEST(ConfigFileTest, TheDocumentedLayoutIsRead) {
  test_support::ScopedEnvironment environment;
  environment.set("HOME", "/home/ann");
  const Config c = parse_config(R"(default_database = "shop"
default_model = "local"

[databases.shop]
uri = "postgresql://analyst@db.example.com:5432/shop"
password_env = "SHOP_DB_PASSWORD"
notes = "notes/shop.toml"

[databases.sales]
uri = "mysql://report@127.0.0.1/sales"
password_file = "~/.secrets/sales"

[databases.demo]
uri = "sqlite:////data/demo.db"
notes = "/srv/demo-notes.toml"

[models.local]
ASKDB_CHAT_PROVIDER = "openai_compatible"
OPENAI_BASE_URL = "http://127.0.0.1:11434/v1"
ASKDB_CHAT_MAX_RETRIES = 2
)",
                                "/etc/askdb/config.toml");
  EXPECT_TRUE(c.found);
  EXPECT_EQ(c.default_database, "shop");
  EXPECT_EQ(c.default_model, "local");
  ASSERT_EQ(c.databases.size(), 3u);
  const DatabaseEntry* shop = c.database("shop");
  ASSERT_NE(shop, nullptr);
  EXPECT_EQ(shop->uri, "postgresql://analyst@db.example.com:5432/shop");
  EXPECT_EQ(shop->password_env, "SHOP_DB_PASSWORD");
  EXPECT_EQ(shop->notes, "/etc/askdb/notes/shop.toml");
  EXPECT_EQ(shop->line, 4);
  EXPECT_EQ(c.database("sales")->password_file, "/home/ann/.secrets/sales");
  EXPECT_EQ(c.database("demo")->notes, "/srv/demo-notes.toml");
  EXPECT_EQ(c.database("nope"), nullptr);
  const ModelProfile* local = c.model("local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->variables, (std::vector<std::pair<std::string, std::string>>{
                                  {"ASKDB_CHAT_MAX_RETRIES", "2"},
                                  {"ASKDB_CHAT_PROVIDER", "openai_compatible"},
                                  {"OPENAI_BASE_URL", "http://127.0.0.1:11434/v1"}}));
}

TEST(ConfigFileTest, TheFileIsLookedForUnderXdgConfigHomeThenHome) {
  test_support::ScopedEnvironment environment;
  environment.set("HOME", "/home/ann");
  environment.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(default_config_path(), "/home/ann/.config/askdb/config.toml");
  environment.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(default_config_path(), "/home/ann/.config/askdb/config.toml");
  environment.set("XDG_CONFIG_HOME", "/tmp/xdg");
  EXPECT_EQ(default_config_path(), "/tmp/xdg/askdb/config.toml");
}

TEST(ConfigFileTest, AMissingFileIsAnEmptyConfigurationAndAnUnreadableOneAnError) {
  test_support::TempDir dir;
  const Config none = load_config(dir.str() + "/config.toml");
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.databases.empty());
  EXPECT_EQ(none.database_names(), "none");
  EXPECT_THROW(load_config(dir.str()), ConfigError);  // a directory
  std::ofstream(dir.str() + "/config.toml") << "default_database = 3\n";
  try {
    load_config(dir.str() + "/config.toml");
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              dir.str() + "/config.toml:1: default_database must be a text in quotes");
  }
}

struct MalformedCase {
  std::string name;
  std::string text;
  std::string message;
};

class MalformedConfigTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedConfigTest, TheErrorNamesTheLineAndWhatWasExpected) {
  try {
    parse_config(GetParam().text, "c.toml");
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.what(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedConfigTest,
    ::testing::Values(
        MalformedCase{"not_toml", "[databases.shop\nuri = \"x\"\n",
                      "c.toml:1: Error while parsing table header: expected ']', saw '\\n'"},
        MalformedCase{"unknown_top_key", "default_db = \"shop\"\n",
                      "c.toml:1: unknown key 'default_db' in the configuration file; expected "
                      "one of default_database, default_model, databases, models"},
        MalformedCase{"no_uri", "\n[databases.shop]\nnotes = \"n.toml\"\n",
                      "c.toml:2: [databases.shop] has no uri; expected uri = "
                      "\"postgresql://user@host:port/database\" (or mysql://..., "
                      "sqlite:///path.db)"},
        MalformedCase{"password_in_uri",
                      "[databases.shop]\nuri = \"postgresql://ann:secret@h/shop\"\n",
                      "c.toml:2: [databases.shop] uri holds a password; take it out of the URI "
                      "and give password_env, password_file or password_command (or ~/.pgpass "
                      "for PostgreSQL)"},
        MalformedCase{"not_a_uri", "[databases.shop]\nuri = \"shop.db\"\n",
                      "c.toml:2: [databases.shop] uri 'shop.db' is not a URI; expected "
                      "sqlite:///path.db, postgresql://user@host:port/db or "
                      "mysql://user@host:port/db"},
        MalformedCase{"two_password_sources",
                      "[databases.shop]\nuri = \"mysql://a@h/s\"\npassword_env = \"P\"\n"
                      "password_file = \"/p\"\n",
                      "c.toml:1: [databases.shop] gives more than one password source; keep one "
                      "of password_env, password_file and password_command"},
        MalformedCase{"misspelt_database_key",
                      "[databases.shop]\nuri = \"mysql://a@h/s\"\npasword_env = \"P\"\n",
                      "c.toml:3: unknown key 'pasword_env' in [databases.shop]; expected one of "
                      "uri, password_env, password_file, password_command, notes"},
        MalformedCase{"default_without_table",
                      "default_database = \"sales\"\n[databases.shop]\nuri = \"mysql://a@h/s\"\n",
                      "c.toml:1: default_database names 'sales', which has no [databases.sales] "
                      "table; the databases are: shop"},
        MalformedCase{"unknown_model_variable", "[models.local]\nOPENAI_URL = \"http://x\"\n",
                      "c.toml:2: unknown key 'OPENAI_URL' in [models.local]; expected model "
                      "variables: AZURE_OPENAI_ENDPOINT, AZURE_OPENAI_API_KEY, "
                      "AZURE_OPENAI_CHAT35_DEPLOYMENT, AZURE_OPENAI_CHAT4_DEPLOYMENT, "
                      "OPENAI_API_VERSION, ASKDB_CHAT_PROVIDER, OPENAI_BASE_URL, "
                      "ASKDB_CHAT35_MODEL, ASKDB_CHAT4_MODEL, OPENAI_API_KEY, "
                      "ASKDB_CHAT_MAX_RETRIES, ASKDB_CHAT_TIMEOUT_SECONDS, "
                      "ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS, ASKDB_CHAT_SCHEMA_IN_PROMPT"},
        MalformedCase{"database_not_a_table", "databases = \"shop\"\n",
                      "c.toml:1: databases must be a table ([databases.NAME])"},
        MalformedCase{"sqlite_with_password",
                      "[databases.demo]\nuri = \"sqlite:///d.db\"\npassword_env = \"P\"\n",
                      "c.toml:1: [databases.demo] is a SQLite file, which takes no password"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace config
