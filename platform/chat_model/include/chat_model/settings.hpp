#pragma once

#include <nlohmann/json.hpp>

#include "chat_model/export.hpp"
#include "state_graph/value.hpp"

namespace chat_model {

using state_graph::Value;

// The API version used for Azure deployments when OPENAI_API_VERSION is not set: the first
// generally available version that accepts `response_format` of type "json_schema".
inline constexpr const char* kDefaultAzureApiVersion = "2024-10-21";

// Model settings: a field map (`fields()`) that a client is built from, every entry handed to
// AzureChatOpenAI as a named parameter, read from the environment or given as it is. An
// application names its model roles by deriving a class per role with its own key (the
// answer graph's two roles live in answer_graph/model_settings.hpp).
//
// Environment variables (an empty value counts as unset):
//
//   ASKDB_CHAT_PROVIDER                  "azure" (default) or "openai_compatible".
//
//   Provider "azure" (Azure OpenAI deployments; POST
//   {endpoint}/openai/deployments/{deployment}/chat/completions?api-version={version}, header
//   `api-key`):
//   AZURE_OPENAI_ENDPOINT                required, e.g. https://my-resource.openai.azure.com
//   AZURE_OPENAI_API_KEY                 required
//   OPENAI_API_VERSION                   optional, default 2024-10-21
//   AZURE_OPENAI_{KEY}_DEPLOYMENT        required: the deployment name of the role with that key
//
//   Provider "openai_compatible" (any server speaking the chat-completions protocol, e.g.
//   Ollama, vLLM or llama.cpp's server; POST {base_url}/chat/completions, header
//   `Authorization: Bearer {key}` when a key is set):
//   OPENAI_BASE_URL                      required, e.g. http://127.0.0.1:11434/v1
//   OPENAI_API_KEY                       optional (local servers usually need none)
//   ASKDB_{KEY}_MODEL                    required: the model name of the role with that key
//
//   Either provider, optional (entered in the field map only when set):
//   ASKDB_CHAT_MAX_RETRIES               retries of transient failures, default 2
//   ASKDB_CHAT_TIMEOUT_SECONDS           whole-request timeout, default 120
//   ASKDB_CHAT_CONNECT_TIMEOUT_SECONDS   connection set-up timeout, default 10
//   ASKDB_CHAT_SCHEMA_IN_PROMPT          "1"/"true": also append the JSON Schema of a structured
//                                        call to the last message, for servers that ignore
//                                        `response_format` (default off)
//
// Field map keys: provider, azure_endpoint, api_key, api_version, azure_deployment (azure);
// provider, base_url, api_key, model (openai_compatible); max_retries, timeout,
// connect_timeout, schema_in_prompt when their variables are set.
//
// Immutable once built; safe to share between threads.
class CHAT_MODEL_EXPORT ChatModelSettings {
 public:
  virtual ~ChatModelSettings() = default;

  // Takes the field map as given (no environment is read), for settings that no named role
  // stands for. Throws std::invalid_argument when `fields` is not an object.
  explicit ChatModelSettings(Value fields);

  // Every setting as a named parameter for AzureChatOpenAI, in a fixed order.
  const Value& fields() const noexcept { return fields_; }

 protected:
  // Reads the environment; `model_key` (e.g. "CHAT4") selects the per-role variables and
  // `class_name` is named in errors. Throws SettingsError naming the variable to set.
  ChatModelSettings(const char* class_name, const char* model_key);
  // Takes the field map as given, `class_name` named in errors. Throws std::invalid_argument
  // when `fields` is not an object.
  ChatModelSettings(const char* class_name, Value fields);

 private:
  Value fields_;
};

}  // namespace chat_model
