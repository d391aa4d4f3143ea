// askdb serve against hostile traffic, over real loopback sockets: the limits its options set,
// each refused with its status and reason; the headers every response carries; what clients
// never learn (the server's paths, the model's address); the memory kept questions may take.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "serve_fixture.hpp"

namespace serve_test {
namespace {

using testing::HasSubstr;
using testing::Not;

class ServeLimits : public ServeFixture {};

using test_support::connect_loopback;
using test_support::read_to_end;

// Returns what follows the blank line ending the head, or an empty string when no such line
// arrived. For example, "HTTP/1.1 431 X\r\n\r\n{}" gives "{}".
std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// Starts the server with small limits so that each raw request below can break exactly one of
// them. It then checks the status, the JSON error's reason and the nosniff header on each refusal.
TEST_F(ServeLimits, EachLimitOfTheOptionsIsRefusedWithItsStatusAndReason) {
  auto server =
      serve({"--max-request-line", "128", "--max-header-count", "8", "--max-header-bytes", "1024",
             "--max-body-bytes", "2048", "--header-timeout", "0.5", "--body-timeout", "0.5"});
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::string nine_headers;
  // Eight lines here plus the Host line make nine header lines, one more than --max-header-count 8
  // allows.
  for (int i = 0; i < 8; ++i) nine_headers += "X-N" + std::to_string(i) + ": v\r\n";
  // Host and Content-Type are already in, so a case only adds the header that breaks its limit.
  auto post = [&](const std::string& headers, const std::string& body) {
    return "POST /api/questions HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
           headers + "\r\n" + body;
  };
  struct Case {
    std::string description;
    std::string request;
    int status;
    std::string reason;
  };
  // In the chunked case, the size "1000" is hex, so 4096 bytes, twice --max-body-bytes 2048. The
  // stalled-headers case never sends the blank line ending the head. The stalled-body case
  // promises 100 bytes but sends 12, so the 0.5 s timeouts must fire.
  const std::vector<Case> cases = {
      {"a long path", "GET /api/" + std::string(200, 'x') + " HTTP/1.1\r\n" + host + "\r\n", 414,
       "request line is longer than 128 bytes"},
      {"nine header lines", "GET /api/health HTTP/1.1\r\n" + host + nine_headers + "\r\n", 431,
       "more than 8 header lines"},
      {"a 2 kB cookie",
       "GET /api/health HTTP/1.1\r\n" + host + "Cookie: " + std::string(2000, 'c') + "\r\n\r\n",
       431, "larger than 1024 bytes"},
      {"a Content-Length of 1 GB", post("Content-Length: 1000000000\r\n", ""), 413,
       "larger than 2048 bytes"},
      {"a chunked body of 4 kB",
       post("Transfer-Encoding: chunked\r\n",
            "1000\r\n" + std::string(4096, ' ') + "\r\n0\r\n\r\n"),
       413, "larger than 2048 bytes"},
      {"headers that stop coming", "GET /api/health HTTP/1.1\r\n" + host, 408,
       "headers did not arrive within 0.5 s"},
      {"a body that stops coming", post("Content-Length: 100\r\n", "{\"question\":"), 408,
       "body did not arrive within 0.5 s"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "not valid HTTP/1.1"},
  };
  for (const auto& k : cases) {
    const std::string response = raw_exchange(port, k.request);
    EXPECT_EQ(status_of(response), k.status) << k.description << "\n" << response.substr(0, 300);
    const std::string body = body_of(response);
    // Stops this test when the body is not JSON, because the parse on the next line needs it.
    ASSERT_TRUE(Value::accept(body)) << k.description << ": " << body;
    EXPECT_THAT(Value::parse(body)["error"].get<std::string>(), HasSubstr(k.reason))
        << k.description;
    EXPECT_THAT(response, HasSubstr("X-Content-Type-Options: nosniff")) << k.description;
  }
  // The server is well after all of them.
  auto health = server->client().Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The 400 ms model delay keeps the question running, so its event streams stay open while streams
// and connections are counted.
TEST_F(ServeLimits, ConnectionsAndStreamsAreBoundedPerClientAndInAll) {
  model_.set_delay(std::chrono::milliseconds(400));
  auto server = serve({"--max-connections", "6", "--max-connections-per-client", "3",
                       "--max-streams-per-client", "1", "--max-streams-per-question", "2",
                       "--keep-alive-timeout", "30"});
  const int port = server->port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string id = server->ask("slow enough to stream");

  // Each connection comes from its own 127.0.0.x source address, which the server counts as a
  // separate client. The head is read one byte at a time and stops at its end, so no event data is
  // consumed. The socket is returned open so the stream keeps holding its place.
  auto open_stream = [&](const char* from) {
    const int fd = connect_loopback(port, from);
    const std::string request = "GET /api/questions/" + id + "/events HTTP/1.1\r\n" + host + "\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    return std::pair<int, std::string>{fd, head};
  };
  // One stream per client address, two per question.
  auto [s1, h1] = open_stream("127.0.0.2");
  EXPECT_EQ(status_of(h1), 200) << h1;
  auto [s2, h2] = open_stream("127.0.0.2");
  EXPECT_EQ(status_of(h2), 429) << h2;
  auto [s3, h3] = open_stream("127.0.0.3");
  EXPECT_EQ(status_of(h3), 200) << h3;
  auto [s4, h4] = open_stream("127.0.0.4");
  // A third stream on the same question is over --max-streams-per-question 2, even from a new
  // address.
  EXPECT_EQ(status_of(h4), 429) << h4;
  // Only s1 and s3 stay open after this, so the connection counts below start from two.
  for (int fd : {s2, s4}) ::close(fd);

  // Connections: three per address, six in all (s1 and s3 hold two).
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(connect_loopback(port, "127.0.0.2"));
  const int over_client = connect_loopback(port, "127.0.0.2");
  const std::string refused_client = read_to_end(over_client);
  EXPECT_EQ(status_of(refused_client), 429) << refused_client;
  EXPECT_THAT(body_of(refused_client), HasSubstr("this address has 3 connections open"));
  // s1, s3, two from .2 and two from .5 make six, the --max-connections limit. A seventh from a
  // fresh address is refused with 503 rather than 429.
  for (int i = 0; i < 2; ++i) held.push_back(connect_loopback(port, "127.0.0.5"));
  const int over_all = connect_loopback(port, "127.0.0.6");
  const std::string refused_all = read_to_end(over_all);
  EXPECT_EQ(status_of(refused_all), 503) << refused_all;
  EXPECT_THAT(body_of(refused_all), HasSubstr("6 connections open"));
  for (int fd : held) ::close(fd);
  for (int fd : {over_client, over_all, s1, s3}) ::close(fd);

  // The places come back once the clients leave.
  for (int i = 0; i < 100; ++i) {
    auto res = server->client().Get("/api/health");
    if (res && res->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The question itself still finishes despite the refused streams and connections.
  EXPECT_EQ(server->events(id).back().name, "done");
}

TEST_F(ServeLimits, EveryResponseCarriesNosniffAndApiResponsesACspAndChartsAreNotStored) {
  ScriptedModel::Script script;
  script.sql = {"SELECT name FROM categories"};
  script.code = {plot_code()};
  model_.set_default(script);
  auto server = serve();
  // A chart question, so that done carries a chart_url to fetch below.
  const std::string id = server->ask("Which category earned the most?");
  const Value done = server->events(id).back().data;
  ASSERT_TRUE(done["chart_url"].is_string()) << done.dump();
  struct Case {
    std::string target;
    int status;
    std::string csp;    // contained
    std::string cache;  // equal
  };
  const std::string api_csp = "default-src 'none'; frame-ancestors 'none'";
  // The page and script get script-src 'self' and no-cache. Every API response and every 404,
  // chart misses included, gets api_csp and no-store. A stored chart gets a sandbox policy. The 24
  // f's are an id no question has.
  const std::vector<Case> cases = {
      {"/", 200, "script-src 'self'", "no-cache"},
      {"/app.js", 200, "script-src 'self'", "no-cache"},
      {"/api/health", 200, api_csp, "no-store"},
      {"/api/tables", 200, api_csp, "no-store"},
      {"/api/graph", 200, api_csp, "no-store"},
      {"/api/questions/" + id, 200, api_csp, "no-store"},
      {"/api/questions/" + id + "/events", 200, api_csp, "no-store"},
      {"/api/questions/ffffffffffffffffffffffff", 404, api_csp, "no-store"},
      {"/nothing", 404, api_csp, "no-store"},
      {done["chart_url"].get<std::string>(), 200, "sandbox", "no-store"},
      {"/charts/nothing.png", 404, api_csp, "no-store"},
  };
  for (const auto& k : cases) {
    auto res = server->client().Get(k.target);
    ASSERT_TRUE(res) << k.target;
    EXPECT_EQ(res->status, k.status) << k.target;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << k.target;
    EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr(k.csp)) << k.target;
    EXPECT_EQ(res->get_header_value("Cache-Control"), k.cache) << k.target;
  }
}

// Everything a client can read about the question, its events and its status is joined into one
// string. It must not hold the fixture's directory, while the chart is still named by its
// folder-relative path.
TEST_F(ServeLimits, ClientsNeverSeeTheServersPathsOrTheModelsAddressButTheLogDoes) {
  ScriptedModel::Script script;
  script.sql = {"SELECT name FROM categories"};
  script.code = {plot_code()};
  model_.set_default(script);
  auto server = serve();
  const std::string id = server->ask("Which category earned the most?");
  const auto events = server->events(id);
  ASSERT_EQ(events.back().name, "done");
  std::string seen;
  for (const auto& e : events) seen += e.data.dump();
  seen += server->status(id).dump();
  EXPECT_THAT(seen, Not(HasSubstr(dir_.string())));
  EXPECT_THAT(seen, HasSubstr("charts/" + id + "/revenue.png"))
      << "the chart is named under its folder's name";

  // A model service that cannot be reached: the question fails, saying so without its address.
  const int dead_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // nothing listens there now
    return ntohs(addr.sin_port);
  }();
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead_port) + "/v1";
  // A second server whose model base URL points at the dead port.
  auto unreachable = serve({}, {{"OPENAI_BASE_URL", dead_url}});
  const std::string failed = unreachable->ask("Which category earned the most?");
  const auto failed_events = unreachable->events(failed);
  ASSERT_EQ(failed_events.back().name, "error");
  std::string told;
  for (const auto& e : failed_events) told += e.data.dump();
  told += unreachable->status(failed).dump();
  EXPECT_THAT(told, Not(HasSubstr(dead_url)));
  // The bare port number is checked too, so a reworded address would still be caught.
  EXPECT_THAT(told, Not(HasSubstr(std::to_string(dead_port))));
  EXPECT_THAT(told, HasSubstr("the model service"));
  // The log is read from stderr only after the process exits, so the server is stopped first.
  unreachable->process().signal(SIGTERM);
  const auto stopped = unreachable->process().wait(std::chrono::seconds(60));
  EXPECT_THAT(stopped.err, HasSubstr(dead_url)) << "the server's log keeps the address";
}

// Each answer is 200 × 1000 = 200,000 bytes, so eight take 1.6 MB against the 1,048,576 of one
// MiB. At most five answers' text fits, fewer with the rest of each record.
TEST_F(ServeLimits, KeptQuestionsAreBoundedByBytesOldestForgottenFirst) {
  ScriptedModel::Script script;
  script.sql = {"SELECT name FROM categories"};
  // A 200 kB answer each.
  script.final_answer = [](const test_support::RecordedRequest&) {
    return Value{{"final_response", std::string(200 * 1000, 'a')}, {"image_path", ""}};
  };
  model_.set_default(script);
  auto server = serve({"--kept-megabytes", "1"});
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back(server->ask("question " + std::to_string(i)));
    // Each question finishes before the next is asked, so ids.front() is the oldest kept question.
    server->wait_for_state(ids.back(), {"done", "error"});
  }
  const Value health = Value::parse(server->client().Get("/api/health")->body);
  // The server's own count of kept bytes must stay under the byte limit.
  EXPECT_LE(health["kept_bytes"].get<std::size_t>(), 1024u * 1024u) << health.dump();
  EXPECT_GE(health["kept"].get<int>(), 1);
  EXPECT_LT(health["kept"].get<int>(), 8) << "200 kB answers: not all eight fit in 1 MiB";
  EXPECT_EQ(server->client().Get("/api/questions/" + ids.front())->status, 404)
      << "the oldest is forgotten first";
  EXPECT_EQ(server->client().Get("/api/questions/" + ids.back())->status, 200);
}

// Each case sets one limit option outside its range. The process must exit with status 2 and its
// stderr must name the allowed range.
TEST_F(ServeLimits, LimitOptionsOutOfRangeAreRefusedNamingTheRange) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--max-connections", "0"}, "--max-connections must be from 1 to"},
      {{"--max-header-bytes", "10"}, "--max-header-bytes must be from 256 to"},
      {{"--max-body-bytes", "100"}, "--max-body-bytes must be from 1024 to"},
      {{"--header-timeout", "0"}, "--header-timeout must be from 0.1 to 3600 seconds"},
      {{"--kept-megabytes", "0"}, "--kept-megabytes must be from 1 to"},
  };
  for (const auto& [extra, message] : cases) {
    test_support::ProcessOptions options;
    options.env = model_env();
    auto argv = serve_argv(extra);
    // run_process waits for the exit, since the server must refuse to start.
    const auto r = test_support::run_process(argv, options);
    EXPECT_EQ(r.exit_code, 2) << extra[0];
    EXPECT_THAT(r.err, HasSubstr(message)) << extra[0];
  }
}

}  // namespace
}  // namespace serve_test
