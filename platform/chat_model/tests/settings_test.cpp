/*
 * Tests chat_model settings through two roles that differ only in their per-role key (CHAT35 or
 * CHAT4). Each role reads its fields from environment variables when it is constructed: the azure
 * provider when ASKDB_CHAT_PROVIDER is unset, openai_compatible when it says so. ModelEnvironment
 * clears every such variable first, so each test starts from nothing. Missing or malformed values
 * throw SettingsError, whose message starts with the role's name and names the variable to set.
 */
#include "chat_model/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "chat_model/errors.hpp"
#include "model_environment.hpp"

namespace chat_model {
namespace {

using ::testing::HasSubstr;

// Sets both deployments, so either role can be built; error cases then remove or blank one of
// them.
void set_azure(ModelEnvironment& env) {
  env.set("AZURE_OPENAI_ENDPOINT", "https://example.openai.azure.com");
  env.set("AZURE_OPENAI_API_KEY", "key-1");
  env.set("AZURE_OPENAI_CHAT35_DEPLOYMENT", "gpt-35");
  env.set("AZURE_OPENAI_CHAT4_DEPLOYMENT", "gpt-4o");
}

TEST(SettingsTest, AzureFieldsComeFromTheEnvironmentWithTheDefaultApiVersion) {
  ModelEnvironment env;
  set_azure(env);
  // No provider is set, so azure is chosen. api_version falls back to a default, only this role's
  // deployment appears, and the optional fields are left out.
  EXPECT_EQ(SmallRole().fields().dump(), Value::parse(R"({"provider": "azure", "azure_endpoint":
              "https://example.openai.azure.com", "api_key": "key-1", "api_version": "2024-10-21",
              "azure_deployment": "gpt-35"})")
                                             .dump());
  // These are set after SmallRole was read; LargeRole sees them because it reads the environment
  // when it is constructed.
  env.set("OPENAI_API_VERSION", "2025-01-01-preview");
  env.set("ASKDB_CHAT_MAX_RETRIES", "5");
  // The text is read as a number, keeping its fraction; the next line's text becomes a boolean.
  env.set("ASKDB_CHAT_TIMEOUT_SECONDS", "30.5");
  env.set("ASKDB_CHAT_SCHEMA_IN_PROMPT", "true");
  const Value fields = LargeRole().fields();
  EXPECT_EQ(fields["azure_deployment"], "gpt-4o");
  EXPECT_EQ(fields["api_version"], "2025-01-01-preview");
  EXPECT_EQ(fields["max_retries"], 5);
  EXPECT_EQ(fields["timeout"], 30.5);
  EXPECT_EQ(fields["schema_in_prompt"], true);
  // An unset optional timeout is left out rather than given a default.
  EXPECT_FALSE(fields.contains("connect_timeout"));
}

TEST(SettingsTest, CompatibleFieldsComeFromTheEnvironment) {
  ModelEnvironment env;
  env.set("ASKDB_CHAT_PROVIDER", "openai_compatible");
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:11434/v1");
  env.set("ASKDB_CHAT35_MODEL", "llama3.1");
  // With no OPENAI_API_KEY, api_key is an empty text. The azure provider instead rejects an empty
  // key, as the "empty key" case shows.
  EXPECT_EQ(SmallRole().fields().dump(),
            Value::parse(R"({"provider": "openai_compatible", "base_url":
              "http://127.0.0.1:11434/v1", "api_key": "", "model": "llama3.1"})")
                .dump());
}

TEST(SettingsTest, AMissingOrMalformedSettingNamesTheVariableToSet) {
  struct Case {
    const char* description;
    std::function<void(ModelEnvironment&)> arrange;
    bool large;
    // Text that the error message must contain, not the whole message.
    const char* variable;
  };
  const Case cases[] = {
      {"no endpoint",
       [](ModelEnvironment& e) {
         set_azure(e);
         e.unset("AZURE_OPENAI_ENDPOINT");
       },
       false, "set the environment variable AZURE_OPENAI_ENDPOINT"},
      {"empty key",
       [](ModelEnvironment& e) {
         set_azure(e);
         // An empty value is rejected just as a missing one is.
         e.set("AZURE_OPENAI_API_KEY", "");
       },
       false, "set the environment variable AZURE_OPENAI_API_KEY"},
      {"no 3.5 deployment",
       [](ModelEnvironment& e) {
         set_azure(e);
         e.unset("AZURE_OPENAI_CHAT35_DEPLOYMENT");
       },
       false, "set the environment variable AZURE_OPENAI_CHAT35_DEPLOYMENT"},
      {"no 4 deployment",
       [](ModelEnvironment& e) {
         set_azure(e);
         e.unset("AZURE_OPENAI_CHAT4_DEPLOYMENT");
       },
       true, "set the environment variable AZURE_OPENAI_CHAT4_DEPLOYMENT"},
      {"no base url",
       [](ModelEnvironment& e) { e.set("ASKDB_CHAT_PROVIDER", "openai_compatible"); }, false,
       "set the environment variable OPENAI_BASE_URL"},
      {"no model",
       [](ModelEnvironment& e) {
         e.set("ASKDB_CHAT_PROVIDER", "openai_compatible");
         e.set("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
         // Only the small role's model is set, so LargeRole fails and names the variable built
         // from its own key.
         e.set("ASKDB_CHAT35_MODEL", "m");
       },
       true, "set the environment variable ASKDB_CHAT4_MODEL"},
      {"unknown provider", [](ModelEnvironment& e) { e.set("ASKDB_CHAT_PROVIDER", "acme"); }, false,
       "ASKDB_CHAT_PROVIDER must be 'azure' or 'openai_compatible', not 'acme'"},
      {"bad retries",
       [](ModelEnvironment& e) {
         set_azure(e);
         e.set("ASKDB_CHAT_MAX_RETRIES", "two");
       },
       false, "ASKDB_CHAT_MAX_RETRIES must be a whole number"},
      {"bad timeout",
       [](ModelEnvironment& e) {
         set_azure(e);
         // Parsing succeeds but the value is not positive, which gives a different message from
         // the retries case.
         e.set("ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS", "-1");
       },
       false, "ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS must be a positive number of seconds"},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case clears what the previous case set.
    ModelEnvironment env;
    c.arrange(env);
    try {
      if (c.large) {
        // Construction alone must throw; the object is never used.
        LargeRole settings;
      } else {
        SmallRole settings;
      }
      // Reached only when the constructor did not throw.
      ADD_FAILURE() << c.description << ": no error";
    } catch (const SettingsError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.variable)) << c.description;
      // Checks that the message is prefixed with the failing role's name and a colon.
      EXPECT_THAT(error.what(), HasSubstr(c.large ? "LargeRole: " : "SmallRole: "));
    }
  }
}

}  // namespace
}  // namespace chat_model
