/*
 * Builds the fields object of a chat client's settings, from environment variables or from a given
 * JSON object. The environment constructor picks the provider, azure when unset. It requires each
 * variable that provider needs and throws a SettingsError naming any that is missing. It then
 * reads the optional retry, timeout and schema-in-prompt variables shared by both providers. A
 * variable set to an empty string counts as unset throughout. The object constructors only check
 * that the fields form a JSON object.
 */
#include "chat_model/settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "chat_model/errors.hpp"

namespace chat_model {

namespace {

// An unset variable and an empty one both give an empty string.
std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// Empty counts as missing, so a variable set to '' also fails with a message naming it.
std::string require(const std::string& class_name, const std::string& name,
                    const std::string& what) {
  std::string value = env(name);
  if (value.empty()) {
    throw SettingsError(class_name + ": " + what +
                        " is not configured: set the environment variable " + name);
  }
  return value;
}

double parse_seconds(const std::string& class_name, const std::string& name,
                     const std::string& text) {
  // errno is cleared so only this call's range error counts; end must reach the terminator so '5s'
  // fails, and !(value > 0) rejects zero, negatives and NaN.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(value > 0)) {
    throw SettingsError(class_name + ": the environment variable " + name +
                        " must be a positive number of seconds, not '" + text + "'");
  }
  return value;
}

void read_common(const std::string& class_name, Value& fields) {
  if (std::string text = env("ASKDB_CHAT_MAX_RETRIES"); !text.empty()) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Accepted range is 0 to 100: '3' gives 3, while '-1', '101' and '3.5' throw, the last because
    // parsing stops at the '.'.
    if (errno != 0 || end == text.c_str() || *end != '\0' || value < 0 || value > 100) {
      throw SettingsError(class_name +
                          ": the environment variable ASKDB_CHAT_MAX_RETRIES must be a whole "
                          "number from 0 to 100, not '" +
                          text + "'");
    }
    fields["max_retries"] = value;
  }
  if (std::string text = env("ASKDB_CHAT_TIMEOUT_SECONDS"); !text.empty()) {
    fields["timeout"] = parse_seconds(class_name, "ASKDB_CHAT_TIMEOUT_SECONDS", text);
  }
  if (std::string text = env("ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS"); !text.empty()) {
    fields["connect_timeout"] =
        parse_seconds(class_name, "ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS", text);
  }
  if (std::string text = env("ASKDB_CHAT_SCHEMA_IN_PROMPT"); !text.empty()) {
    // Only these exact lower-case spellings are accepted; 'True' or 'YES' throw.
    if (text == "1" || text == "true" || text == "yes" || text == "on") {
      fields["schema_in_prompt"] = true;
    } else if (text == "0" || text == "false" || text == "no" || text == "off") {
      fields["schema_in_prompt"] = false;
    } else {
      throw SettingsError(class_name +
                          ": the environment variable ASKDB_CHAT_SCHEMA_IN_PROMPT must be 1 or 0 "
                          "(true or false), not '" +
                          text + "'");
    }
  }
}

}  // namespace

ChatModelSettings::ChatModelSettings(const char* class_name, const char* model_key)
    : fields_(Value::object()) {
  const std::string cls = class_name;
  const std::string key = model_key;
  std::string provider = env("ASKDB_CHAT_PROVIDER");
  if (provider.empty()) provider = "azure";
  if (provider == "azure") {
    fields_["provider"] = "azure";
    fields_["azure_endpoint"] = require(cls, "AZURE_OPENAI_ENDPOINT", "the Azure OpenAI endpoint");
    fields_["api_key"] = require(cls, "AZURE_OPENAI_API_KEY", "the Azure OpenAI API key");
    std::string version = env("OPENAI_API_VERSION");
    // An unset API version falls back to the built-in default.
    fields_["api_version"] = version.empty() ? std::string(kDefaultAzureApiVersion) : version;
    // The variable name is built from model_key, so each model key reads its own deployment; key
    // CHAT4 reads AZURE_OPENAI_CHAT4_DEPLOYMENT.
    fields_["azure_deployment"] =
        require(cls, "AZURE_OPENAI_" + key + "_DEPLOYMENT", "the Azure OpenAI deployment");
  } else if (provider == "openai_compatible") {
    fields_["provider"] = "openai_compatible";
    fields_["base_url"] = require(cls, "OPENAI_BASE_URL", "the chat-completions base URL");
    // The compatible route's API key is optional: when unset it is stored as an empty string, not
    // refused.
    fields_["api_key"] = env("OPENAI_API_KEY");
    fields_["model"] = require(cls, "ASKDB_" + key + "_MODEL", "the model name");
  } else {
    throw SettingsError(cls + ": the environment variable ASKDB_CHAT_PROVIDER must be 'azure' or " +
                        "'openai_compatible', not '" + provider + "'");
  }
  // Read after the provider fields; each of max_retries, timeout, connect_timeout and
  // schema_in_prompt is added only when its variable is set.
  read_common(cls, fields_);
}

ChatModelSettings::ChatModelSettings(const char* class_name, Value fields)
    : fields_(std::move(fields)) {
  // Only the type is checked here.
  if (!fields_.is_object()) {
    throw std::invalid_argument(std::string(class_name) +
                                ": the settings fields must be an object, not " +
                                fields_.type_name());
  }
}

ChatModelSettings::ChatModelSettings(Value fields)
    : ChatModelSettings("ChatModelSettings", std::move(fields)) {}

}  // namespace chat_model
