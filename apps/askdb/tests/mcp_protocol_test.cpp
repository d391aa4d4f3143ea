// askdb mcp over real pipes: what a client that sends garbage, unknown methods and oversized
// messages gets back, and that the process goes on serving after each and ends cleanly when its
// input closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "sql_database/custom_sql_database.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace {

namespace fs = std::filesystem;
using Value = nlohmann::ordered_json;

class McpProtocol : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::unique_temp_path("mcp");
    fs::create_directories(dir_);
    db_path_ = dir_ / "shop.db";
    sql_database::create_database_from_sql(db_path_.string(),
                                           test_support::read_file(ASKDB_DEMO_SEED));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs askdb mcp with `input` on its standard input and no model configured.
  test_support::ProcessResult mcp(const std::string& input,
                                  std::vector<std::string> extra = {}) const {
    test_support::ProcessOptions options;
    options.env = {{"AZURE_OPENAI_ENDPOINT", std::nullopt},
                   {"OPENAI_BASE_URL", std::nullopt},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"ASKDB_DB", std::nullopt}};
    options.stdin_text = input;
    options.timeout = std::chrono::seconds(60);
    std::vector<std::string> argv = {ASKDB_BINARY, "mcp", "--db", db_path_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test_support::run_process(argv, options);
  }

  static std::vector<Value> messages(const std::string& out) {
    std::vector<Value> parsed;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const Value v = Value::parse(line, nullptr, false);
      EXPECT_FALSE(v.is_discarded()) << "standard output holds a line that is not JSON: " << line;
      parsed.push_back(v);
    }
    return parsed;
  }

  fs::path dir_;
  fs::path db_path_;
};

TEST_F(McpProtocol, BadInputGetsTheRightErrorAndTheServerGoesOn) {
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string oversized = R"({"jsonrpc":"2.0","id":90,"method":"ping","params":{"pad":")" +
                                std::string(kLimit * 3, 'x') + R"("}})";
  // Each line, and what comes back for it: a result, an error code, or nothing (notifications).
  struct Case {
    std::string line;
    Value id;  // the response's id (null for errors that cannot name the request)
    int code;  // 0: a result
    bool answered;
    std::string message;  // a part of the error's message
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       1, 0, true, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, 0, false, ""},
      {"this is not json", nullptr, -32700, true, "Parse error"},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping")", nullptr, -32700, true, "Parse error"},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\",\"params\":{\"a\":\"\xC3\x28\"}}",
       nullptr, -32700, true, "UTF-8"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})", 4, -32601, true, "'prompts/list'"},
      {R"({"jsonrpc":"2.0","id":"five","method":"tools/call","params":{"name":"run_sql","arguments":{"sql":5}}})",
       "five", -32602, true, "arguments.sql must be string, got integer"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"drop_everything","arguments":{}}})",
       6, -32602, true, "unknown tool 'drop_everything'; the tools are list_tables"},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"run_sql","arguments":{"sql":"SELECT 1","extra":true}}})",
       7, -32602, true, "unknown property 'extra'"},
      {R"([{"jsonrpc":"2.0","id":8,"method":"ping"}])", nullptr, -32600, true, "batches"},
      {R"({"jsonrpc":"1.0","id":9,"method":"ping"})", 9, -32600, true, "\"2.0\""},
      {R"({"jsonrpc":"2.0","id":10})", 10, -32600, true, "no \"method\""},
      {R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", nullptr, -32600, true, "\"id\""},
      {R"({"jsonrpc":"2.0","id":11,"method":"ping","params":[1]})", 11, -32602, true, "object"},
      {"42", nullptr, -32600, true, "JSON object"},
      {oversized, nullptr, -32600, true, "at most 65536 bytes"},
      {R"({"jsonrpc":"2.0","method":"notifications/no_such_thing"})", nullptr, 0, false, ""},
      {R"({"jsonrpc":"2.0","id":12,"result":{}})", nullptr, 0, false, ""},
      {"", nullptr, 0, false, ""},
      {R"({"jsonrpc":"2.0","id":13,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{}}})",
       13, 0, true, ""},
      {R"({"jsonrpc":"2.0","id":14,"method":"ping"})", 14, 0, true, ""},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\r\n";
  // A tool call answered on a thread of its own, then a last message without a line break: both
  // are answered before the process ends.
  input +=
      R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"run_sql","arguments":{"sql":"SELECT 40 + 2 AS answer"}}})"
      "\n";
  input += R"({"jsonrpc":"2.0","id":16,"method":"ping"})";

  const auto r = mcp(input, {"--max-message-bytes", std::to_string(kLimit)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<Value> out = messages(r.out);
  Value call_result;
  for (auto it = out.begin(); it != out.end(); ++it) {
    if ((*it)["id"] == 15) {
      call_result = *it;
      out.erase(it);
      break;
    }
  }
  std::size_t k = 0;
  for (const auto& c : cases) {
    if (!c.answered) continue;
    ASSERT_LT(k, out.size()) << "no answer for " << c.line.substr(0, 200);
    const Value& m = out[k++];
    SCOPED_TRACE(c.line.substr(0, 200) + " -> " + m.dump().substr(0, 300));
    EXPECT_EQ(m["jsonrpc"], "2.0");
    EXPECT_EQ(m["id"], c.id);
    if (c.code == 0) {
      EXPECT_TRUE(m.contains("result"));
    } else {
      ASSERT_TRUE(m.contains("error"));
      EXPECT_EQ(m["error"]["code"], c.code);
      EXPECT_NE(m["error"]["message"].get<std::string>().find(c.message), std::string::npos);
    }
  }
  ASSERT_EQ(out.size(), k + 1) << r.out.substr(0, 2000);
  EXPECT_EQ(out[k]["id"], 16);

  EXPECT_EQ(out[0]["result"]["protocolVersion"], "2025-06-18") << "a version it knows is kept";
  EXPECT_EQ(out[0]["result"]["serverInfo"]["name"], "askdb");
  EXPECT_TRUE(out[0]["result"]["capabilities"].contains("tools"));
  // The unknown revision is answered with the newest this server speaks.
  const Value& second = out[k - 2];
  EXPECT_EQ(second["id"], 13);
  EXPECT_EQ(second["result"]["protocolVersion"], "2025-11-25");

  ASSERT_TRUE(call_result.is_object()) << "the tool call was answered before the end";
  EXPECT_EQ(call_result["result"]["structuredContent"]["rows"], Value::parse("[[42]]"));
  EXPECT_EQ(call_result["result"]["structuredContent"]["columns"][0]["name"], "answer");
  EXPECT_FALSE(call_result["result"].value("isError", false));
}

TEST_F(McpProtocol, AnOversizedLastLineAndAMissingDatabaseAreReported) {
  const auto big = mcp(std::string(300 * 1024, '{'), {"--max-message-bytes", "65536"});
  ASSERT_EQ(big.exit_code, 0) << big.err;
  const auto out = messages(big.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["error"]["code"], -32600);

  test_support::ProcessOptions options;
  options.stdin_text = "";
  const auto missing = test_support::run_process(
      {ASKDB_BINARY, "mcp", "--db", (dir_ / "no-such.db").string()}, options);
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "") << "nothing but protocol messages on standard output";
  EXPECT_NE(missing.err.find("no-such.db"), std::string::npos) << missing.err;
}

}  // namespace
