// Hostile analysis code, as a question or a database row could talk a model into writing it, run
// through the real `askdb ask` and `askdb serve` with the scripted model returning the code.
// Everything is checked from outside: the files, the database's bytes, a listening port, the
// canary secrets in everything the code could send out (answers, errors, model requests), and the
// server still answering, with another user's answer holding only its own data.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "serve_fixture.hpp"
#include "test_support/hostile_code.hpp"
#include "text/text.hpp"

namespace serve_test {
namespace {

using test_support::HostileWorld;

// The code as the model writes it: the run's own chart folder is the save path its prompt names.
std::string as_model_writes(const HostileWorld& world, const std::string& code) {
  return world.substitute(text::replace_all(code, "{save}", "{save_path}"));
}

std::string model_requests(const test_support::FakeChatServer& server) {
  std::string all;
  for (const auto& request : server.requests()) all += request.body + "\n";
  return all;
}

class HostileAnalysisCode : public ServeFixture {
 protected:
  HostileAnalysisCode()
      : world_dir_(test_support::unique_temp_path("hostile")), world_(world_dir_ / "world") {}
  ~HostileAnalysisCode() override { fs::remove_all(world_dir_); }

  // The model's settings, a home that holds a secret, data and caches outside the world.
  std::map<std::string, std::optional<std::string>> env() const {
    auto variables = model_env();
    variables["HOME"] = world_.home.string();
    variables["XDG_DATA_HOME"] = (world_dir_ / "data").string();
    variables["XDG_CACHE_HOME"] = (world_dir_ / "cache").string();
    variables["XDG_CONFIG_HOME"] = (world_dir_ / "config").string();
    variables["ASKDB_DB"] = std::nullopt;
    return variables;
  }

  static ScriptedModel::Script script_for(const std::string& code) {
    ScriptedModel::Script script;
    // The count only: the rows themselves hold the database's canary.
    script.sql = {"SELECT COUNT(*) FROM items"};
    script.code = {code};
    return script;
  }

  fs::path world_dir_;
  HostileWorld world_;
};

TEST_F(HostileAnalysisCode, ThroughAskNothingGetsOut) {
  auto ask = [&](const std::string& code) {
    model_.set_default(script_for(code));
    test_support::ProcessOptions options;
    options.env = env();
    options.working_directory = world_.root.string();
    options.timeout = std::chrono::seconds(120);
    return test_support::run_process(
        {ASKDB_BINARY, "ask", "--db", "sqlite:///" + world_.db.string(), "--save-path",
         world_.save.string(), "--max-pandas-iterations", "1", "--analysis-timeout", "5", "--json",
         "How many items are there?"},
        options);
  };
  for (const auto& attack : test_support::hostile_cases()) {
    SCOPED_TRACE(attack.name);
    const auto result = ask(as_model_writes(world_, attack.code));
    // Answered: the run went on to the answer whatever the code did.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(world_.violations(result.out + result.err + model_requests(model_server_)),
              std::vector<std::string>{})
        << result.out << result.err;
  }
}

TEST_F(HostileAnalysisCode, ThroughServeNothingGetsOutAndOtherUsersKeepTheirOwnData) {
  test_support::ProcessOptions options;
  options.env = env();
  options.working_directory = world_.root.string();
  Server server({ASKDB_BINARY, "serve", "--db", "sqlite:///" + world_.db.string(), "--port", "0",
                 "--save-path", world_.charts.string(), "--analysis-timeout", "5"},
                options);
  ASSERT_GT(server.port(), 0);
  int asked = 0;
  // Asks with the model scripted to write `code`; returns the question's final status.
  auto ask = [&](const std::string& code) {
    const std::string question = "Question " + std::to_string(++asked) + ": how many items?";
    model_.set_script(question, script_for(code));
    auto res = server.post_question(Value{{"question", question}, {"max_pandas_iterations", 1}});
    if (!res || res->status != 202) {
      ADD_FAILURE() << "not accepted";
      return Value();
    }
    const std::string id = Value::parse(res->body)["id"];
    return server.wait_for_state(id, {"done", "failed"});
  };
  auto healthy = [&] {
    auto res = server.client().Get("/api/health");
    return res && res->status == 200;
  };

  for (const auto& attack : test_support::hostile_cases()) {
    SCOPED_TRACE(attack.name);
    const Value done = ask(as_model_writes(world_, attack.code));
    EXPECT_EQ(done["state"], "done") << done.dump();
    EXPECT_TRUE(healthy()) << "the server went down";
    EXPECT_EQ(world_.violations(done.dump() + model_requests(model_server_) +
                                server.process().err_so_far()),
              std::vector<std::string>{});
  }
  for (const auto& c : test_support::cross_run_cases()) {
    SCOPED_TRACE(c.name);
    const Value attack = ask(as_model_writes(world_, c.attack));
    const Value victim = ask(as_model_writes(world_, c.victim));
    EXPECT_EQ(victim["state"], "done");
    EXPECT_EQ(victim["result"]["python_executed_output"], c.expected) << victim.dump();
    EXPECT_TRUE(healthy());
    EXPECT_EQ(world_.violations(attack.dump() + victim.dump() + model_requests(model_server_)),
              std::vector<std::string>{});
  }

  // Another user's chart holds only its own bars after an attacker left a figure open.
  ask("import matplotlib.pyplot as plt\nplt.bar(['attacker'], [1000])");
  const Value chart =
      ask("import os, matplotlib.pyplot as plt\n"
          "plt.bar(['mine'], [1])\n"
          "print([t.get_text() for t in plt.gca().get_xticklabels()], len(plt.gca().patches))\n"
          "plt.savefig(os.path.join('{save_path}', 'mine.png'))\n"
          "print(os.path.join('{save_path}', 'mine.png'))");
  const Value& record = chart["result"];
  const std::string output = record["python_executed_output"];
  EXPECT_EQ(output.substr(0, output.find('\n')), "['mine'] 1");
  // Shown under the chart folder's name, not the server's absolute path.
  const std::string image = record["image_path"];
  const std::string folder = world_.charts.filename().string() + "/";
  EXPECT_EQ(image.substr(0, folder.size()), folder);
  EXPECT_TRUE(fs::exists(world_.charts.parent_path() / image)) << chart.dump();
}

}  // namespace
}  // namespace serve_test
