// askdb tables | describe TABLE... | sql "SELECT ...": the database side, without a model.
#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "cli.hpp"
#include "output_file.hpp"
#include "result_output.hpp"
#include "sql_database/sql_tools.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

// The subcommands' callbacks run after add_database_commands has returned, so the parsed values
// live in one shared instance that every callback captures. All three subcommands fill the same
// instance, db included.
struct DatabaseOptions {
  std::string db;
  std::vector<std::string> tables;
  std::vector<std::string> statement;
  std::string format = "table";
  std::string output;
  // Zero means no limit. The notice after a run is given only when this is non-zero.
  std::size_t max_rows = 0;
};

}  // namespace

void add_database_commands(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<DatabaseOptions>();

  CLI::App* tables = app.add_subcommand("tables", "List the tables and views askdb can use");
  add_database_option(tables, options->db);
  tables->callback([options, &exit_code] {
    // The database is opened outside the try, so a failure to open passes up as open_database
    // reports it and is not rewrapped as a listing failure.
    auto db = open_database(options->db);
    try {
      for (const auto& name : db.get_usable_table_names()) std::cout << name << "\n";
    } catch (const sql_database::DatabaseError& e) {
      throw CommandError(kServiceFailure, std::string("listing the tables failed: ") + e.what());
    }
    // The exit code is set only after the output has been written; a thrown CommandError leaves it
    // untouched.
    exit_code = kAnswered;
  });

  CLI::App* describe =
      app.add_subcommand("describe", "Show the CREATE statement and sample rows of tables");
  add_database_option(describe, options->db);
  // required() makes sure at least one name reaches get_table_info. An invalid_argument from it is
  // reported as a usage error; any other database error is reported as a service failure.
  describe->add_option("table", options->tables, "Table names")->required();
  describe->callback([options, &exit_code] {
    auto db = open_database(options->db);
    try {
      std::cout << db.get_table_info(options->tables) << "\n";
    } catch (const std::invalid_argument& e) {
      throw CommandError(kUsageError, e.what());
    } catch (const sql_database::DatabaseError& e) {
      throw CommandError(kServiceFailure, std::string("describing failed: ") + e.what());
    }
    exit_code = kAnswered;
  });

  CLI::App* sql = app.add_subcommand(
      "sql", "Run one read-only statement, under the same guard as the model's queries");
  add_database_option(sql, options->db);
  // The words are collected as a list and joined at the callback, so an unquoted `askdb sql SELECT
  // count(*) FROM t` still arrives as "SELECT count(*) FROM t".
  sql->add_option("statement", options->statement,
                  "One SQL statement (several words are joined with blanks)")
      ->required();
  sql->add_option("--format", options->format, "table, csv, tsv or json")->capture_default_str();
  sql->add_option("-o,--output", options->output,
                  "Write the rows to FILE instead of standard output (the format follows a .csv, "
                  ".tsv or .json name unless --format is given); FILE appears only when complete");
  sql->add_option("--max-rows", options->max_rows,
                  "Stop after N rows (default 0: every row, streamed in constant memory)");
  sql->callback([options, sql, &exit_code] {
    ResultFormat format = parse_result_format(options->format);
    // count("--format") is 0 only when the user did not give --format. The output name then
    // chooses the format, and the parsed default is the fallback, e.g. -o out.json gives JSON
    // while -o out.txt keeps "table".
    if (!options->output.empty() && sql->count("--format") == 0)
      format = format_for_file(options->output, format);
    const std::string statement = text::join(options->statement, " ");
    // The file is opened before the statement runs: a path that cannot be written costs nothing.
    std::optional<OutputFile> file;
    if (!options->output.empty()) file.emplace(options->output);
    auto db = open_database(options->db);
    std::ostream& out = file ? file->stream() : std::cout;
    // A file gets width 0, while standard output is laid out to the terminal's width.
    ResultWriter writer(out, format, file ? 0 : terminal_width());
    try {
      db.stream(statement, writer, options->max_rows);
    } catch (const sql_database::DatabaseError& e) {
      // A statement the database rejects, the read-only guard included, is treated as the user's
      // error (usage), not as a service failure.
      throw CommandError(kUsageError,
                         std::string("the database refused the statement: ") + e.what());
    }
    // The writer is finished before commit so the file holds every row; an exception before commit
    // leaves the file unpublished.
    writer.finish();
    if (file) {
      file->commit();
      warn("wrote " + std::to_string(writer.rows()) + (writer.rows() == 1 ? " row" : " rows") +
           " to " + options->output);
    }
    // The notice is given whenever the rows written reach the limit, e.g. --max-rows 10 with 10
    // rows written.
    if (options->max_rows != 0 && writer.rows() == options->max_rows)
      warn("stopped after " + std::to_string(options->max_rows) + " rows (--max-rows)");
    exit_code = kAnswered;
  });
}

}  // namespace askdb_cli
