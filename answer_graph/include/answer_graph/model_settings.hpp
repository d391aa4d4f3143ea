#pragma once

#include "answer_graph/export.hpp"
#include "chat_model/settings.hpp"
#include "state_graph/value.hpp"

namespace answer_graph {

// The answer graph's two model roles. Each reads the environment as chat_model::ChatModelSettings
// describes, with its own key for the per-role variables:
//
//   AzureOpenAIChat35 (key CHAT35)  AZURE_OPENAI_CHAT35_DEPLOYMENT or ASKDB_CHAT35_MODEL
//   AzureOpenAIChat4  (key CHAT4)   AZURE_OPENAI_CHAT4_DEPLOYMENT or ASKDB_CHAT4_MODEL
//
// The constructor taking a field map reads no environment. Errors name the class.
// Immutable once built; safe to share between threads.

// Settings of the smaller, faster model (used for table picking, analysis code and answers).
class ANSWER_GRAPH_EXPORT AzureOpenAIChat35 : public chat_model::ChatModelSettings {
 public:
  AzureOpenAIChat35();
  explicit AzureOpenAIChat35(state_graph::Value fields);
};

// Settings of the stronger model (used for SQL generation).
class ANSWER_GRAPH_EXPORT AzureOpenAIChat4 : public chat_model::ChatModelSettings {
 public:
  AzureOpenAIChat4();
  explicit AzureOpenAIChat4(state_graph::Value fields);
};

}  // namespace answer_graph
