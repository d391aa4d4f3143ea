// Named databases from the configuration file, each password source against the real servers,
// notes files reaching the model, and the notes and config commands, run as a user runs askdb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/environment.hpp"
#include "test_support/fake_chat_server.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/scripted_model.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::ScriptedModel;
using testing::HasSubstr;
using testing::Not;

void write(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

class NamedDatabases : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::unique_temp_path("named");
    fs::create_directories(dir_ / "home");
    db_path_ = dir_ / "shop.db";
    sql_database::create_database_from_sql(db_path_.string(),
                                           test_support::read_file(ASKDB_DEMO_SEED));
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path config_path() const { return dir_ / "xdg" / "askdb" / "config.toml"; }

  // askdb with this test's home and configuration directory, the model variables cleared (a
  // model profile or `env` gives them) and `env` on top.
  ProcessResult askdb(std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) const {
    ProcessOptions options;
    options.env = {{"HOME", (dir_ / "home").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "xdg").string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"ASKDB_DB", std::nullopt},
                   {"ASKDB_NOTES", std::nullopt},
                   {"ASKDB_MODEL", std::nullopt},
                   {"PGPASSFILE", std::nullopt},
                   {"PGPASSWORD", std::nullopt},
                   {"AZURE_OPENAI_ENDPOINT", std::nullopt},
                   {"AZURE_OPENAI_API_KEY", std::nullopt},
                   {"ASKDB_CHAT_PROVIDER", std::nullopt},
                   {"OPENAI_BASE_URL", std::nullopt},
                   {"OPENAI_API_KEY", std::nullopt},
                   {"ASKDB_CHAT35_MODEL", std::nullopt},
                   {"ASKDB_CHAT4_MODEL", std::nullopt}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.working_directory = dir_.string();
    options.timeout = std::chrono::seconds(120);
    args.insert(args.begin(), ASKDB_BINARY);
    return test_support::run_process(args, options);
  }

  // A model profile that points at the scripted model.
  std::string model_profile() const {
    return "[models.scripted]\nASKDB_CHAT_PROVIDER = \"openai_compatible\"\nOPENAI_BASE_URL = \"" +
           server_.openai_base_url() +
           "\"\nOPENAI_API_KEY = \"sk-not-shown\"\nASKDB_CHAT35_MODEL = \"small\"\n"
           "ASKDB_CHAT4_MODEL = \"large\"\nASKDB_CHAT_MAX_RETRIES = 0\n";
  }

  fs::path dir_;
  fs::path db_path_;
  test_support::FakeChatServer server_;
  ScriptedModel model_{server_};
};

// A password from each source opens the PostgreSQL test server under a name; the URI in the
// file has none.
TEST_F(NamedDatabases, EachPasswordSourceOpensTheServer) {
  const auto server = test_support::server_from_environment(test_support::kPostgresUriVariable);
  if (!server)
    GTEST_SKIP() << test_support::missing_server_message(test_support::kPostgresUriVariable);
  const std::string uri = "postgresql://" + server->user + "@" + server->host + ":" +
                          std::to_string(server->port) + "/" + server->database;
  write(dir_ / "secrets" / "pg", server->password + "\n");
  write(dir_ / "secrets" / "open", server->password + "\n", 0644);
  write(dir_ / "home" / ".pgpass", server->host + ":" + std::to_string(server->port) + ":" +
                                       server->database + ":" + server->user + ":" +
                                       server->password + "\n");
  write(config_path(),
        "[databases.by_env]\nuri = \"" + uri + "\"\npassword_env = \"PG_TEST_PASSWORD\"\n" +
            "[databases.by_file]\nuri = \"" + uri + "\"\npassword_file = \"" +
            (dir_ / "secrets" / "pg").string() + "\"\n" + "[databases.by_command]\nuri = \"" + uri +
            "\"\npassword_command = \"cat '" + (dir_ / "secrets" / "pg").string() + "'\"\n" +
            "[databases.by_pgpass]\nuri = \"" + uri + "\"\n" + "[databases.open_file]\nuri = \"" +
            uri + "\"\npassword_file = \"../../secrets/open\"\n");
  const std::map<std::string, std::optional<std::string>> env = {
      {"PG_TEST_PASSWORD", server->password}};
  for (const std::string name : {"by_env", "by_file", "by_command", "by_pgpass"}) {
    const auto r = askdb({"sql", "--db", name, "SELECT current_user AS who"}, env);
    EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(server->user)) << name;
  }
  // ASKDB_DB names the default.
  auto env_default = env;
  env_default["ASKDB_DB"] = "by_file";
  EXPECT_EQ(askdb({"sql", "SELECT 1 AS one"}, env_default).exit_code, 0);

  // Wrong or missing passwords: the server's or the source's own words, no password shown.
  const auto wrong = askdb({"sql", "--db", "by_env", "SELECT 1"}, {{"PG_TEST_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_THAT(wrong.err, HasSubstr("password authentication failed"));
  const auto unset = askdb({"sql", "--db", "by_env", "SELECT 1"});
  EXPECT_EQ(unset.exit_code, 2);
  EXPECT_THAT(unset.err, HasSubstr("password_env names PG_TEST_PASSWORD, which is not set"));
  const auto open = askdb({"sql", "--db", "open_file", "SELECT 1"});
  EXPECT_EQ(open.exit_code, 2);
  EXPECT_THAT(open.err, HasSubstr("can be read or changed by others (mode 0644)"));
  EXPECT_THAT(open.err, Not(HasSubstr(server->password + "@")));
}

TEST_F(NamedDatabases, APasswordFromAFileOpensMariaDb) {
  const auto server = test_support::server_from_environment(test_support::kMysqlUriVariable);
  if (!server)
    GTEST_SKIP() << test_support::missing_server_message(test_support::kMysqlUriVariable);
  write(dir_ / "secrets" / "my", server->password + "\n");
  write(config_path(), "default_database = \"sales\"\n[databases.sales]\nuri = \"mysql://" +
                           server->user + "@" + server->host + ":" + std::to_string(server->port) +
                           "/" + server->database + "\"\npassword_file = \"" +
                           (dir_ / "secrets" / "my").string() + "\"\n");
  const auto r = askdb({"sql", "SELECT CURRENT_USER() AS who"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(server->user + "@"));
}

// A named database's notes reach the SQL-generation request on the wire, and the model comes
// from a profile of the file.
TEST_F(NamedDatabases, NotesOfANamedDatabaseReachTheModel) {
  write(config_path(),
        "default_database = \"shop\"\ndefault_model = \"scripted\"\n"
        "[databases.shop]\nuri = \"sqlite:///" +
            db_path_.string() + "\"\nnotes = \"shop-notes.toml\"\n" + model_profile());
  write(dir_ / "xdg" / "askdb" / "shop-notes.toml", R"([tables.orders]
description = "One row per checkout."
[tables.orders.columns]
shipping_cost = "Euros, paid by the customer."

[[glossary]]
term = "big spender"
meaning = "a customer whose orders add up to more than 500"
tables = ["customers", "orders"]

[[examples]]
question = "How many customers live in Canada?"
sql = "SELECT COUNT(*) FROM customers WHERE country = 'Canada'"
)");
  ScriptedModel::Script script;
  script.sql = {"SELECT COUNT(*) FROM customers"};
  script.code = {"print('12 customers')"};
  model_.set_default(script);
  const auto r = askdb({"ask", "How many big spenders live in Germany?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string prompt;
  for (const auto& req : server_.requests())
    if (req.schema_name() == "SQLQueryInput") prompt = req.messages()[1]["content"];
  EXPECT_THAT(prompt, HasSubstr("-- One row per checkout.\nCREATE TABLE orders"));
  EXPECT_THAT(prompt,
              HasSubstr("shipping_cost NUMERIC(8, 2) NOT NULL, -- Euros, paid by the customer."));
  EXPECT_THAT(
      prompt,
      HasSubstr("-- Term \"big spender\": a customer whose orders add up to more than 500"));
  EXPECT_THAT(prompt, HasSubstr("-- Example question: How many customers live in Canada?"));

  // askdb config show: the settings in force, the key masked.
  const auto shown = askdb({"config", "show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("[databases.shop]  (default_database)"));
  EXPECT_THAT(shown.out, HasSubstr("model profile in force: scripted (from default_model)"));
  EXPECT_THAT(shown.out, HasSubstr("OPENAI_API_KEY = ****  (profile scripted)"));
  EXPECT_THAT(shown.out, Not(HasSubstr("sk-not-shown")));
}

TEST_F(NamedDatabases, NotesInitWritesASkeletonAndNotesCheckNamesEachProblemWithItsLine) {
  write(config_path(), "[databases.shop]\nuri = \"sqlite:///" + db_path_.string() +
                           "\"\nnotes = \"" + (dir_ / "shop-notes.toml").string() + "\"\n");
  // A configured notes file that is not there yet: asking says how to make one.
  const auto missing = askdb({"tables", "--db", "shop"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.err, HasSubstr("askdb notes init --db shop"));

  const auto init = askdb({"notes", "init", "--db", "shop"});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string skeleton = test_support::read_file(dir_ / "shop-notes.toml");
  EXPECT_THAT(skeleton, HasSubstr("[tables.orders]\ndescription = \"\"\n[tables.orders.columns]\n"
                                  "order_id = \"\"\ncustomer_id = \"\"\n"));
  EXPECT_EQ(askdb({"notes", "check", "--db", "shop"}).exit_code, 0);
  // Written once: a second init keeps what is there.
  const auto again = askdb({"notes", "init", "--db", "shop"});
  EXPECT_EQ(again.exit_code, 2);
  EXPECT_THAT(again.err, HasSubstr("exists already"));
  EXPECT_EQ(askdb({"tables", "--db", "shop"}).exit_code, 0);

  write(dir_ / "bad-notes.toml", R"([tables.orders.columns]
shiping_cost = "A typo."

[[examples]]
question = "Orders by region"
sql = "SELECT region, COUNT(*) FROM orders GROUP BY region"
)");
  const auto check = askdb({"notes", "check", "--db", "shop", "--notes", "bad-notes.toml"});
  EXPECT_EQ(check.exit_code, 2);
  EXPECT_THAT(check.out,
              HasSubstr("bad-notes.toml:2: unknown column 'shiping_cost' of table orders"));
  EXPECT_THAT(check.out, HasSubstr("bad-notes.toml:4: the SQL of the example 'Orders by region' "
                                   "fails: no such column: region"));
  EXPECT_THAT(check.err, HasSubstr("2 problems"));
}

TEST_F(NamedDatabases, MalformedFilesAreNamedWithTheirLine) {
  write(config_path(), "default_database = \"shop\"\n\n[databases.shop]\nuri = \"sqlite:///" +
                           db_path_.string() + "\"\npasword_env = \"X\"\n");
  const auto config_error = askdb({"tables"});
  EXPECT_EQ(config_error.exit_code, 2);
  EXPECT_THAT(config_error.err, HasSubstr(config_path().string() +
                                          ":5: unknown key 'pasword_env' in [databases.shop]"));
  // Even with a URI: the file is wrong, and the user should hear of it.
  EXPECT_EQ(askdb({"tables", "--db", "sqlite:///" + db_path_.string()}).exit_code, 2);

  fs::remove(config_path());
  write(dir_ / "notes.toml", "[[glossary]]\nterm = \"x\"\n");
  const auto notes_error = askdb({"tables", "--db", "sqlite:///" + db_path_.string()},
                                 {{"ASKDB_NOTES", (dir_ / "notes.toml").string()}});
  EXPECT_EQ(notes_error.exit_code, 2);
  EXPECT_THAT(notes_error.err,
              HasSubstr((dir_ / "notes.toml").string() + ":1: glossary term 'x' has no 'meaning'"));
  // A name that is neither configured nor a file.
  write(config_path(), "[databases.shop]\nuri = \"sqlite:///" + db_path_.string() + "\"\n");
  const auto unknown = askdb({"tables", "--db", "shopp"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_THAT(unknown.err, HasSubstr("no database named 'shopp' (from --db) in " +
                                     config_path().string() + " (its databases: shop)"));
}

}  // namespace
