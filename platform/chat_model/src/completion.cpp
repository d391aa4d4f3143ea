/*
 * Builds the chat-completions request body and reads the service's answer in two steps.
 * read_completion_body checks the JSON envelope and takes the model name and token usage.
 * read_first_choice is then given the same CompletionBody; it reads the first choice's finish
 * reason and text, or throws a ModelError saying why the answer cannot be used. The order matters
 * because the truncation message quotes the completion token count that the first step stored.
 * read_service_error pulls code, param and message from a failed call's body, and bounded caps any
 * body quoted in an error message.
 */
#include "completion.hpp"

#include <stdexcept>

namespace chat_model::detail {
namespace {

// Cap, in bytes, on the part of a body quoted in an error message: 16 * 1024 = 16384.
constexpr std::size_t kMaxBodyInMessage = 16 * 1024;

// Maps the accepted role aliases onto the service's roles: 'human' becomes 'user', 'ai' becomes
// 'assistant', and the four wire roles pass unchanged. Any other role, the empty one included,
// throws std::invalid_argument, and request_body lets that escape before a body exists.
std::string normalise_role(const std::string& role) {
  if (role == "system" || role == "user" || role == "assistant" || role == "developer") {
    return role;
  }
  if (role == "human") return "user";
  if (role == "ai") return "assistant";
  throw std::invalid_argument("chat message role must be system, user or assistant, not '" + role +
                              "'");
}

// Status 200 is used because these are bodies of answered calls; the body goes through bounded so
// a huge answer cannot swell the message.
ModelError invalid_response(const std::string& what, const std::string& body,
                            const std::string& url) {
  return ModelError(ModelErrorKind::invalid_response,
                    "chat model service answered " + url + " with " + what + ": " + bounded(body),
                    200);
}

// Gives 0 when the key is absent or its value is not held as a JSON integer, so a missing usage
// field never throws.
std::int64_t count(const Value& object, const char* key) {
  return object.contains(key) && object[key].is_number_integer() ? object[key].get<std::int64_t>()
                                                                 : 0;
}

}  // namespace

std::string bounded(const std::string& body) {
  // Example: a 20000-byte body keeps its first 16384 bytes followed by '... (20000 bytes in all)'.
  if (body.size() <= kMaxBodyInMessage) return body;
  return body.substr(0, kMaxBodyInMessage) + "... (" + std::to_string(body.size()) +
         " bytes in all)";
}

std::string schema_instruction(const OutputSchema& schema) {
  // The leading blank line sets the instruction apart as its own paragraph after the message text
  // it is appended to.
  return "\n\nAnswer with one JSON object and nothing else. It must match this JSON Schema:\n" +
         schema.json_schema().dump();
}

std::string request_body(const ClientOptions& options, const std::vector<ChatMessage>& messages,
                         const OutputSchema* schema, bool completion_tokens_name,
                         bool schema_in_prompt) {
  Value body = Value::object();
  // Only the compatible provider names the model in the body; for any other provider there is no
  // 'model' key.
  if (options.provider == Provider::openai_compatible) body["model"] = options.model;
  Value list = Value::array();
  for (const auto& message : messages) {
    list.push_back(Value{{"role", normalise_role(message.role)}, {"content", message.content}});
  }
  // The schema goes only onto the last message, and response_format is still set below, so the
  // service receives the schema both ways.
  if (schema != nullptr && schema_in_prompt) {
    list.back()["content"].get_ref<std::string&>() += schema_instruction(*schema);
  }
  body["messages"] = std::move(list);
  // The caller picks the limit's name, so a service that rejects max_tokens can be asked again
  // with max_completion_tokens.
  body[completion_tokens_name ? "max_completion_tokens" : "max_tokens"] = options.max_tokens;
  body["temperature"] = options.temperature;
  // model_kwargs are copied after the fixed fields, so a key such as top_p lands at the top level
  // and a key named like an earlier one replaces it; response_format is set afterwards and wins
  // whenever a schema is given.
  for (const auto& [name, value] : options.model_kwargs.items()) body[name] = value;
  if (schema != nullptr) body["response_format"] = schema->response_format();
  return body.dump();
}

CompletionBody read_completion_body(const std::string& body, const std::string& url) {
  CompletionBody parsed;
  // Parsing without exceptions yields a discarded value for text that is not JSON, which the next
  // check turns into invalid_response.
  parsed.answer = Value::parse(body, nullptr, false);
  const Value& answer = parsed.answer;
  if (answer.is_discarded() || !answer.is_object()) {
    throw invalid_response("a body that is not JSON", body, url);
  }
  // An empty choices list is refused here so read_first_choice can take [0] without checking
  // again.
  if (!answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty()) {
    throw invalid_response("no choices", body, url);
  }
  ChatCompletion& completion = parsed.completion;
  if (answer.contains("model") && answer["model"].is_string()) completion.model = answer["model"];
  if (answer.contains("usage") && answer["usage"].is_object()) {
    const Value& usage = answer["usage"];
    completion.usage.prompt_tokens = count(usage, "prompt_tokens");
    completion.usage.completion_tokens = count(usage, "completion_tokens");
    if (usage.contains("prompt_tokens_details") && usage["prompt_tokens_details"].is_object()) {
      completion.usage.cached_tokens = count(usage["prompt_tokens_details"], "cached_tokens");
    }
  }
  // Each read completion counts as one call, so usage can be summed per client.
  completion.usage.calls = 1;
  return parsed;
}

void read_first_choice(CompletionBody& parsed, const std::string& body, const std::string& url,
                       int max_tokens) {
  ChatCompletion& completion = parsed.completion;
  const Value& choice = parsed.answer["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
    throw invalid_response("a choice without a message", body, url);
  }
  const Value& message = choice["message"];
  // finish_reason is stored before the checks below because the content_filter and length cases
  // are decided on it.
  if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
    completion.finish_reason = choice["finish_reason"];
  }
  // A non-empty refusal wins over every finish reason and over any content; an empty refusal
  // string is ignored.
  if (message.contains("refusal") && message["refusal"].is_string() &&
      !message["refusal"].get_ref<const std::string&>().empty()) {
    throw ModelError(ModelErrorKind::refusal,
                     "the model refused to answer: " + message["refusal"].get<std::string>(), 200);
  }
  if (completion.finish_reason == "content_filter") {
    std::string detail;
    if (choice.contains("content_filter_results")) {
      detail = "; filter results: " + choice["content_filter_results"].dump();
    }
    throw ModelError(ModelErrorKind::content_filter,
                     "the content filter of the chat model service withheld the answer" + detail,
                     200);
  }
  // Checked before the content, so a half-written answer is never returned as text. Example: limit
  // 256 with 256 tokens used gives '(max_tokens 256, 256 completion tokens)'.
  if (completion.finish_reason == "length") {
    throw ModelError(ModelErrorKind::truncated,
                     "the answer was cut off at the token limit (max_tokens " +
                         std::to_string(max_tokens) + ", " +
                         std::to_string(completion.usage.completion_tokens) +
                         " completion tokens); raise max_tokens or ask for a shorter answer",
                     200);
  }
  if (!message.contains("content") || !message["content"].is_string()) {
    throw invalid_response("a message without text content", body, url);
  }
  completion.content = message["content"];
}

ServiceError read_service_error(const std::string& body) {
  const Value parsed = Value::parse(body, nullptr, false);
  // A body that is not JSON, not an object, or has no 'error' yields a null Value, and every field
  // then reads as an empty string instead of throwing.
  const Value error = parsed.is_object() && parsed.contains("error") ? parsed["error"] : Value();
  auto text_of = [&](const char* key) {
    return error.is_object() && error.contains(key) && error[key].is_string()
               ? error[key].get<std::string>()
               : std::string();
  };
  return ServiceError{text_of("code"), text_of("param"), text_of("message")};
}

}  // namespace chat_model::detail
