#pragma once

// The tools `askdb mcp` offers an assistant: their names, descriptions and input and output
// schemas, the checking of a call's arguments against its input schema, and the calls
// themselves. A failure of the database or the model is a tool result with isError set (the
// assistant reads it and can try again); arguments that do not fit the schema are an
// InvalidArguments exception, which the server answers with a JSON-RPC error.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "answer_graph/answer_graph.hpp"
#include "cli.hpp"
#include "sql_database/custom_sql_database.hpp"
#include "state_graph/value.hpp"

namespace askdb_cli::mcp {

using state_graph::Value;

// Arguments that do not fit the tool's input schema, or a tool that does not exist; what() says
// what was wrong and what would be right.
class InvalidArguments : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Why `value` does not fit `schema`, or std::nullopt when it does. Knows the keywords the tools'
// schemas use: type (object, string, integer, boolean, array), properties, required,
// additionalProperties (false), items, minimum, maximum, minLength, maxLength, minItems,
// maxItems. `where` names the value in the message ("arguments", "arguments.sql").
std::optional<std::string> schema_problem(const Value& schema, const Value& value,
                                          const std::string& where = "arguments");

// What one call may report while it runs, and whether it was cancelled.
struct CallContext {
  // Says what the call is doing now ("Writing SQL"); safe to call from the call's thread.
  std::function<void(const std::string& message)> progress;
  // Set when the client cancelled the call; long calls stop at their next step.
  const std::atomic<bool>* cancelled = nullptr;
};

// The tools over one database and, when a model is configured, the question answering.
//
// Thread-safe: calls may run on several threads at once (the database and the graph are).
class Tools {
 public:
  struct AskSetup {
    ModelSettings models;
    AnalysisFlags analysis;
    // Where each ask call's charts go, in a directory of its own.
    std::filesystem::path chart_root;
    int max_pandas_iterations = 3;
  };

  // `ask` is offered only when `ask_setup` is given.
  Tools(sql_database::CustomSQLDatabase db, std::optional<AskSetup> ask_setup);
  ~Tools();
  Tools(const Tools&) = delete;
  Tools& operator=(const Tools&) = delete;

  // The tools/list entries: name, title, description, inputSchema, outputSchema, annotations.
  Value list() const;
  // Checks the call's name and arguments; throws InvalidArguments.
  void check(const std::string& name, const Value& arguments) const;
  // A CallToolResult: content, structuredContent, isError. The call must have passed check().
  Value call(const std::string& name, const Value& arguments, const CallContext& context);

  // Each table and view is also a resource, askdb://tables/NAME (the name percent-encoded): its
  // CREATE statement and sample rows as text. The resources/list entries; throws DatabaseError.
  Value resources() const;
  // The resources/read contents of `uri`, or std::nullopt when it names no table; throws
  // DatabaseError.
  std::optional<Value> read_resource(const std::string& uri) const;

 private:
  Value list_tables();
  Value describe_tables(const Value& arguments);
  Value run_sql(const Value& arguments);
  Value ask(const Value& arguments, const CallContext& context);
  const answer_graph::AnswerGraph& graph();

  sql_database::CustomSQLDatabase db_;
  std::optional<AskSetup> ask_setup_;
  Value definitions_;
  std::mutex graph_mutex_;
  std::unique_ptr<answer_graph::AnswerGraph> graph_;  // built by the first ask call
  std::atomic<unsigned long> ask_calls_{0};
};

}  // namespace askdb_cli::mcp
