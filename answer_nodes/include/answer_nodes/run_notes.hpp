#pragma once

#include <string>

#include "answer_nodes/export.hpp"

// The per-run channel through which nodes tell the user something beside the answer ("the query
// was limited to 20 rows"), count what they repaired in a model's answer, and say that the final
// answer had to be written without the model. It reaches the observer of the run whose node is
// calling (state_graph::current_node_scope()), the way model calls reach it, so no node holds a
// reference to any host object. Outside a run, or when the run's observer does not listen, the
// calls do nothing.
//
// Safe to call from several threads at once; each call reaches only its own run's observer.

namespace answer_nodes {

// A run observer that listens to the channel implements this (answer_graph::RunTrace does).
// Calls of one run may come from several threads; implementations serialise them.
class ANSWER_NODES_EXPORT RunNotesListener {
 public:
  virtual ~RunNotesListener() = default;
  // A text meant for the user, in the order the run produced them.
  virtual void on_note(const std::string& node, const std::string& text) = 0;
  // Something a node or a model client mended in a model's answer; `kind` is a short stable name
  // ("sql_extracted", "top_to_limit", ...) and `detail` says what was changed.
  virtual void on_repair(const std::string& node, const std::string& kind,
                         const std::string& detail) = 0;
  // The model could not write the final answer (`error` says why); the answer was written from
  // the question, the SQL and its rows instead.
  virtual void on_answer_fallback(const std::string& node, const std::string& error) = 0;
};

// Sends to the listener of the calling node's run, if any.
ANSWER_NODES_EXPORT void add_note(const std::string& text);
ANSWER_NODES_EXPORT void count_repair(const std::string& kind, const std::string& detail);
ANSWER_NODES_EXPORT void report_answer_fallback(const std::string& error);

}  // namespace answer_nodes
