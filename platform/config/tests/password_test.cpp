// Each password source of a named database, and URIs shown without their password.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "config/config.hpp"
#include "test_support/environment.hpp"
#include "test_support/files.hpp"

namespace config {
namespace {

using ::testing::HasSubstr;

DatabaseEntry entry(const std::string& uri) {
  DatabaseEntry e;
  e.name = "shop";
  e.uri = uri;
  return e;
}

std::string error_of(const DatabaseEntry& e) {
  try {
    uri_with_password(e);
  } catch (const ConfigError& error) {
    return error.what();
  }
  return "no error";
}

TEST(PasswordTest, FromAnEnvironmentVariable) {
  test_support::ScopedEnvironment environment;
  DatabaseEntry e = entry("postgresql://ann@db:5432/shop?sslmode=require");
  e.password_env = "ASKDB_TEST_SHOP_PASSWORD";
  environment.set("ASKDB_TEST_SHOP_PASSWORD", "p@ss:w/rd %");
  // Put in percent-encoded, so that the URI still parses.
  EXPECT_EQ(uri_with_password(e),
            "postgresql://ann:p%40ss%3Aw%2Frd%20%25@db:5432/shop?sslmode=require");
  environment.unset("ASKDB_TEST_SHOP_PASSWORD");
  EXPECT_EQ(error_of(e),
            "database 'shop': password_env names ASKDB_TEST_SHOP_PASSWORD, which is not set; set "
            "it to the password (export ASKDB_TEST_SHOP_PASSWORD=...)");
  environment.set("ASKDB_TEST_SHOP_PASSWORD", "");
  EXPECT_THAT(error_of(e), HasSubstr("which is empty"));
}

TEST(PasswordTest, FromAnOwnerOnlyFile) {
  test_support::TempDir dir;
  DatabaseEntry e = entry("mysql://report@127.0.0.1/sales");
  e.password_file = dir.str() + "/pw";
  EXPECT_THAT(error_of(e),
              HasSubstr("password_file " + e.password_file + " cannot be read (No such file"));
  std::ofstream(e.password_file) << "s3cret\nsecond line ignored\n";
  ::chmod(e.password_file.c_str(), 0600);
  EXPECT_EQ(uri_with_password(e), "mysql://report:s3cret@127.0.0.1/sales");
  for (const mode_t mode : {0640, 0604, 0660}) {
    ::chmod(e.password_file.c_str(), mode);
    EXPECT_THAT(error_of(e), HasSubstr("can be read or changed by others (mode 06"));
    EXPECT_THAT(error_of(e), HasSubstr("chmod 600 " + e.password_file));
  }
  ::chmod(e.password_file.c_str(), 0400);
  EXPECT_EQ(uri_with_password(e), "mysql://report:s3cret@127.0.0.1/sales");
  std::ofstream(e.password_file, std::ios::trunc) << "\n";
  EXPECT_THAT(error_of(e), HasSubstr("holds no password on its first line"));
  e.password_file = dir.str();
  EXPECT_THAT(error_of(e), HasSubstr("is not a regular file"));
}

TEST(PasswordTest, FromACommand) {
  DatabaseEntry e = entry("postgresql://db.example.com/shop");
  e.password_command = "printf 'from-command\\nmore'";
  // No user in the URI: the password goes in with an empty user.
  EXPECT_EQ(uri_with_password(e), "postgresql://:from-command@db.example.com/shop");
  e.password_command = "echo nope >&2; exit 3";
  EXPECT_EQ(error_of(e),
            "database 'shop': password_command 'echo nope >&2; exit 3' failed (exit status 3); "
            "run it yourself to see why");
  e.password_command = "true";
  EXPECT_THAT(error_of(e), HasSubstr("printed no password"));
}

TEST(PasswordTest, WithoutASourceTheUriIsUsedAsItIs) {
  EXPECT_EQ(uri_with_password(entry("postgresql://ann@db/shop")), "postgresql://ann@db/shop");
}

TEST(PasswordTest, PasswordsAreMaskedForShowing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://ann:secret@db:5432/shop", "postgresql://ann:****@db:5432/shop"},
      {"mysql://ann:p%40ss@db/s?x=1", "mysql://ann:****@db/s?x=1"},
      {"postgresql://ann@db:5432/shop", "postgresql://ann@db:5432/shop"},
      {"postgresql://db:5432/shop", "postgresql://db:5432/shop"},
      {"sqlite:////data/a@b.db", "sqlite:////data/a@b.db"},
      {"postgresql://ann:secret@db/shop?note=a@b", "postgresql://ann:****@db/shop?note=a@b"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(masked_uri(uri), shown) << uri;
}

}  // namespace
}  // namespace config
