/*
 * Implements the chat client: each public object is a handle on one shared ClientCore, which holds
 * the parsed options, token totals, two learned flags and the observers. A plain call goes
 * reported_call → complete_attempts → read_completion. complete_attempts loops over HTTP posts,
 * handling retries, waits and the one-time rename of `max_tokens`. read_completion adds the
 * answer's tokens to the totals and reads its first choice. reported_call times the whole call and
 * reports it to the call observer. Structured calls read the answer leniently and fit it to the
 * schema; when that fails they ask the model once more, showing it the unusable answer and the
 * error.
 */
#include "chat_model/client.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "client_options.hpp"
#include "completion.hpp"
#include "http_post.hpp"
#include "lenient_json.hpp"
#include "logging/logging.hpp"
#include "retry_policy.hpp"
#include "text/text.hpp"

namespace chat_model {

// Maps each kind to its enumerator's name; a value outside the enumeration falls through the
// switch to "unknown".
const char* to_string(ModelErrorKind kind) noexcept {
  switch (kind) {
    case ModelErrorKind::http:
      return "http";
    case ModelErrorKind::transport:
      return "transport";
    case ModelErrorKind::timeout:
      return "timeout";
    case ModelErrorKind::invalid_response:
      return "invalid_response";
    case ModelErrorKind::refusal:
      return "refusal";
    case ModelErrorKind::truncated:
      return "truncated";
    case ModelErrorKind::content_filter:
      return "content_filter";
    case ModelErrorKind::invalid_json:
      return "invalid_json";
    case ModelErrorKind::schema_mismatch:
      return "schema_mismatch";
    case ModelErrorKind::response_too_large:
      return "response_too_large";
  }
  return "unknown";
}

// The message goes to std::runtime_error, so what() returns it unchanged; kind and HTTP status are
// kept beside it for callers to branch on.
ModelError::ModelError(ModelErrorKind kind, const std::string& message, int http_status)
    : std::runtime_error(message), kind_(kind), http_status_(http_status) {}

namespace detail {

// The state every copy of a client and its structured clients share through one shared_ptr.
// Options are const after construction and read without a lock, the totals and flags are atomics,
// and only the two observers sit behind a mutex.
class ClientCore {
 public:
  // The named parameters are parsed once here; nothing below changes them afterwards.
  explicit ClientCore(const Value& named) : options_(parse_client_options(named)) {}

  ChatCompletion complete(const std::vector<ChatMessage>& messages, const OutputSchema* schema);
  StructuredAnswer structured(const std::vector<ChatMessage>& messages, const OutputSchema& schema);
  // True from the start when the parameter asks for it, or once a structured call has been
  // answered with free text; the learned flag is never cleared.
  bool schema_in_prompt() const {
    return options_.schema_in_prompt || ignores_response_format_.load();
  }

  // Each counter is loaded on its own, so while a call is being counted the result can mix values
  // from before and after it, e.g. tokens already added but calls not yet incremented.
  TokenUsage total_usage() const {
    TokenUsage usage;
    usage.prompt_tokens = prompt_tokens_.load();
    usage.completion_tokens = completion_tokens_.load();
    usage.cached_tokens = cached_tokens_.load();
    usage.calls = calls_.load();
    return usage;
  }

  // Takes the same mutex notify() copies under, so a replacement is never seen half-assigned by a
  // concurrent call.
  void set_observer(std::function<void(const RetryEvent&)> observer) {
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(observer);
  }

  void set_call_observer(std::function<void(const CallEvent&)> observer) {
    std::lock_guard lock(observer_mutex_);
    call_observer_ = std::move(observer);
  }

  const Value& parameters() const { return options_.parameters; }
  int max_tokens() const { return options_.max_tokens; }
  const std::string& url() const { return options_.url; }

 private:
  ChatCompletion read_completion(const std::string& body, int attempts);
  ChatCompletion complete_attempts(const std::vector<ChatMessage>& messages,
                                   const OutputSchema* schema, int& attempts);
  // One call; `finish` reads its answer before the call is reported, and may add repairs to
  // the report or throw (then the call is reported as answered, and the error leaves).
  template <typename Finish>
  auto reported_call(const std::vector<ChatMessage>& messages, const OutputSchema* schema,
                     Finish finish);
  // The record in an answer's text, read leniently; sets `error` and returns nullopt when
  // there is none.
  std::optional<Value> read_record(const std::string& content, const OutputSchema& schema,
                                   std::vector<std::string>& repairs, std::string& error,
                                   ModelErrorKind& kind);
  void notify(const RetryEvent& event);
  void notify_call(const CallEvent& event);

  // Const after parsing, which is what lets concurrent calls read options without locking.
  const ClientOptions options_;

  // Set once the service has rejected `max_tokens`; later requests name the limit
  // `max_completion_tokens` straight away.
  std::atomic<bool> use_completion_tokens_name_{false};
  // Set once the service has answered a structured call with free text, as servers that ignore
  // `response_format` do; later requests carry the schema in the prompt too.
  std::atomic<bool> ignores_response_format_{false};
  // Raised in read_completion for every 2xx body that parses, whether or not the answer is usable
  // afterwards.
  std::atomic<std::int64_t> prompt_tokens_{0};
  std::atomic<std::int64_t> completion_tokens_{0};
  std::atomic<std::int64_t> cached_tokens_{0};
  std::atomic<std::int64_t> calls_{0};

  std::mutex observer_mutex_;
  std::function<void(const RetryEvent&)> observer_;
  std::function<void(const CallEvent&)> call_observer_;
};

// Copies the observer under the lock and calls it outside it, so a slow observer, or one that
// installs a new observer, never blocks or deadlocks other threads.
void ClientCore::notify(const RetryEvent& event) {
  std::function<void(const RetryEvent&)> observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = observer_;
  }
  if (observer) observer(event);
}

void ClientCore::notify_call(const CallEvent& event) {
  std::function<void(const CallEvent&)> observer;
  {
    std::lock_guard lock(observer_mutex_);
    observer = call_observer_;
  }
  if (observer) observer(event);
}

template <typename Finish>
auto ClientCore::reported_call(const std::vector<ChatMessage>& messages, const OutputSchema* schema,
                               Finish finish) {
  // Rejected before the clock starts, so an empty message list produces no CallEvent.
  if (messages.empty()) throw std::invalid_argument("a chat model call needs at least one message");
  const auto start = std::chrono::steady_clock::now();
  int attempts = 0;
  CallEvent event;
  ChatCompletion completion;
  // attempts is written through a reference, so on failure the event still carries the number of
  // HTTP requests made; usage stays zero and ok becomes false before the error is rethrown
  // unchanged.
  try {
    completion = complete_attempts(messages, schema, attempts);
  } catch (const std::exception& error) {
    event.elapsed = std::chrono::steady_clock::now() - start;
    event.attempts = attempts;
    event.ok = false;
    event.error = error.what();
    notify_call(event);
    throw;
  }
  event.elapsed = std::chrono::steady_clock::now() - start;
  event.usage = completion.usage;
  event.attempts = completion.attempts;
  // finish may add repairs or throw. Either way the event is reported with ok still true and the
  // answer's usage, because the service did answer. Repairs are logged only when finish returns.
  try {
    auto result = finish(completion, event.repairs);
    for (const auto& repair : event.repairs) logging::debug("chat model answer mended: " + repair);
    notify_call(event);
    return result;
  } catch (...) {
    notify_call(event);
    throw;
  }
}

ChatCompletion ClientCore::complete(const std::vector<ChatMessage>& messages,
                                    const OutputSchema* schema) {
  // A plain call needs no mending: the completion is moved out as it is and no repairs are added.
  return reported_call(messages, schema, [](ChatCompletion& completion, std::vector<std::string>&) {
    return std::move(completion);
  });
}

// Posts the request until it is answered, fails for good or has used up its retries (see
// retry_policy.hpp); a rejected `max_tokens` is renamed once, outside the retry count.
ChatCompletion ClientCore::complete_attempts(const std::vector<ChatMessage>& messages,
                                             const OutputSchema* schema, int& attempts) {
  // The rename flag is read once per call. tried_completion_tokens_name starts true when the flag
  // is already set, so the rename branch can fire at most once per call and never once the client
  // has switched.
  bool completion_tokens_name = use_completion_tokens_name_.load();
  bool tried_completion_tokens_name = completion_tokens_name;
  // Read once, so every attempt of this call, the renamed one included, carries the same prompt
  // form even if another thread sets the flag meanwhile.
  const bool in_prompt = schema_in_prompt();
  std::string body = request_body(options_, messages, schema, completion_tokens_name, in_prompt);
  const std::string& url = options_.url;

  // attempts counts every HTTP request, the renamed resend included; retries counts only resends
  // after a wait. With max_retries 2, a call can make up to three transient tries, plus one more
  // for the rename.
  attempts = 0;
  int retries = 0;
  while (true) {
    ++attempts;
    HttpPostRequest request;
    request.url = url;
    request.headers = options_.headers;
    request.body = body;
    request.timeout_ms = options_.timeout_ms;
    request.connect_timeout_ms = options_.connect_timeout_ms;
    request.max_body_bytes = static_cast<std::size_t>(options_.max_response_bytes);
    const HttpPostResult result = http_post(request);

    const std::string tries =
        attempts == 1 ? std::string() : " (after " + std::to_string(attempts) + " attempts)";
    // Checked before transport and status, so an oversized body is never retried, whatever status
    // came with it.
    if (result.body_too_large) {
      throw ModelError(ModelErrorKind::response_too_large,
                       "chat model service at " + url + " sent a response body larger than " +
                           std::to_string(options_.max_response_bytes) + " bytes (HTTP " +
                           std::to_string(result.status) + tries +
                           "); it was not read. Raise the client parameter max_response_bytes "
                           "if such answers are expected",
                       static_cast<int>(result.status));
    }
    RetryEvent event;
    event.attempt = attempts;
    if (!result.transport_ok) {
      // A non-transient transport error, or one after the retries are used up, is reported as
      // timeout when the post timed out and as transport otherwise.
      if (!result.transient || retries >= options_.max_retries) {
        throw ModelError(result.timed_out ? ModelErrorKind::timeout : ModelErrorKind::transport,
                         "chat model request to " + url + " failed" + tries + ": " + result.error);
      }
      event.reason = result.error;
    } else if (result.status >= 200 && result.status < 300) {
      return read_completion(result.body, attempts);
    } else {
      const ServiceError error = read_service_error(result.body);
      // The rename resends at once: no wait, no retry counted and no retry event. Storing the flag
      // makes every later call of this client use the new name from its first request.
      if (result.status == 400 && error.code == "unsupported_parameter" &&
          !tried_completion_tokens_name &&
          (error.param == "max_tokens" || error.message.find("max_tokens") != std::string::npos)) {
        tried_completion_tokens_name = true;
        use_completion_tokens_name_.store(true);
        body = request_body(options_, messages, schema, true, in_prompt);
        continue;
      }
      const std::string message = "chat model service answered HTTP " +
                                  std::to_string(result.status) + tries + " for " + url + ": " +
                                  bounded(result.body);
      // Checked before retryability, so a content-filter rejection is never retried, even with a
      // retryable status.
      if (error.code == "content_filter") {
        throw ModelError(
            ModelErrorKind::content_filter,
            "the content filter of the chat model service rejected the prompt: " + message,
            static_cast<int>(result.status));
      }
      if (!retryable_status(result.status) || retries >= options_.max_retries) {
        throw ModelError(ModelErrorKind::http, message, static_cast<int>(result.status));
      }
      event.http_status = static_cast<int>(result.status);
      event.reason = "HTTP " + std::to_string(result.status);
      // A non-negative result means the service named a usable wait; that wait replaces the
      // computed backoff.
      if (const double wait = retry_after_seconds(result); wait >= 0) {
        event.delay = std::chrono::milliseconds(std::llround(wait * 1000));
        event.from_retry_after = true;
      }
    }
    // retries is read before it is incremented, so the first wait uses backoff step 0, the base
    // delay, and each later wait grows from there.
    if (!event.from_retry_after) event.delay = backoff_delay(options_.retry_base_delay, retries);
    ++retries;
    // The observer hears of the wait before the sleep, on the thread that will sleep.
    notify(event);
    std::this_thread::sleep_for(event.delay);
  }
}

// Usage is added before read_first_choice, so the tokens count even when reading the choice then
// throws.
ChatCompletion ClientCore::read_completion(const std::string& body, int attempts) {
  CompletionBody parsed = read_completion_body(body, options_.url);
  // Tokens are spent (and billed) whatever the answer turns out to be.
  const TokenUsage& usage = parsed.completion.usage;
  prompt_tokens_ += usage.prompt_tokens;
  completion_tokens_ += usage.completion_tokens;
  cached_tokens_ += usage.cached_tokens;
  ++calls_;
  read_first_choice(parsed, body, options_.url, options_.max_tokens);
  parsed.completion.attempts = attempts;
  return std::move(parsed.completion);
}

// Lenient parse first, then fit_schema. The parser's repairs are put before the fitting repairs so
// the list follows the order the mending happened. A ModelError from fitting becomes error and
// kind instead of leaving the function.
std::optional<Value> ClientCore::read_record(const std::string& content, const OutputSchema& schema,
                                             std::vector<std::string>& repairs, std::string& error,
                                             ModelErrorKind& kind) {
  LenientJson read = read_lenient_json(content);
  if (read.value) {
    try {
      Value record = fit_schema(*read.value, schema, repairs);
      repairs.insert(repairs.begin(), read.repairs.begin(), read.repairs.end());
      return record;
    } catch (const ModelError& e) {
      error = e.what();
      kind = e.kind();
      return std::nullopt;
    }
  }
  // No JSON object at all. exchange() lets exactly one call flip the flag, so the warning and its
  // repair line appear once per client; the flip is skipped when the schema already goes into the
  // prompt.
  if (!read.found_object) {
    if (!schema_in_prompt() && !ignores_response_format_.exchange(true)) {
      logging::warn("the chat model service at " + options_.url +
                    " answered a structured call with free text, as servers that ignore "
                    "response_format do; the schema now goes into the prompt of this client's "
                    "structured calls");
      repairs.emplace_back("free text for a structured call: the schema now goes into the prompt");
    }
    // Fallback for free text: a fenced block is taken as the value of the schema's first field and
    // validated as a one-field record.
    if (auto field = fenced_field_value(content, schema)) {
      repairs.push_back("the fenced block was read as the field '" + schema.fields()[0].name + "'");
      return schema.validate(Value{{schema.fields()[0].name, std::move(*field)}});
    }
  }
  // The error repeats at most 2000 characters of the answer, with "..." marking a cut.
  std::string shown = content;
  if (shown.size() > 2000) shown = shown.substr(0, 2000) + "...";
  error = "the answer for the schema " + schema.name() + " is not JSON: " + shown;
  kind = ModelErrorKind::invalid_json;
  return std::nullopt;
}

// The first call's finish returns an empty optional instead of throwing for an unusable answer, so
// that call is reported as answered with a repair line, and the retry below can follow it.
StructuredAnswer ClientCore::structured(const std::vector<ChatMessage>& messages,
                                        const OutputSchema& schema) {
  std::string error;
  ModelErrorKind kind = ModelErrorKind::invalid_json;
  std::string first_content;
  auto first = reported_call(
      messages, &schema, [&](ChatCompletion& completion, std::vector<std::string>& repairs) {
        std::optional<StructuredAnswer> answer;
        if (auto record = read_record(completion.content, schema, repairs, error, kind)) {
          answer.emplace();
          answer->value = std::move(*record);
          answer->completion = std::move(completion);
        } else {
          first_content = completion.content;
          repairs.push_back("unusable answer, asked once more: " + error);
        }
        return answer;
      });
  if (first) return std::move(*first);
  logging::debug("structured answer for " + schema.name() + " unusable (" + error +
                 "); asking once more");
  // One more call that shows the model its answer and says what was wrong with it.
  std::vector<ChatMessage> retry = messages;
  retry.push_back({"assistant", first_content});
  std::string request = "Your answer could not be used: " + error +
                        "\nAnswer again with one JSON object and nothing else";
  // When the schema already goes into the prompt (possibly only since the first answer set the
  // flag), request_body adds it to this retry too, so the request just ends the sentence.
  if (schema_in_prompt()) {
    request += ".";
  } else {
    request += ", matching this JSON Schema:\n" + schema.json_schema().dump();
  }
  retry.push_back({"user", std::move(request)});
  return reported_call(
      retry, &schema, [&](ChatCompletion& completion, std::vector<std::string>& repairs) {
        std::string second_error;
        ModelErrorKind second_kind = ModelErrorKind::invalid_json;
        auto record = read_record(completion.content, schema, repairs, second_error, second_kind);
        // A second unusable answer throws with status 200, since the HTTP exchange itself
        // succeeded; only the reading failed.
        if (!record) throw ModelError(second_kind, second_error, 200);
        StructuredAnswer answer;
        answer.value = std::move(*record);
        answer.completion = std::move(completion);
        return answer;
      });
}

}  // namespace detail

// merge_parameters combines the settings fields with the extra parameters and throws
// std::invalid_argument for a name given in both; the core is built once and shared by every copy.
AzureChatOpenAI::AzureChatOpenAI(const Value& settings_fields, const Value& parameters)
    : core_(std::make_shared<detail::ClientCore>(
          detail::merge_parameters(settings_fields, parameters))) {}

// A lone parameter map is treated as the settings fields, merged with an empty map of extras.
AzureChatOpenAI::AzureChatOpenAI(const Value& parameters)
    : AzureChatOpenAI(parameters, Value::object()) {}

AzureChatOpenAI::AzureChatOpenAI(const ChatModelSettings& settings, const Value& parameters)
    : AzureChatOpenAI(settings.fields(), parameters) {}

std::string AzureChatOpenAI::invoke(const std::vector<ChatMessage>& messages) const {
  return core_->complete(messages, nullptr).content;
}

std::string AzureChatOpenAI::invoke(const std::string& prompt_text) const {
  return invoke(std::vector<ChatMessage>{{"user", prompt_text}});
}

ChatCompletion AzureChatOpenAI::complete(const std::vector<ChatMessage>& messages,
                                         const OutputSchema* schema) const {
  return core_->complete(messages, schema);
}

StructuredChatModel AzureChatOpenAI::with_structured_output(const OutputSchema& schema) const {
  // The schema is copied into a shared const object, so the structured client does not depend on
  // the caller's schema living on, while the core, and with it totals, flags and observers, stays
  // shared.
  return StructuredChatModel(core_, std::make_shared<const OutputSchema>(schema));
}

TokenUsage AzureChatOpenAI::total_usage() const { return core_->total_usage(); }

void AzureChatOpenAI::set_retry_observer(std::function<void(const RetryEvent&)> observer) const {
  core_->set_observer(std::move(observer));
}

void AzureChatOpenAI::set_call_observer(std::function<void(const CallEvent&)> observer) const {
  core_->set_call_observer(std::move(observer));
}

bool AzureChatOpenAI::schema_in_prompt() const { return core_->schema_in_prompt(); }

Value AzureChatOpenAI::parameters() const { return core_->parameters(); }
int AzureChatOpenAI::max_tokens() const { return core_->max_tokens(); }
const std::string& AzureChatOpenAI::url() const { return core_->url(); }

StructuredChatModel::StructuredChatModel(std::shared_ptr<detail::ClientCore> core,
                                         std::shared_ptr<const OutputSchema> schema)
    : core_(std::move(core)), schema_(std::move(schema)) {}

// Only the validated record is returned; the completion, with its usage and attempts, is dropped.
// Use complete() to keep them.
Value StructuredChatModel::invoke(const std::vector<ChatMessage>& messages) const {
  return core_->structured(messages, *schema_).value;
}

Value StructuredChatModel::invoke(const std::string& prompt_text) const {
  return invoke(std::vector<ChatMessage>{{"user", prompt_text}});
}

StructuredAnswer StructuredChatModel::complete(const std::vector<ChatMessage>& messages) const {
  return core_->structured(messages, *schema_);
}

}  // namespace chat_model
