#include "answer_nodes/run_notes.hpp"

#include "state_graph/graph.hpp"

namespace answer_nodes {
namespace {

// The listener of the run whose node is running on this thread, and that node's name.
RunNotesListener* listener(const std::string** node) {
  const state_graph::NodeScope* scope = state_graph::current_node_scope();
  if (!scope || !scope->observer) return nullptr;
  *node = scope->node;
  return dynamic_cast<RunNotesListener*>(scope->observer);
}

}  // namespace

void add_note(const std::string& text) {
  const std::string* node = nullptr;
  if (auto* l = listener(&node)) l->on_note(*node, text);
}

void count_repair(const std::string& kind, const std::string& detail) {
  const std::string* node = nullptr;
  if (auto* l = listener(&node)) l->on_repair(*node, kind, detail);
}

void report_answer_fallback(const std::string& error) {
  const std::string* node = nullptr;
  if (auto* l = listener(&node)) l->on_answer_fallback(*node, error);
}

}  // namespace answer_nodes
