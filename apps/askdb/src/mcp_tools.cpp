/*
 * Exposes a SQL database to an assistant as tools: list_tables, describe_tables, run_sql and, when
 * a question-answering setup is given, ask. Tools builds the tool definitions once; their
 * inputSchema is both published by list and enforced by check through schema_problem, and call
 * dispatches by name after check has passed. Rows from the database pass through bound, which
 * shortens long strings and stops adding rows past a byte budget. Each tool answers with a text
 * block plus structuredContent shaped like its outputSchema. Tables are also offered as resources
 * whose URIs resources and read_resource build the same way.
 */
#include "mcp_tools.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "answer_graph/question_run.hpp"
#include "result_output.hpp"
#include "serve_questions.hpp"
#include "text/text.hpp"

namespace askdb_cli::mcp {
namespace {

namespace fs = std::filesystem;
using sql_database::QueryResult;

// Rows run_sql returns unless the call asks for another number, and the most it may ask for.
constexpr int kDefaultMaxRows = 100;
constexpr int kLargestMaxRows = 1000;
// Bytes of row values one tool result carries at most, so that one wide result cannot flood the
// assistant's context; rows beyond it are left out and counted.
constexpr std::size_t kMaxRowBytes = 256 * 1024;
// A text or blob value longer than this is cut, with "…" at the end.
constexpr std::size_t kMaxValueChars = 2000;
// Upper bound for describe_tables' sample_rows; it is enforced only through the inputSchema that
// check validates.
constexpr int kLargestSampleRows = 20;
// Upper bound on how many names one describe_tables call may list, enforced through maxItems in
// the schema.
constexpr int kLargestTableCount = 100;
// A chart larger than this is named, not sent.
constexpr std::uintmax_t kMaxChartBytes = 8 * 1024 * 1024;

// The call was cancelled; thrown at a step boundary to end the run.
class CancelledRun : public std::runtime_error {
 public:
  CancelledRun() : std::runtime_error("the call was cancelled by the client") {}
};

Value text_block(const std::string& text) { return Value{{"type", "text"}, {"text", text}}; }

// isError marks the failure inside the tool result, so the assistant reads the message instead of
// the call failing at the protocol level.
Value error_result(const std::string& message) {
  return Value{{"content", Value::array({text_block(message)})}, {"isError", true}};
}

// Shared by the outputSchema of describe_tables, run_sql and ask, so all three describe columns
// the same way.
const Value kColumnsSchema = {
    {"type", "array"},
    {"items",
     {{"type", "object"},
      {"properties", {{"name", {{"type", "string"}}}, {"type", {{"type", "string"}}}}},
      {"required", {"name", "type"}}}}};
// Each row is an array of values; the item types are left open because columns may hold any JSON
// type.
const Value kRowsSchema = {{"type", "array"}, {"items", {{"type", "array"}}}};

// The ask tool is added only when with_ask is set. check looks names up in this list, and
// schema_problem enforces only type, properties, required, additionalProperties, minItems,
// maxItems, items, minLength, maxLength, minimum and maximum. "default" is never applied by
// validation; the tool methods supply the same defaults themselves.
Value tool_definitions(bool with_ask) {
  Value tools = Value::array();
  tools.push_back(
      {{"name", "list_tables"},
       {"title", "List tables"},
       {"description",
        "List the tables and views of the database that queries may read. Call this first to "
        "learn what the database holds, then describe_tables for the columns of the ones that "
        "matter."},
       {"inputSchema",
        {{"type", "object"}, {"properties", Value::object()}, {"additionalProperties", false}}},
       {"outputSchema",
        {{"type", "object"},
         {"properties",
          {{"database", {{"type", "string"}}},
           {"dialect", {{"type", "string"}}},
           {"tables", {{"type", "array"}, {"items", {{"type", "string"}}}}}}},
         {"required", {"database", "dialect", "tables"}}}},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}});
  // The default of 3 here must match the fallback that describe_tables passes to arguments.value.
  tools.push_back(
      {{"name", "describe_tables"},
       {"title", "Describe tables"},
       {"description",
        "Describe tables or views: each one's CREATE statement with its columns and types, "
        "primary key, foreign keys and comments, and a few sample rows. Use it before writing "
        "SQL, to get column names and value formats right. Names must be ones list_tables "
        "gave."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"tables",
            {{"type", "array"},
             {"items", {{"type", "string"}, {"minLength", 1}}},
             {"minItems", 1},
             {"maxItems", kLargestTableCount},
             {"description", "Names of the tables or views to describe"}}},
           {"sample_rows",
            {{"type", "integer"},
             {"minimum", 0},
             {"maximum", kLargestSampleRows},
             {"default", 3},
             {"description", "Sample rows to show for each table (default 3)"}}}}},
         {"required", Value::array({"tables"})},
         {"additionalProperties", false}}},
       {"outputSchema",
        {{"type", "object"},
         {"properties",
          {{"tables",
            {{"type", "array"},
             {"items",
              {{"type", "object"},
               {"properties",
                {{"name", {{"type", "string"}}},
                 {"kind", {{"type", "string"}}},
                 {"comment", {{"type", "string"}}},
                 {"columns", {{"type", "array"}}},
                 {"foreign_keys", {{"type", "array"}}},
                 {"sample_columns", kColumnsSchema},
                 {"sample_rows", kRowsSchema}}},
               {"required", {"name", "kind", "columns", "foreign_keys"}}}}}}}},
         {"required", Value::array({"tables"})}}},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}});
  // The numbers in this description (100, 1000, 256 KiB) are plain text and are not derived from
  // kDefaultMaxRows, kLargestMaxRows or kMaxRowBytes, so they must be changed together.
  tools.push_back(
      {{"name", "run_sql"},
       {"title", "Run a read-only SQL query"},
       {"description",
        "Run one read-only SQL statement (SELECT, WITH, VALUES, EXPLAIN, SHOW) on the database "
        "and get its rows. Writes, schema changes, settings and more than one statement are "
        "refused, and the refusal says what was seen. The result holds at most max_rows rows "
        "(default 100, at most 1000) and about 256 KiB of values; it says how many rows the "
        "statement gave and how many were left out, so aggregate or filter in SQL rather than "
        "reading whole tables."},
       {"inputSchema",
        {{"type", "object"},
         {"properties",
          {{"sql",
            {{"type", "string"},
             {"minLength", 1},
             {"description", "One SQL statement in the database's dialect"}}},
           {"max_rows",
            {{"type", "integer"},
             {"minimum", 1},
             {"maximum", kLargestMaxRows},
             {"default", kDefaultMaxRows},
             {"description", "The most rows to return (default 100)"}}}}},
         {"required", Value::array({"sql"})},
         {"additionalProperties", false}}},
       {"outputSchema",
        {{"type", "object"},
         {"properties",
          {{"columns", kColumnsSchema},
           {"rows", kRowsSchema},
           {"row_count", {{"type", "integer"}}},
           {"rows_left_out", {{"type", "integer"}}},
           {"values_cut", {{"type", "integer"}}}}},
         {"required", {"columns", "rows", "row_count", "rows_left_out", "values_cut"}}}},
       {"annotations", {{"readOnlyHint", true}, {"openWorldHint", false}}}});
  if (with_ask) {
    tools.push_back(
        {{"name", "ask"},
         {"title", "Answer a question about the data"},
         {"description",
          "Answer a question about the data in plain words. askdb picks the tables, writes and "
          "runs read-only SQL (correcting it when the database refuses it), analyses the rows "
          "with pandas and, when the question calls for one, draws a chart. The result holds the "
          "answer, the SQL it ran, the rows the answer was written from, and the chart as a PNG "
          "image. Takes from seconds to a minute or two; use run_sql instead when you already "
          "know the query."},
         {"inputSchema",
          {{"type", "object"},
           {"properties",
            {{"question",
              {{"type", "string"},
               {"minLength", 1},
               {"description", "The question, in plain words"}}}}},
           {"required", Value::array({"question"})},
           {"additionalProperties", false}}},
         {"outputSchema",
          {{"type", "object"},
           {"properties",
            {{"outcome", {{"type", "string"}, {"enum", {"answered", "gave_up"}}}},
             {"answer", {{"type", "string"}}},
             {"sql", {{"type", "string"}}},
             {"queries", {{"type", "array"}}},
             {"columns", kColumnsSchema},
             {"rows", kRowsSchema},
             {"row_count", {{"type", "integer"}}},
             {"rows_left_out", {{"type", "integer"}}},
             {"notes", {{"type", "array"}, {"items", {{"type", "string"}}}}},
             {"chart", {{"type", "boolean"}}},
             {"answer_fallback", {{"type", "string"}}}}},
           {"required",
            {"outcome", "answer", "sql", "queries", "columns", "rows", "row_count", "rows_left_out",
             "notes", "chart", "answer_fallback"}}}},
         {"annotations", {{"readOnlyHint", true}, {"openWorldHint", true}}}});
  }
  return tools;
}

// Uses JSON Schema type names in error messages: 3 gives "integer", 2.5 gives "number", and other
// values fall back to the library's own name, such as "string" or "array".
std::string json_type_of(const Value& v) {
  if (v.is_number_integer()) return "integer";
  if (v.is_number()) return "number";
  return v.type_name();
}

// `value` cut to kMaxValueChars characters (whole UTF-8 sequences), "…" marking the cut.
bool cut_long_value(Value& value) {
  // Only strings are cut; numbers, booleans and nulls pass through unchanged.
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  // A string of at most 2000 bytes cannot hold more than 2000 characters, so the walk below is
  // skipped.
  if (s.size() <= kMaxValueChars) return false;
  std::size_t end = 0;
  // Steps over whole UTF-8 sequences. A length of 0, from an invalid byte, still advances one
  // byte, so the loop always ends.
  for (std::size_t chars = 0; end < s.size() && chars < kMaxValueChars; ++chars) {
    const std::size_t n = text::utf8_sequence_length(std::string_view(s).substr(end));
    end += n == 0 ? 1 : n;
  }
  // The walk can reach the end within the limit. For example, 3000 bytes of three-byte characters
  // is only 1000 characters, so the value is left as it is.
  if (end >= s.size()) return false;
  // The marker is added after the cut, so a cut value holds kMaxValueChars characters plus the
  // "…".
  value = s.substr(0, end) + "…";
  return true;
}

// A result cut to what one tool result may carry: long values cut, rows beyond the byte bound
// left out (and added to rows_left_out).
struct BoundedResult {
  QueryResult result;
  // Counts string values that cut_long_value shortened.
  std::size_t values_cut = 0;
};

BoundedResult bound(QueryResult in) {
  BoundedResult out;
  out.result.columns = std::move(in.columns);
  // row_count keeps the count reported with the input rather than the number of rows carried here.
  out.result.row_count = in.row_count;
  std::size_t bytes = 0;
  for (auto& row : in.rows) {
    for (auto& value : row) out.values_cut += cut_long_value(value) ? 1 : 0;
    // Each row is measured as compact JSON after its values are cut. Replacing invalid UTF-8 keeps
    // dump from throwing on odd bytes.
    bytes += row.dump(-1, ' ', false, Value::error_handler_t::replace).size();
    // The first row is always kept, even if it alone crosses the limit. Example: three rows of 100
    // KiB reach 100, 200, then 300 KiB, so the third is dropped and two are kept.
    if (bytes > kMaxRowBytes && !out.result.rows.empty()) break;
    out.result.rows.push_back(std::move(row));
  }
  // Covers every row counted in row_count that is not carried here, whether dropped above or never
  // present in the input rows.
  out.result.rows_left_out = out.result.row_count - out.result.rows.size();
  return out;
}

Value columns_json(const std::vector<sql_database::Column>& columns) {
  Value out = Value::array();
  for (const auto& c : columns) out.push_back({{"name", c.name}, {"type", c.type}});
  return out;
}

Value rows_json(const std::vector<sql_database::Json>& rows) {
  Value out = Value::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

// The aligned text table of a bounded result, and a line saying what was left out.
std::string table_text(const BoundedResult& b, const std::string& limit_hint) {
  std::ostringstream out;
  write_result(out, b.result, ResultFormat::table);
  if (b.result.rows_left_out > 0) {
    out << b.result.rows.size() << " of " << b.result.row_count << " rows shown, "
        << b.result.rows_left_out << " left out (" << limit_hint << ")\n";
  }
  if (b.values_cut > 0) {
    out << b.values_cut << (b.values_cut == 1 ? " value was" : " values were") << " cut to "
        << kMaxValueChars << " characters\n";
  }
  return out.str();
}

// Reports the steps of a question as progress and ends the run at the next step once the call
// is cancelled. The engine calls on_step_end on the thread that invoked the run, so throwing
// there ends the run cleanly.
class AskObserver : public state_graph::RunObserver {
 public:
  // Holds only a reference, so the observer must not outlive the CallContext; ask keeps both on
  // its own stack for the length of the run.
  explicit AskObserver(const CallContext& context) : context_(context) {}
  void on_node_start(int, const std::string& node) override {
    // Bookkeeping steps are not reported, and progress is sent only when the client supplied a
    // callback.
    if (!answer_graph::is_bookkeeping_step(node) && context_.progress)
      context_.progress(answer_graph::step_label(node));
  }
  void on_step_end(int, const state_graph::State&) override {
    // Cancellation is checked only between steps, so a step already running finishes before the
    // run ends.
    if (context_.cancelled && context_.cancelled->load()) throw CancelledRun();
  }

 private:
  const CallContext& context_;
};

// Returns nullopt when the size cannot be read, when it exceeds limit, or when reading fails.
// Checking the size first means an oversized file is never loaded.
std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that failed without reaching end of file, such as one that could not be opened,
  // counts as unreadable.
  if (!in && !in.eof()) return std::nullopt;
  return bytes;
}

}  // namespace

// Checks value against a small subset of JSON Schema and returns the first problem as a message,
// or nullopt when the value fits. where names the value's path and grows as the check descends,
// for example tables[2] for the third item of tables.
std::optional<std::string> schema_problem(const Value& schema, const Value& value,
                                          const std::string& where) {
  const std::string type = schema.value("type", "");
  // An empty type accepts any value, and an integer also satisfies "number". A type name not
  // listed here matches nothing.
  const bool type_ok =
      type.empty() || (type == "object" && value.is_object()) ||
      (type == "array" && value.is_array()) || (type == "string" && value.is_string()) ||
      (type == "boolean" && value.is_boolean()) ||
      (type == "integer" && value.is_number_integer()) || (type == "number" && value.is_number());
  if (!type_ok) return where + " must be " + type + ", got " + json_type_of(value);
  if (value.is_object()) {
    const Value properties = schema.value("properties", Value::object());
    // Required names are checked before any property's own schema, so a missing property is
    // reported first.
    for (const auto& name : schema.value("required", Value::array())) {
      if (!value.contains(name.get<std::string>()))
        return where + " lacks the required property '" + name.get<std::string>() + "'";
    }
    // Properties without a schema are allowed unless additionalProperties is false. A missing
    // additionalProperties counts as true.
    for (const auto& [name, item] : value.items()) {
      if (properties.contains(name)) {
        if (auto p = schema_problem(properties[name], item, where + "." + name)) return p;
      } else if (schema.value("additionalProperties", true) == false) {
        std::vector<std::string> known;
        for (const auto& [k, unused] : properties.items()) known.push_back(k);
        // The message lists the names the object accepts, so the caller can correct the call, e.g.
        // "… has an unknown property 'limit' (it takes …)".
        return where + " has an unknown property '" + name + "'" +
               (known.empty() ? " (it takes none)" : " (it takes " + text::join(known, ", ") + ")");
      }
    }
  }
  if (value.is_array()) {
    if (value.size() < schema.value("minItems", std::size_t{0}))
      return where + " must hold at least " + std::to_string(schema["minItems"].get<int>()) +
             " item(s)";
    if (schema.contains("maxItems") && value.size() > schema["maxItems"].get<std::size_t>())
      return where + " may hold at most " + std::to_string(schema["maxItems"].get<int>()) +
             " items, got " + std::to_string(value.size());
    if (schema.contains("items")) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto p =
                schema_problem(schema["items"], value[i], where + "[" + std::to_string(i) + "]"))
          return p;
      }
    }
  }
  if (value.is_string()) {
    const std::size_t length = value.get_ref<const std::string&>().size();
    // minLength is compared in bytes. The message assumes the only minLength in use is 1.
    if (length < schema.value("minLength", std::size_t{0})) return where + " must not be empty";
    if (schema.contains("maxLength") && length > schema["maxLength"].get<std::size_t>())
      return where + " may be at most " + schema["maxLength"].dump() + " bytes long";
  }
  // Only integers are range-checked; a value of another type has already failed the type check if
  // the schema asked for "integer".
  if (value.is_number_integer()) {
    const long long n = value.get<long long>();
    if (schema.contains("minimum") && n < schema["minimum"].get<long long>())
      return where + " must be at least " + schema["minimum"].dump() + ", got " + value.dump();
    if (schema.contains("maximum") && n > schema["maximum"].get<long long>())
      return where + " must be at most " + schema["maximum"].dump() + ", got " + value.dump();
  }
  return std::nullopt;
}

// definitions_ reads the member ask_setup_, not the moved-from parameter. Members initialise in
// declaration order, so ask_setup_ must be declared before definitions_.
Tools::Tools(sql_database::CustomSQLDatabase db, std::optional<AskSetup> ask_setup)
    : db_(std::move(db)),
      ask_setup_(std::move(ask_setup)),
      definitions_(tool_definitions(ask_setup_.has_value())) {}

Tools::~Tools() = default;

// Returns a copy of the list built at construction; it does not change while the tools exist.
Value Tools::list() const { return definitions_; }

// Throws InvalidArguments for an unknown name or arguments that break the tool's inputSchema. call
// relies on this having passed.
void Tools::check(const std::string& name, const Value& arguments) const {
  const Value* definition = nullptr;
  std::vector<std::string> names;
  for (const auto& tool : definitions_) {
    names.push_back(tool["name"]);
    if (tool["name"] == name) definition = &tool;
  }
  if (!definition) {
    std::string message = "unknown tool '" + name + "'; the tools are " + text::join(names, ", ");
    // ask is missing from definitions_ when no setup was given, so the message explains why.
    if (name == "ask")
      message += " (ask is offered only when a language model is configured: askdb mcp --help)";
    throw InvalidArguments(message);
  }
  if (auto problem = schema_problem((*definition)["inputSchema"], arguments))
    throw InvalidArguments(name + ": " + *problem);
  // The schema only guarantees a non-empty string; question_problem applies the question's own
  // rules on top.
  if (name == "ask") {
    if (auto problem = answer_graph::question_problem(arguments["question"].get<std::string>()))
      throw InvalidArguments("ask: " + *problem);
  }
}

// Any name other than the first three goes to ask, so only names that check accepted may reach
// this.
Value Tools::call(const std::string& name, const Value& arguments, const CallContext& context) {
  if (name == "list_tables") return list_tables();
  if (name == "describe_tables") return describe_tables(arguments);
  if (name == "run_sql") return run_sql(arguments);
  return ask(arguments, context);
}

namespace {
// resources and read_resource both build URIs here, so a URI read back matches only if it was
// built the same way.
std::string table_uri(const std::string& table) {
  return "askdb://tables/" + percent_encode_path(table);
}
}  // namespace

Value Tools::resources() const {
  Value out = Value::array();
  for (const auto& name : db_.get_usable_table_names()) {
    out.push_back({{"uri", table_uri(name)},
                   {"name", name},
                   {"description", "The CREATE statement and a few sample rows of " + name},
                   {"mimeType", "text/plain"}});
  }
  return out;
}

// Lists the tables again on each read and returns nullopt for a URI that matches none of them.
std::optional<Value> Tools::read_resource(const std::string& uri) const {
  for (const auto& name : db_.get_usable_table_names()) {
    if (table_uri(name) != uri) continue;
    return Value::array(
        {{{"uri", uri}, {"mimeType", "text/plain"}, {"text", db_.get_table_info({name})}}});
  }
  return std::nullopt;
}

// A database error becomes a tool error result. An empty list gets a sentence so the text block is
// never blank.
Value Tools::list_tables() {
  std::vector<std::string> names;
  try {
    names = db_.get_usable_table_names();
  } catch (const sql_database::DatabaseError& e) {
    return error_result(std::string("Listing the tables failed: ") + e.what());
  }
  const std::string text =
      names.empty() ? "The database has no tables that queries may read." : text::join(names, "\n");
  return {{"content", Value::array({text_block(text)})},
          {"structuredContent",
           {{"database", db_.database_name()}, {"dialect", db_.dialect()}, {"tables", names}}}};
}

Value Tools::describe_tables(const Value& arguments) {
  // check has already ensured tables is a non-empty array of non-empty strings, so this conversion
  // does not fail on shape.
  const auto names = arguments["tables"].get<std::vector<std::string>>();
  const int sample_rows = arguments.value("sample_rows", 3);
  Value tables = Value::array();
  std::string text;
  try {
    // The text and the structured tables come from the same names, and an exception in either ends
    // the whole call with one error result.
    text = db_.get_table_info(names, sample_rows);
    for (const auto& schema : db_.get_table_schemas(names)) {
      Value columns = Value::array();
      for (const auto& c : schema.columns) {
        columns.push_back({{"name", c.name},
                           {"type", c.type},
                           {"not_null", c.not_null},
                           {"primary_key", c.primary_key},
                           {"comment", c.comment}});
      }
      Value keys = Value::array();
      for (const auto& k : schema.foreign_keys) {
        keys.push_back({{"columns", k.columns},
                        {"referenced_table", k.referenced_table},
                        {"referenced_columns", k.referenced_columns}});
      }
      Value table = {{"name", schema.name},
                     {"kind", schema.is_view ? "view" : "table"},
                     {"comment", schema.comment},
                     {"columns", columns},
                     {"foreign_keys", keys}};
      if (sample_rows > 0) {
        // Sample rows go through bound too, so each table's sample is held to the same byte and
        // value-length limits.
        const BoundedResult sample = bound(db_.describe_table(schema.name, sample_rows));
        table["sample_columns"] = columns_json(sample.result.columns);
        table["sample_rows"] = rows_json(sample.result.rows);
      }
      tables.push_back(std::move(table));
    }
  } catch (const std::invalid_argument& e) {
    // An unknown name fits the schema but not the database: the message names the valid ones,
    // so the assistant can correct itself.
    return error_result(e.what());
  } catch (const sql_database::DatabaseError& e) {
    return error_result(std::string("Describing the tables failed: ") + e.what());
  }
  return {{"content", Value::array({text_block(text)})},
          {"structuredContent", {{"tables", tables}}}};
}

Value Tools::run_sql(const Value& arguments) {
  const std::string sql = arguments["sql"];
  // The default mirrors the schema default; check has held any given value to 1…1000.
  const int max_rows = arguments.value("max_rows", kDefaultMaxRows);
  QueryResult result;
  try {
    // max_rows limits what the database returns; bound may drop further rows by byte size.
    result = db_.query(sql, static_cast<std::size_t>(max_rows));
  } catch (const sql_database::DatabaseError& e) {
    return error_result(std::string("The database refused the statement: ") + e.what());
  }
  const BoundedResult b = bound(std::move(result));
  // Example: max_rows 100 gives "max_rows is 100, at most 1000; aggregate or filter in SQL to see
  // the rest".
  const std::string hint = "max_rows is " + std::to_string(max_rows) + ", at most " +
                           std::to_string(kLargestMaxRows) +
                           "; aggregate or filter in SQL to see the rest";
  return {{"content", Value::array({text_block(table_text(b, hint))})},
          {"structuredContent",
           {{"columns", columns_json(b.result.columns)},
            {"rows", rows_json(b.result.rows)},
            {"row_count", b.result.row_count},
            {"rows_left_out", b.result.rows_left_out},
            {"values_cut", b.values_cut}}}};
}

// Builds the answer graph on first use under graph_mutex_, so concurrent calls build it once. If
// construction throws, graph_ stays empty and the next call tries again. It dereferences
// ask_setup_, so it is reached only through ask.
const answer_graph::AnswerGraph& Tools::graph() {
  std::lock_guard lock(graph_mutex_);
  if (!graph_) {
    graph_ = std::make_unique<answer_graph::AnswerGraph>(db_, ask_setup_->models.config_35,
                                                         ask_setup_->models.config_4,
                                                         graph_options_for(ask_setup_->analysis));
  }
  return *graph_;
}

Value Tools::ask(const Value& arguments, const CallContext& context) {
  // Each call gets its own numbered directory (ask-1, ask-2, …), so charts from different calls do
  // not overwrite each other.
  const fs::path dir = ask_setup_->chart_root / ("ask-" + std::to_string(++ask_calls_));
  std::error_code ec;
  // An existing directory is not an error for create_directories.
  fs::create_directories(dir, ec);
  if (ec)
    return error_result("Cannot create the chart directory " + dir.string() + ": " + ec.message());
  const answer_graph::AnswerGraph* g = nullptr;
  try {
    g = &graph();
  } catch (const std::exception& e) {
    return error_result(std::string("Setting up question answering failed: ") + e.what());
  }
  answer_graph::QuestionRequest request;
  request.question = arguments["question"];
  request.save_path = dir.string();
  request.max_pandas_iterations = ask_setup_->max_pandas_iterations;
  AskObserver observer(context);
  const answer_graph::QuestionResult r = answer_graph::run_question(*g, request, &observer);
  // Only a failed run becomes an error result. A run that gave up still returns its answer,
  // queries and notes.
  if (r.outcome == answer_graph::Outcome::failed) return error_result(r.failure_message());

  std::string sql;
  Value queries = Value::array();
  for (const auto& q : r.queries) {
    queries.push_back({{"sql", q.sql}, {"ok", q.ok}, {"error", q.error}});
    // Reports the last query that succeeded; failed attempts are listed only in queries.
    if (q.ok) sql = q.sql;
  }
  BoundedResult rows;
  // Without a result, rows stays default-constructed, so the structured output carries empty
  // columns and rows.
  if (r.result) rows = bound(*r.result);

  std::string text = r.answer;
  if (!sql.empty()) text += "\n\nSQL:\n" + sql;
  if (r.result) text += "\n\nRows:\n" + table_text(rows, "the rows the answer was written from");
  for (const auto& note : r.notes) text += "\nNote: " + note;
  if (!r.answer_fallback.empty()) {
    text += "\nNote: the model could not write the answer (" + r.answer_fallback +
            "), so it was written from the question, the SQL and its rows.";
  }
  Value content = Value::array({text_block(text)});
  bool chart = false;
  if (!r.image_path.empty()) {
    // The PNG travels inline as base64. A missing, unreadable or oversized file is named in a text
    // block instead, and chart stays false.
    if (auto png = read_small_file(r.image_path, kMaxChartBytes)) {
      content.push_back(
          {{"type", "image"}, {"data", text::base64(*png)}, {"mimeType", "image/png"}});
      chart = true;
    } else {
      content.push_back(text_block("The chart " + r.image_path +
                                   " could not be sent (larger than 8 MiB or unreadable)."));
    }
  }
  return {{"content", content},
          {"structuredContent",
           {{"outcome", answer_graph::outcome_name(r.outcome)},
            {"answer", r.answer},
            {"sql", sql},
            {"queries", queries},
            {"columns", columns_json(rows.result.columns)},
            {"rows", rows_json(rows.result.rows)},
            {"row_count", rows.result.row_count},
            {"rows_left_out", rows.result.rows_left_out},
            {"notes", r.notes},
            {"chart", chart},
            {"answer_fallback", r.answer_fallback}}}};
}

}  // namespace askdb_cli::mcp
