/*
 * Collects a per-run record of node executions, model calls, notes, repairs and an answer fallback
 * from observer callbacks that may arrive on several threads, then renders it as JSON. Every
 * callback and accessor takes the single mutex, so records are appended in lock order and
 * accessors hand back copies. Start times are never passed in: each record derives its start
 * offset from the time since construction minus its reported duration, so a record's start is only
 * right if it is reported as soon as the work ends. to_json sums the model calls into totals and
 * rounds every time to microseconds.
 */
#include "answer_graph/run_trace.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace answer_graph {
namespace {

// Converts without truncating to whole seconds, e.g. 1500000 ns becomes 0.0015.
double seconds_of(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Trace figures are for people: microsecond precision is plenty and keeps the file readable.
double rounded(double seconds) { return static_cast<double>(std::llround(seconds * 1e6)) / 1e6; }

}  // namespace

// started_ is the zero point for every record's start offset and for the totals' seconds; the
// steady clock keeps wall-clock adjustments from shifting it.
RunTrace::RunTrace() : started_(std::chrono::steady_clock::now()) {}

// Reads no shared mutable state, so it takes no lock; started_ is fixed at construction.
double RunTrace::since_start() const {
  return seconds_of(std::chrono::steady_clock::now() - started_);
}

// Pairs are kept with their step so running() can list nodes still in progress; a repeated start
// adds a second entry, and each end removes one.
void RunTrace::on_node_start(int step, const std::string& node) {
  std::lock_guard lock(mutex_);
  running_.emplace_back(step, node);
}

// The record is built before locking; the start is back-computed, e.g. an end reported 2.0 s after
// construction with 0.5 s elapsed gives start 1.5. Fields list the keys of values, then of
// overwrites, so a key present in both appears twice.
void RunTrace::on_node_end(int step, const std::string& node, std::chrono::nanoseconds elapsed,
                           const state_graph::Update& update) {
  NodeRecord record;
  record.step = step;
  record.node = node;
  record.seconds = seconds_of(elapsed);
  record.start = since_start() - record.seconds;
  for (const auto& [field, value] : update.values.items()) record.fields.push_back(field);
  for (const auto& [field, value] : update.overwrites.items()) record.fields.push_back(field);
  std::lock_guard lock(mutex_);
  // Only the first matching (step, node) pair is removed; an end with no recorded start still
  // appends its record.
  auto it = std::find(running_.begin(), running_.end(), std::make_pair(step, node));
  if (it != running_.end()) running_.erase(it);
  nodes_.push_back(std::move(record));
}

void RunTrace::on_step_end(int step, const state_graph::State&) {
  std::lock_guard lock(mutex_);
  // Keeping the maximum means steps_ holds the highest step seen even if step ends arrive out of
  // order.
  steps_ = std::max(steps_, step);
}

// The call's own repairs are also copied into the run-wide repair list with kind "model_answer",
// so they count toward the totals' repairs as well.
void RunTrace::on_model_call(const std::string& client, const std::string& node,
                             const chat_model::CallEvent& call) {
  ModelCallRecord record;
  record.client = client;
  record.node = node;
  record.seconds = seconds_of(call.elapsed);
  record.start = since_start() - record.seconds;
  record.usage = call.usage;
  record.attempts = call.attempts;
  record.ok = call.ok;
  record.error = call.error;
  record.repairs = call.repairs;
  std::lock_guard lock(mutex_);
  for (const auto& repair : call.repairs) repairs_.push_back({node, "model_answer", repair});
  calls_.push_back(std::move(record));
}

// The node argument is ignored; notes keep first-seen order and are deduplicated by a linear
// search over the text.
void RunTrace::on_note(const std::string& /*node*/, const std::string& text) {
  std::lock_guard lock(mutex_);
  // The same note twice (a limit hit on two attempts, say) tells the user nothing new.
  if (std::find(notes_.begin(), notes_.end(), text) == notes_.end()) notes_.push_back(text);
}

void RunTrace::on_repair(const std::string& node, const std::string& kind,
                         const std::string& detail) {
  std::lock_guard lock(mutex_);
  // Unlike notes, repairs are kept even when identical.
  repairs_.push_back({node, kind, detail});
}

void RunTrace::on_answer_fallback(const std::string& /*node*/, const std::string& error) {
  std::lock_guard lock(mutex_);
  // The last report wins; an empty error is replaced so the stored fallback is never empty,
  // because to_json treats empty as no fallback at all.
  answer_fallback_ = error.empty() ? "unknown error" : error;
}

// Every accessor copies under the lock, so a caller can read while the run is still writing.
std::vector<std::string> RunTrace::notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

std::vector<RunTrace::RepairRecord> RunTrace::repairs() const {
  std::lock_guard lock(mutex_);
  return repairs_;
}

std::string RunTrace::answer_fallback() const {
  std::lock_guard lock(mutex_);
  return answer_fallback_;
}

std::vector<RunTrace::NodeRecord> RunTrace::nodes() const {
  std::lock_guard lock(mutex_);
  return nodes_;
}

std::vector<RunTrace::ModelCallRecord> RunTrace::model_calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RunTrace::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // Only names are returned, in start order, repeating a node that was started twice without
  // ending.
  for (const auto& [step, node] : running_) names.push_back(node);
  return names;
}

int RunTrace::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

state_graph::Value RunTrace::to_json() const {
  using state_graph::Value;
  // The whole rendering runs under one lock, so nodes, calls and totals come from a single
  // consistent snapshot.
  std::lock_guard lock(mutex_);
  Value nodes = Value::array();
  for (const auto& n : nodes_) {
    nodes.push_back(Value{{"step", n.step},
                          {"node", n.node},
                          {"start", rounded(n.start)},
                          {"seconds", rounded(n.seconds)},
                          {"fields", n.fields}});
  }
  Value calls = Value::array();
  double model_seconds = 0;
  chat_model::TokenUsage tokens;
  int retries = 0;
  for (const auto& c : calls_) {
    Value call{{"client", c.client},
               {"node", c.node},
               {"start", rounded(c.start)},
               {"seconds", rounded(c.seconds)},
               {"prompt_tokens", c.usage.prompt_tokens},
               {"completion_tokens", c.usage.completion_tokens},
               {"cached_tokens", c.usage.cached_tokens},
               {"retries", std::max(0, c.attempts - 1)},
               {"ok", c.ok}};
    // The error key appears only on failed calls and the repairs key only when there were any.
    if (!c.ok) call["error"] = c.error;
    if (!c.repairs.empty()) call["repairs"] = c.repairs;
    calls.push_back(std::move(call));
    model_seconds += c.seconds;
    tokens.prompt_tokens += c.usage.prompt_tokens;
    tokens.completion_tokens += c.usage.completion_tokens;
    tokens.cached_tokens += c.usage.cached_tokens;
    retries += std::max(0, c.attempts - 1);
  }
  // Totals' seconds is time since construction at the moment of rendering, not a sum of node
  // times; model_seconds sums call durations and can exceed it when calls overlap.
  Value totals{{"seconds", rounded(since_start())},
               {"steps", steps_},
               {"node_runs", nodes_.size()},
               {"model_calls", calls_.size()},
               {"model_seconds", rounded(model_seconds)},
               {"prompt_tokens", tokens.prompt_tokens},
               {"completion_tokens", tokens.completion_tokens},
               {"cached_tokens", tokens.cached_tokens},
               {"retries", retries},
               {"repairs", repairs_.size()}};
  Value repairs = Value::array();
  for (const auto& r : repairs_)
    repairs.push_back(Value{{"node", r.node}, {"kind", r.kind}, {"detail", r.detail}});
  return Value{{"nodes", nodes},
               {"model_calls", calls},
               {"notes", notes_},
               {"repairs", repairs},
               {"answer_fallback", answer_fallback_.empty() ? Value() : Value(answer_fallback_)},
               {"totals", totals}};
}

}  // namespace answer_graph
