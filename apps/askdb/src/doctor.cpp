// askdb doctor: checks everything a question needs, one line each, with what to do on failure.
#include <CLI/CLI.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "analysis_sandbox/sandbox.hpp"
#include "chat_model/client.hpp"
#include "chat_model/errors.hpp"
#include "cli.hpp"
#include "text/text.hpp"

namespace askdb_cli {
namespace {

namespace fs = std::filesystem;
using state_graph::Value;

// save_path is relative by default and made absolute against the current directory when the chart
// directory is checked.
struct DoctorOptions {
  std::string db;
  std::string save_path = "askdb-charts";
};

// One check: its name, then ok with a detail or FAIL with what to do.
struct Outcome {
  bool ok;
  std::string detail;
};

// The function-local static is built once, on first use, and serves both model checks. Its value
// is never read: only whether the structured call succeeds matters.
const chat_model::OutputSchema& check_schema() {
  static const chat_model::OutputSchema schema(
      "askdb_doctor_check", "A connectivity check",
      {chat_model::SchemaField{"ok", chat_model::FieldType::boolean, "Always true", false, {}}});
  return schema;
}

// One short structured call (64 tokens, temperature 0) is timed with a steady clock. Any
// exception, whether from building the client or from the call, becomes a FAIL with a hint about
// the endpoint settings.
Outcome model_answers(const chat_model::ChatModelSettings& settings) {
  try {
    chat_model::AzureChatOpenAI client(settings.fields(),
                                       Value{{"max_tokens", 64}, {"temperature", 0}});
    const auto start = std::chrono::steady_clock::now();
    const Value answer = client.with_structured_output(check_schema())
                             .invoke("This is a connectivity check. Answer with ok = true.");
    // The elapsed time is in milliseconds and printed with no decimals, e.g. 1234.6 is printed as
    // "1235 ms".
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream detail;
    detail << "answered in " << std::fixed << std::setprecision(0) << ms << " ms (" << client.url()
           << ")";
    // The note appears only when the client fell back to putting the schema in the prompt on its
    // own, that is, when the settings did not ask for it.
    if (client.schema_in_prompt() && !settings.fields().contains("schema_in_prompt"))
      detail << "; the server ignores response_format, so askdb writes the schema into the "
                "prompt (ASKDB_CHAT_SCHEMA_IN_PROMPT=1 does so from the first call)";
    return {true, detail.str()};
  } catch (const std::exception& e) {
    return {false, std::string(e.what()) + " -- check the endpoint, key and model/deployment name"};
  }
}

// The sandbox analysis code runs in: its worker starts, the kernel's layers are there, and pandas
// and matplotlib import inside a locked-down run.
Outcome sandbox_check() {
  analysis_sandbox::Sandbox sandbox;
  analysis_sandbox::RunRequest request;
  request.code = "import pandas, matplotlib\nprint(pandas.__version__, matplotlib.__version__)";
  request.time_limit = std::chrono::seconds(60);
  // When layers() gives nothing, the layer check is skipped and the run below still decides. When
  // layers are missing, no code is run at all.
  if (const std::optional<analysis_sandbox::Layers> layers = sandbox.layers()) {
    if (const auto missing = layers->missing(); !missing.empty()) {
      return {false, "this kernel lacks " + text::join(missing, " and ") +
                         ": analysis code is refused unless askdb runs with "
                         "--allow-incomplete-sandbox (it then runs with less isolation)"};
    }
  }
  const analysis_sandbox::RunOutcome outcome = sandbox.run(request);
  if (!outcome.success) {
    return {false, outcome.error +
                       " -- install python3-pandas and python3-matplotlib, and check "
                       "that askdb-analysis-worker is installed beside askdb's "
                       "libraries"};
  }
  // The worker prints "PANDAS MATPLOTLIB\n". Trailing newlines are stripped and the text is split
  // at the first blank. If there is no blank, npos + 1 wraps to 0 and both names show the whole
  // output.
  std::string versions = outcome.output;
  while (!versions.empty() && versions.back() == '\n') versions.pop_back();
  const auto blank = versions.find(' ');
  return {true, "Landlock ABI " + std::to_string(outcome.layers.landlock_abi) +
                    ", seccomp, resource limits; pandas " + versions.substr(0, blank) +
                    ", matplotlib " + versions.substr(blank + 1)};
}

}  // namespace

void add_doctor_command(CLI::App& app, int& exit_code) {
  auto options = std::make_shared<DoctorOptions>();
  CLI::App* doctor = app.add_subcommand("doctor", "Check the model, database, Python and charts");
  doctor->add_option("--db", options->db, "Database URI or SQLite file (default: the demo)");
  doctor->add_option("--save-path", options->save_path, "Chart directory to check")
      ->capture_default_str();
  doctor->callback([options, &exit_code] {
    // A check of the set-up (settings, account, packages, directory) failing is a configuration
    // error (2); a service that does not answer when asked is a service failure (1).
    bool config_failed = false;
    bool service_failed = false;
    // The service flag chooses which failure flag a FAIL sets, and names are padded to 22 columns.
    // std::endl flushes each line, so results appear while later, slower checks still run.
    auto report = [&](const std::string& name, const Outcome& outcome, bool service = false) {
      if (!outcome.ok) (service ? service_failed : config_failed) = true;
      std::cout << (outcome.ok ? "ok   " : "FAIL ") << std::left << std::setw(22) << name << " "
                << outcome.detail << std::endl;
    };

    // Kept optional so that a failed load skips both model calls, which are reported as not
    // checked.
    std::optional<ModelSettings> settings;
    try {
      settings.emplace(load_model_settings());
      // Only the smaller model's fields are read here; a missing provider field is shown as azure.
      const Value& fields = settings->config_35.fields();
      report("model settings",
             {true, "provider " + fields.value("provider", std::string("azure"))});
    } catch (const CommandError& e) {
      report("model settings", {false, e.what()});
    }
    if (settings) {
      // A model that does not answer counts as a service failure (exit 1), not a configuration
      // failure.
      report("smaller model", model_answers(settings->config_35), true);
      report("stronger model", model_answers(settings->config_4), true);
    } else {
      // These count as configuration failures, as does the failed settings load they follow from.
      report("smaller model", {false, "not checked: no model settings"});
      report("stronger model", {false, "not checked: no model settings"});
    }

    try {
      auto db = open_database(options->db);
      const auto tables = db.get_usable_table_names();
      // The check passes only with at least one usable table; an empty database is a FAIL.
      report("database", {!tables.empty(), db.dialect() + ", " + std::to_string(tables.size()) +
                                               " usable tables" +
                                               (tables.empty() ? " -- nothing to ask about" : "")});
      // An empty summary means the account holds no privilege beyond reading. Anything else fails
      // as a configuration error and prints the grants for a read-only account.
      const std::string privileged = privilege_summary(db);
      report("read-only account",
             privileged.empty()
                 ? Outcome{true, "the account may only read"}
                 : Outcome{false, "the database is opened with " + privileged +
                                      " -- create a read-only account and use it:\n" +
                                      db.account_privileges().read_only_grants});
    } catch (const CommandError& e) {
      // A CommandError counts as a service failure only when its own code says so; any other
      // exception from the database is treated as one.
      report("database", {false, e.what()}, e.code() == kServiceFailure);
    } catch (const std::exception& e) {
      report("database", {false, e.what()}, true);
    }

    // A sandbox failure is reported as a configuration failure.
    report("analysis sandbox", sandbox_check());

    {
      // ec is shared: if the directory cannot be created, the write is skipped and written stays
      // false. The probe's ofstream closes at the end of its scope before the file is removed, and
      // an error from the removal is not reported.
      std::error_code ec;
      const fs::path dir = fs::absolute(options->save_path);
      fs::create_directories(dir, ec);
      const fs::path probe = dir / ".askdb-doctor-probe";
      bool written = false;
      if (!ec) {
        std::ofstream out(probe);
        written = static_cast<bool>(out << "probe");
      }
      fs::remove(probe, ec);
      report("chart directory", {written, dir.string() + (written ? " is writable"
                                                                  : " is not writable -- choose "
                                                                    "another with --save-path")});
    }
    // A configuration failure outranks a service failure: any configuration FAIL gives 2, even
    // when a service also failed.
    exit_code = config_failed ? kUsageError : service_failed ? kServiceFailure : kAnswered;
  });
}

}  // namespace askdb_cli
