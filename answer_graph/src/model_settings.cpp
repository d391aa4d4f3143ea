/*
 * Binds the two model roles to ChatModelSettings: each passes its class name for error messages,
 * and its environment key CHAT35 or CHAT4 when read from the environment.
 */
#include "answer_graph/model_settings.hpp"

#include <utility>

namespace answer_graph {

AzureOpenAIChat35::AzureOpenAIChat35() : ChatModelSettings("AzureOpenAIChat35", "CHAT35") {}
AzureOpenAIChat35::AzureOpenAIChat35(state_graph::Value fields)
    : ChatModelSettings("AzureOpenAIChat35", std::move(fields)) {}

AzureOpenAIChat4::AzureOpenAIChat4() : ChatModelSettings("AzureOpenAIChat4", "CHAT4") {}
AzureOpenAIChat4::AzureOpenAIChat4(state_graph::Value fields)
    : ChatModelSettings("AzureOpenAIChat4", std::move(fields)) {}

}  // namespace answer_graph
