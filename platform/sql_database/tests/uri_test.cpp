#include "uri.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sql_database/custom_sql_database.hpp"

namespace sql_database {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Uri, AcceptedForms) {
  struct Case {
    std::string uri, dialect, path, user, password, host;
    int port;
    std::string database;
  };
  const Case cases[] = {
      {"sqlite:///shop.db", "sqlite", "shop.db", "", "", "", 0, ""},
      {"sqlite:///data/shop.db", "sqlite", "data/shop.db", "", "", "", 0, ""},
      {"sqlite:////var/db/shop.db", "sqlite", "/var/db/shop.db", "", "", "", 0, ""},
      {"SQLite:///my%20shop.db", "sqlite", "my shop.db", "", "", "", 0, ""},
      {"postgresql://ann:secret@db.example.com:6543/shop", "postgresql", "", "ann", "secret",
       "db.example.com", 6543, "shop"},
      {"postgres://ann@localhost/shop", "postgresql", "", "ann", "", "localhost", 0, "shop"},
      {"postgresql+psycopg2://u:p%40ss%3Aw0rd%2F@[::1]:5433/my%2Ddb", "postgresql", "", "u",
       "p@ss:w0rd/", "::1", 5433, "my-db"},
      {"mysql://root:pw@127.0.0.1:3307/shop", "mysql", "", "root", "pw", "127.0.0.1", 3307, "shop"},
      {"mariadb://u:p@host/shop", "mysql", "", "u", "p", "host", 0, "shop"},
      {"mysql+pymysql://u:@host:3306/shop", "mysql", "", "u", "", "host", 3306, "shop"},
      {"mysql://u:p@/shop", "mysql", "", "u", "p", "localhost", 0, "shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const ParsedUri p = parse_uri(c.uri);
    EXPECT_EQ(p.dialect, c.dialect);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.user, c.user);
    EXPECT_EQ(p.password, c.password);
    if (c.dialect != "sqlite") {
      EXPECT_EQ(p.host, c.host);
    }
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(p.database, c.database);
  }
  const ParsedUri with_params =
      parse_uri("postgresql://u:p@h/db?sslmode=require&application_name=x");
  ASSERT_EQ(with_params.parameters.size(), 2u);
  EXPECT_EQ(with_params.parameters[0].first, "sslmode");
  EXPECT_EQ(with_params.parameters[0].second, "require");
}

TEST(Uri, BadFormsNameTheAcceptedOnesAndHideThePassword) {
  const std::string bad[] = {
      "",
      "shop.db",
      "sqlite://shop.db",
      "sqlite:///",
      "sqlite:///:memory:",
      "sqlite:///shop.db?mode=rw",
      "oracle://u:p@h/db",
      "mssql://u:topsecret@h/db",
      "postgresql://u:topsecret@h",
      "postgresql://u:topsecret@h/",
      "postgresql://u:topsecret@h:99999/db",
      "postgresql://u:topsecret@h:port/db",
      "mysql://u:top%zzsecret@h/db",
      "mysql://u:topsecret@[::1/db",
  };
  for (const auto& uri : bad) {
    SCOPED_TRACE(uri);
    try {
      CustomSQLDatabase::from_uri(uri);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("accepted forms: sqlite:///relative/path.db, "
                                      "sqlite:////absolute/path.db, "
                                      "postgresql://user:password@host:port/database, "
                                      "mysql://user:password@host:port/database"));
      EXPECT_THAT(e.what(), Not(HasSubstr("topsecret")));
    }
  }
}

// The client libraries take C strings: a NUL would silently cut a password or name short, so
// that "askdb%00zz" logged in with the password "askdb".
TEST(Uri, NulCharactersAreRefused) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"mysql://askdb:askdb%00zz@127.0.0.1:3306/shop", "%00 (a NUL character) in the password"},
      {"postgresql://askdb:askdb%00zz@127.0.0.1/shop", "%00 (a NUL character) in the password"},
      {"postgresql://ann%00x:pw@127.0.0.1/shop", "in the user name"},
      {"mysql://u:p@127.0.0.1/shop%00other", "in the database name"},
      {"postgresql://u:p@h/db?sslmode=require%00", "in the query"},
      {"sqlite:///shop.db%00.txt", "in the path"},
      {"mysql://askdb:askdb\0zz@127.0.0.1:3306/shop"s, "the URI holds a NUL character"},
      {"sqlite:///shop.db\0.txt"s, "the URI holds a NUL character"},
  };
  for (const auto& [uri, message] : cases) {
    SCOPED_TRACE(uri);
    try {
      CustomSQLDatabase::from_uri(uri);
      FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(message));
      EXPECT_THAT(e.what(), Not(HasSubstr("zz")));  // the password is not shown
      EXPECT_EQ(std::string(e.what()).find('\0'), std::string::npos);
    }
  }
  // Other escapes still decode.
  EXPECT_EQ(parse_uri("mysql://u:a%01b@h/db").password,
            "a\x01"
            "b");
}

TEST(Uri, UnreachableServersAreDatabaseErrors) {
  // Port 1 on loopback: nothing listens there.
  DatabaseOptions options;
  options.connect_timeout = std::chrono::seconds(2);
  EXPECT_THROW(CustomSQLDatabase::from_uri("postgresql://u:p@127.0.0.1:1/db", options),
               DatabaseError);
  EXPECT_THROW(CustomSQLDatabase::from_uri("mysql://u:p@127.0.0.1:1/db", options), DatabaseError);
  EXPECT_THROW(CustomSQLDatabase::from_uri("mysql://u:p@127.0.0.1:1/db?charset=x", options),
               std::invalid_argument);
}

}  // namespace
}  // namespace sql_database
