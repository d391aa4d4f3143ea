/*
 * Graph nodes for the SQL answer path; each reads the shared state record and returns an Update of
 * the fields it writes. TableNamesLookup lists the tables, and RewriteQuery restates the question
 * against the whole schema. RelevantTableNames asks the model which tables matter, and
 * RelevantSchemas fetches their descriptions plus matched notes. SQLGeneration writes a first or
 * corrected query. SQLSyntaxChecker accepts a checker's rewrite only if the database takes it
 * under EXPLAIN. SQLExecution mends dialect slips, skips repeats of failed queries and runs the
 * rest. generated_sql_query and sql_execution_result pair attempts with outcomes by index.
 */
#include "answer_nodes/sql_nodes.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "answer_nodes/run_notes.hpp"
#include "answer_nodes/schemas.hpp"
#include "answer_nodes/sql_routing.hpp"
#include "answer_prompts/answer_prompts.hpp"
#include "knowledge/notes_matcher.hpp"
#include "logging/logging.hpp"
#include "sql_text/sql_text.hpp"
#include "table_picker/catalog.hpp"
#include "text/text.hpp"

namespace answer_nodes {

using prompt_template::ChatPromptTemplate;
using prompt_template::HumanMessagePromptTemplate;
using prompt_template::Message;
using prompt_template::SystemMessagePromptTemplate;
using prompt_template::TemplateFormat;
using state_graph::State;
using state_graph::Update;
using state_graph::Value;

namespace {

// The system message of a first query; {dialect} is the database's dialect name.
constexpr const char* kGenerationSystem =
    "You are an agent designed to interact with a SQL database.\n"
    "Given an input question, create a syntactically correct {dialect} query to run, then look at "
    "the results of the query and return the answer.\n"
    "Unless the user specifies a specific number of examples they wish to obtain, always limit "
    "your query to at most 20 results.\n"
    "You can order the results by a relevant column to return the most interesting examples in "
    "the database.\n"
    "Never query for all the columns from a specific table, only ask for the relevant columns "
    "given the question.\n"
    "You have access to tools for interacting with the database.\n"
    "Only use the below tools. Only use the information returned by the below tools to "
    "construct your final answer.\n"
    "You MUST double check your query before executing it. If you get an error while executing a "
    "query, rewrite the query and try again.\n"
    "\n"
    "DO NOT make any DML statements (INSERT, UPDATE, DELETE, DROP etc.) to the database.\n"
    "\n"
    "If the question does not seem related to the database, just return \"I don't know\" as the "
    "answer.";

// Both placeholders are filled from the state's own values in SQLGeneration::generate_messages, so
// a first query is written for user_question, not for rewritten_question.
constexpr const char* kGenerationHuman =
    "{user_question}\n Schemas_from_relevant_tables: {schemas_from_relevant_tables}";

// A table-name list of the record as the tools and prompts take it: a list joined with ",", a
// text unchanged.
std::string table_names_text(const State& state, const char* field) {
  // Fields the tools and prompts take as a single comma-joined text may be stored either way, so
  // both shapes are read here.
  const Value& value = state.get(field);
  // A text is passed through untouched, even an empty one or one with spaces after the commas.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Elements are joined in order with no spaces, e.g. ["orders", "customers"] gives
      // "orders,customers"; one non-text element fails the whole list.
      if (!value[i].is_string())
        throw std::invalid_argument(std::string(field) +
                                    " must be a text or a list of table-name texts; it holds " +
                                    value.dump());
      if (i) out += ',';
      out += value[i].get_ref<const std::string&>();
    }
    return out;
  }
  // Numbers, objects and null land here; the message quotes what the field held so the failing
  // node's input can be seen.
  throw std::invalid_argument(std::string(field) +
                              " must be a text or a list of table-name texts, not " + value.dump());
}

// Keeps the order and copies only role and content, which is all the chat model is given.
std::vector<chat_model::ChatMessage> to_chat(const std::vector<Message>& messages) {
  std::vector<chat_model::ChatMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({m.role, m.content});
  return out;
}

// The generated queries, which must be a non-empty list of texts for the check and execution.
const Value& generated_queries(const State& state, const char* node) {
  // Only the last element is checked, since it is the attempt being checked or run; earlier
  // entries are compared, never parsed.
  const Value& queries = state.get("generated_sql_query");
  if (!queries.is_array() || queries.empty() || !queries.back().is_string())
    throw std::invalid_argument(std::string(node) +
                                " needs generated_sql_query to end in a query text; it holds " +
                                queries.dump());
  return queries;
}

// A model's text as it is quoted in results and the trace: one line, bounded.
std::string excerpt(std::string_view text) {
  // Trims first, cuts to 200 characters and turns line breaks into spaces. A 250-character answer
  // becomes 200 characters plus "...", 203 in all; one of exactly 200 gets no dots.
  constexpr std::size_t kMax = 200;
  std::string out(text::trim(text).substr(0, kMax));
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return text::trim(text).size() > kMax ? out + "..." : out;
}

// The names the dialect repairs match against: every listed table, and the columns of the
// tables whose descriptions the run fetched.
sql_text::Catalog catalog_of(const State& state) {
  // Either field may be missing or of another shape; the catalog then just lacks those names and
  // the repairs work with what is there.
  sql_text::Catalog catalog;
  if (state.has("table_names_from_db")) {
    const Value& listing = state.get("table_names_from_db");
    if (listing.is_string()) {
      // "orders, items,,users" gives orders, items and users: entries are trimmed and empty ones
      // dropped.
      for (const std::string_view name : text::split(listing.get_ref<const std::string&>(), ','))
        if (!text::trim(name).empty()) catalog.tables.emplace_back(text::trim(name));
    } else if (listing.is_array()) {
      // In the list form, non-text entries are skipped rather than rejected, unlike
      // table_names_text.
      for (const auto& name : listing)
        if (name.is_string()) catalog.tables.push_back(name.get<std::string>());
    }
  }
  if (state.has("schemas_from_relevant_tables") &&
      state.get("schemas_from_relevant_tables").is_string()) {
    for (const auto& table : table_picker::parse_table_descriptions(
             state.get("schemas_from_relevant_tables").get_ref<const std::string&>())) {
      // operator[] creates the entry, so a described table with no parsed columns still appears
      // with an empty list.
      auto& columns = catalog.columns[table.name];
      for (const auto& c : table.columns) columns.push_back(c.name);
    }
  }
  return catalog;
}

// The query with its dialect slips mended (see sql_text::repair_dialect).
sql_text::Repaired repaired_query(const std::string& sql, const std::string& dialect,
                                  const State& state) {
  // The catalog is rebuilt from the state on each call, so it always reflects the fields as they
  // are at that node.
  return sql_text::repair_dialect(sql, sql_text::dialect_of(dialect), catalog_of(state));
}

}  // namespace

// ---- TableNamesLookup ----

TableNamesLookup::TableNamesLookup(sql_database::CustomSQLDatabase db) : tool_(std::move(db)) {}

Update TableNamesLookup::invoke(const State& /*state*/, const Value& /*options*/) {
  // The state is not read: the tool's listing text is stored as is, and later nodes accept it in
  // that text form.
  return Update(Value{{"table_names_from_db", tool_._run()}});
}

// ---- RelevantTableNames ----

RelevantTableNames::RelevantTableNames(sql_database::CustomSQLDatabase db,
                                       const chat_model::AzureChatOpenAI& model)
    : dialect_(db.dialect()),
      model_(model.with_structured_output(RelevantTablesOutput())),
      template_(ChatPromptTemplate::from_messages(
          {SystemMessagePromptTemplate::from_template(answer_prompts::SQL_PREFIX),
           HumanMessagePromptTemplate::from_template(
               answer_prompts::GET_RELEVANT_TABLE_NAMES_TEMPLATE)})) {}

std::vector<Message> RelevantTableNames::generate_prompt(const State& state) const {
  // The rewritten question is preferred only when it is a non-empty text; initialisation sets it
  // to "", so a run with no rewrite asks with user_question.
  Value question = state.get("user_question");
  const Value& rewritten = state.get("rewritten_question");
  if (rewritten.is_string() && !rewritten.get_ref<const std::string&>().empty())
    question = rewritten;
  std::vector<Message> messages = template_.format_messages(
      Value{{"dialect", dialect_},
            {"user_question", question},
            {"table_names_from_db", table_names_text(state, "table_names_from_db")}});
  // Index 1 is the human message (the template has system then human); the tail is appended after
  // formatting, so its braces are never taken as placeholders.
  messages[1].content += answer_prompts::TAIL_GET_RELEVANT_TABLE_NAMES_TEMPLATE;
  return messages;
}

Update RelevantTableNames::invoke(const State& state, const Value& /*options*/) {
  const Value answer = model_.invoke(to_chat(generate_prompt(state)));
  // The structured output's relevant_tables goes into the record unchanged; RelevantSchemas reads
  // it as either a text or a list of texts.
  return Update(Value{{"relevant_tables", answer.at("relevant_tables")}});
}

// ---- RelevantSchemas ----

RelevantSchemas::RelevantSchemas(sql_database::CustomSQLDatabase db) : tool_(db) {
  // No matcher is built when there are no notes, and invoke then skips matching altogether.
  if (db.options().notes != nullptr && !db.options().notes->empty())
    notes_ = std::make_shared<const knowledge::NotesMatcher>(db.options().notes);
}

Update RelevantSchemas::invoke(const State& state, const Value& /*options*/) {
  const std::string names = table_names_text(state, "relevant_tables");
  std::string schemas = tool_._run(names);
  // Notes go after the table descriptions in the same text, so the generation prompt sees them as
  // part of the schemas.
  if (notes_ != nullptr) {
    // The rewritten question when there is one: it is the one the SQL is written for.
    const Value* rewritten =
        state.has("rewritten_question") ? &state.get("rewritten_question") : nullptr;
    const bool use_rewritten = rewritten != nullptr && rewritten->is_string() &&
                               !rewritten->get_ref<const std::string&>().empty();
    const Value& question = use_rewritten ? *rewritten : state.get("user_question");
    if (question.is_string())
      schemas += notes_->context_block(notes_->match(question.get_ref<const std::string&>()));
  }
  // Setting the prompt type here means each fresh pass through the schemas starts SQLGeneration on
  // its first-query template again.
  return Update(Value{{"sql_generation_prompt_type", "generation"},
                      {"schemas_from_relevant_tables", std::move(schemas)}});
}

// ---- SQLGeneration ----

SQLGeneration::SQLGeneration(sql_database::CustomSQLDatabase db,
                             const chat_model::AzureChatOpenAI& model)
    : model_(model.with_structured_output(SQLQueryInput())),
      dialect_(db.dialect()),
      generate_template_(ChatPromptTemplate::from_messages(
          {SystemMessagePromptTemplate::from_template(kGenerationSystem),
           HumanMessagePromptTemplate::from_template(kGenerationHuman)})),
      correct_template_(ChatPromptTemplate::from_messages(
          {SystemMessagePromptTemplate::from_template(answer_prompts::SQL_PREFIX),
           HumanMessagePromptTemplate::from_template(answer_prompts::CORRECT_SQL_TEMPLATE,
                                                     TemplateFormat::jinja2)})) {}

std::vector<Message> SQLGeneration::generate_messages(const State& state) const {
  const Value& mode = state.get("sql_generation_prompt_type");
  // Every state field is a template variable, plus dialect, which overrides any state field of
  // that name.
  Value variables = state.values();
  variables["dialect"] = dialect_;
  if (mode == "generation") return generate_template_.format_messages(variables);
  if (mode == "correction") {
    const Value& queries = state.get("generated_sql_query");
    const Value& results = state.get("sql_execution_result");
    Value pairs = Value::array();
    // Attempts and results are paired by index up to the shorter list: 3 queries and 2 results
    // give 2 pairs, leaving out the unrun last query.
    for (std::size_t i = 0; i < queries.size() && i < results.size(); ++i)
      pairs.push_back(Value::array({queries[i], results[i]}));
    variables["zipped_queries_errors"] = std::move(pairs);
    return correct_template_.format_messages(variables);
  }
  // Any other value of sql_generation_prompt_type, including a missing one, is an error rather
  // than a default.
  throw std::invalid_argument("Messages not generated correctly.");
}

Update SQLGeneration::invoke(const State& state, const Value& /*options*/) {
  // The timing covers prompt building and the model call, not the statement extraction after it.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Message> messages = generate_messages(state);
  const Value answer = model_.invoke(to_chat(messages));
  Value query = answer.at("sql_query");
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  logging::info("Invoke generate sql query tooks: " + logging::seconds_text(elapsed.count()));
  // Models put fences, tags and sentences around the query; the statement is what runs and what
  // the correction prompt shows. A text without one is kept as it came (execution says so).
  if (query.is_string()) {
    const sql_text::Extraction extracted =
        sql_text::extract_statement(query.get_ref<const std::string&>());
    // The answer is replaced only when a statement was found and something was stripped; with no
    // statement, the raw text is kept so execution can report it.
    if (!extracted.sql.empty() && !extracted.removed.empty()) {
      const std::string removed = text::join(extracted.removed, ", ");
      logging::debug("SQL generation: took the statement out of the answer (removed " + removed +
                     ")");
      count_repair("sql_extracted", "removed " + removed);
      query = extracted.sql;
    }
  }
  // The record keeps every attempt in generated_sql_query, and later nodes compare the last one
  // with earlier ones, so a single attempt goes out as a one-element list instead of through
  // overwrite.
  return Update(Value{{"generated_sql_query", Value::array({query})}});
}

// ---- SQLSyntaxChecker ----

SQLSyntaxChecker::SQLSyntaxChecker(sql_database::CustomSQLDatabase db,
                                   const chat_model::AzureChatOpenAI& model)
    : db_(db), tool_(std::move(db), model) {}

Update SQLSyntaxChecker::invoke(const State& state, const Value& /*options*/) {
  const Value& queries = generated_queries(state, "the syntax check");
  const std::string& last = queries.back().get_ref<const std::string&>();
  Update update;
  // The extracted statement, not the raw answer, is what counts as "the generated query" in every
  // branch below.
  const std::string generated = sql_text::extract_statement(last).sql;
  if (generated.empty()) {
    // Nothing to check: execution records that the answer held no statement.
    count_repair("check_skipped", "no SQL statement to check in " + excerpt(last));
    return update;
  }
  // When the kept query differs from the stored text, the whole list is overwritten with only its
  // last element swapped, e.g. "```sql SELECT 1```" becomes "SELECT 1".
  auto keep = [&](const std::string& query) {
    if (query != last) {
      Value replaced = queries;
      replaced.back() = query;
      update.overwrite("generated_sql_query", std::move(replaced));
    }
    return update;
  };
  // The checker tool is given the stored text as the model wrote it, fences and all.
  const std::string answer = tool_._run(last);
  const sql_text::Extraction checked = sql_text::extract_statement(answer);
  if (checked.sql.empty()) {
    // A verdict alone ("No mistakes found."): the generated query stands.
    logging::debug("SQL check: the checker's answer holds no statement; the generated query runs");
    count_repair("checker_answer_kept_query",
                 "the checker's answer holds no SQL statement: " + excerpt(answer));
    return keep(generated);
  }
  if (!checked.removed.empty())
    count_repair("sql_extracted",
                 "removed " + text::join(checked.removed, ", ") + " from the checker's answer");
  // An unchanged statement needs no database round trip.
  if (checked.sql == generated) return keep(generated);
  // The checker's query replaces the generated one only when the database accepts it without
  // running it; a checker that broke a query must not cost a correction round.
  const std::string planned = repaired_query(checked.sql, db_.dialect(), state).sql;
  try {
    // Only a DatabaseError counts as rejection; any other exception from run leaves this node.
    db_.run("EXPLAIN " + planned, "one", false);
  } catch (const sql_database::DatabaseError& e) {
    logging::debug(std::string("SQL check: the database does not accept the checker's query (") +
                   e.what() + "); the generated query runs");
    count_repair("checker_answer_rejected",
                 std::string("the database does not accept the checker's query (") + e.what() +
                     "); the generated query runs");
    return keep(generated);
  }
  return keep(checked.sql);
}

// ---- SQLExecution ----

SQLExecution::SQLExecution(sql_database::CustomSQLDatabase db, std::size_t max_result_rows)
    : db_(std::move(db)), max_result_rows_(max_result_rows) {}

Update SQLExecution::invoke(const State& state, const Value& /*options*/) {
  // Stays null when the node runs outside a scope or the observer is not a QueryResultListener;
  // each report below checks for that.
  QueryResultListener* listener = nullptr;
  if (const state_graph::NodeScope* scope = state_graph::current_node_scope();
      scope != nullptr && scope->observer != nullptr)
    listener = dynamic_cast<QueryResultListener*>(scope->observer);
  const Value& queries = generated_queries(state, "SQL execution");
  const std::string& last = queries.back().get_ref<const std::string&>();
  // Each failure reports to the listener, then writes its result as a one-element list plus
  // execution_success false. The "None" marker is shown to the listener as a sentence instead.
  auto failed = [&](const std::string& sql, Value result, Update update = Update()) {
    if (listener != nullptr) {
      const std::string why =
          result == "None" ? std::string("the query gave no rows") : result.get<std::string>();
      listener->on_query(sql, nullptr, why);
    }
    update.values["sql_execution_result"] = Value::array({std::move(result)});
    update.values["execution_success"] = false;
    return update;
  };
  const sql_text::Extraction extracted = sql_text::extract_statement(last);
  // The result starts with kNoStatementResult, which hopeless_attempt in sql_routing looks for to
  // skip further corrections.
  if (extracted.sql.empty()) return failed(last, std::string(kNoStatementResult) + excerpt(last));

  // Slips of another dialect are mended before the query runs, and the query as it ran is the
  // one the record keeps, so the correction prompt and the user see it.
  const sql_text::Repaired repaired = repaired_query(extracted.sql, db_.dialect(), state);
  const std::string& query = repaired.sql;
  Update update;
  // The record is overwritten whenever the repaired statement differs from the stored text, so
  // fences removed by extraction also leave the record.
  if (query != last) {
    Value replaced = queries;
    replaced.back() = query;
    update.overwrite("generated_sql_query", std::move(replaced));
  }
  if (!repaired.repairs.empty()) {
    std::vector<std::string> details;
    for (const auto& r : repaired.repairs) {
      details.push_back(r.detail);
      count_repair(r.kind, r.detail);
    }
    logging::debug("SQL execution: mended before running: " + text::join(details, "; "));
    // A single note lists all repairs for the run, while each repair is counted separately under
    // its own kind.
    add_note("The SQL was changed before it ran: " + text::join(details, "; "));
  }

  // The same query failed before: it would fail the same way, so it is not paid for again.
  const Value& results = state.get("sql_execution_result");
  // i + 1 < size leaves out the current attempt, and i < results.size() skips attempts without a
  // result. With queries [A, B, A] and results [e1, e2], the current A matches at 0 and e1 is
  // reported again without running.
  for (std::size_t i = 0; i + 1 < queries.size() && i < results.size(); ++i) {
    if (queries[i] == query) return failed(query, results[i], std::move(update));
  }

  std::string result;
  sql_database::QueryResult table;
  try {
    // Rows beyond max_result_rows_ are not fetched into table, so the row count below never
    // exceeds it.
    result = db_.run_with_result(query, table, max_result_rows_);
  } catch (const sql_database::DatabaseError& e) {
    if (listener != nullptr) listener->on_query(query, nullptr, e.what());
    // The database's message becomes the result, which the correction prompt later shows paired
    // with this query.
    update.values["sql_execution_result"] = Value::array({e.what()});
    update.values["execution_success"] = false;
    return update;
  }
  // An empty result text is a failure stored as "None", so the correction loop retries a query
  // that found no rows.
  if (result.empty()) {
    if (listener != nullptr) listener->on_query(query, &table, "the query gave no rows");
    update.values["sql_execution_result"] = Value::array({"None"});
    update.values["execution_success"] = false;
    return update;
  }
  if (listener != nullptr) listener->on_query(query, &table, "");

  // A limit the model added on its own that the result fills exactly may have cut the answer.
  if (const auto limit = sql_text::top_level_limit(query); limit && *limit > 1) {
    const Value& question = state.get("user_question");
    if (question.is_string() &&
        !sql_text::asks_for_a_number(question.get_ref<const std::string&>()) &&
        !sql_text::asks_for_a_ranking(question.get_ref<const std::string&>()) &&
        table.row_count == static_cast<std::size_t>(*limit))
      add_note("the query was limited to " + std::to_string(*limit) + " rows");
  }
  update.values["sql_execution_result"] = Value::array({std::move(result)});
  update.values["execution_success"] = true;
  // A success also starts the pandas stage on its first-time prompt.
  update.values["pandas_generation_prompt_type"] = "generation";
  return update;
}

// ---- RewriteQuery ----

RewriteQuery::RewriteQuery(sql_database::CustomSQLDatabase db,
                           const chat_model::AzureChatOpenAI& model, RewriteOptions options)
    : model_(model.with_structured_output(RewriteQueryOutput())),
      tool_(std::move(db)),
      template_(ChatPromptTemplate::from_messages(
          {SystemMessagePromptTemplate::from_template(answer_prompts::REWRITE_QUESTION_TEMPLATE)})),
      options_(options) {}

std::vector<Message> RewriteQuery::generate_prompt(const State& state) const {
  const std::string names = table_names_text(state, "table_names_from_db");
  // The descriptions of every listed table are fetched, since the rewrite has not yet narrowed the
  // tables.
  std::string schemas = tool_._run(names);
  const std::size_t budget = options_.schema_budget_chars;
  // A budget of 0 means no limit.
  if (budget != 0 && schemas.size() > budget) {
    // The whole description would not fit any model's context on a large database; the
    // columns and their types are what a rewrite against the schema needs.
    const auto tables = table_picker::parse_table_descriptions(schemas);
    if (!tables.empty()) {
      schemas = table_picker::compact_schema_text(tables, budget);
    } else {
      const std::string note = "\n... the description was cut here to fit the prompt.";
      // With a budget of 100 and the note's 52 characters, the first 48 characters are kept, then
      // the note, 100 in all. A budget of 30 or less gets only the note's first characters.
      schemas = budget > note.size() ? schemas.substr(0, budget - note.size()) + note
                                     : note.substr(0, budget);
    }
  }
  return template_.format_messages(
      Value{{"user_question", state.get("user_question")}, {"schemas_from_all_tables", schemas}});
}

Update RewriteQuery::invoke(const State& state, const Value& /*options*/) {
  const Value answer = model_.invoke(to_chat(generate_prompt(state)));
  // The nodes that pick tables and fetch schemas prefer this field whenever it is a non-empty
  // text.
  return Update(Value{{"rewritten_question", answer.at("rewritten_question")}});
}

}  // namespace answer_nodes
