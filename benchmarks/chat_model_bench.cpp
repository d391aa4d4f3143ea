// Client overhead per model call against the loopback fake chat server: request building,
// HTTP over a reused connection, answer parsing and schema validation. Where the server answers
// at once, the time per iteration is what the client (and loopback HTTP) adds to a real call;
// where it holds each request 20 ms, the counters give what a call costs beyond that: our client
// against the fake server, our client against a raw socket, and, as the floor, a bare libcurl
// POST to the raw socket.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "chat_model/client.hpp"
#include "test_support/fake_chat_server.hpp"

namespace {

using chat_model::AzureChatOpenAI;
using chat_model::Value;
using test_support::FakeChatServer;
using test_support::Reply;

chat_model::OutputSchema sql_schema() {
  return chat_model::OutputSchema("SQLQueryInput", "",
                                  {{"sql_query", chat_model::FieldType::text,
                                    "SQL query string to be executed", false, std::nullopt}});
}

// A client with the graph's parameters, for the server at `settings` (a settings field map).
AzureChatOpenAI graph_client(const Value& settings) {
  return AzureChatOpenAI(
      settings,
      Value{{"max_tokens", 4096}, {"temperature", 0}, {"model_kwargs", Value{{"top_p", 0.95}}}});
}

// Calls `call` once to open the connection, then once per iteration, and sets beyond_server_us:
// the calls' wall time beyond what the server says it held them (`held_seconds()`), per call.
template <class Server, class Call>
void count_beyond_server_time(benchmark::State& state, const Server& server, Call call) {
  call();
  const double held_before = server.held_seconds();
  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    call();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["beyond_server_us"] = (wall - (server.held_seconds() - held_before)) * 1e6 /
                                       static_cast<double>(state.iterations());
}

const std::vector<chat_model::ChatMessage> kMessages = {
    {"system",
     "You are a SQL expert. Write one query for the question over these tables: "
     "customers(id, name, city), orders(id, customer_id, total, placed_at)."},
    {"user", "How many orders did customers from Lisbon place in 2024?"}};

void BM_StructuredCall(benchmark::State& state) {
  FakeChatServer server;
  const Reply reply =
      Reply::json_answer(Value{{"sql_query",
                                "SELECT COUNT(*) FROM orders o JOIN customers c ON c.id = "
                                "o.customer_id WHERE c.city = 'Lisbon'"}});
  server.set_responder([&](const test_support::RecordedRequest&) { return reply; });
  const auto model = graph_client(server.azure_settings()).with_structured_output(sql_schema());
  model.invoke(kMessages);  // open the connection outside the timed loop
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.invoke(kMessages));
  }
  state.counters["connections"] = static_cast<double>(server.connection_count());
  state.counters["requests"] = static_cast<double>(server.request_count());
}
BENCHMARK(BM_StructuredCall)->Unit(benchmark::kMicrosecond);

// A model that takes 20 ms per answer: what a call costs beyond the time the server held it
// (request and answer on the wire, both ends waking up, the client's and the server's HTTP and
// JSON work).
void BM_StructuredCallBeyondServerTime(benchmark::State& state) {
  FakeChatServer server;
  const Reply reply = Reply::slow(Reply::json_answer(Value{{"sql_query", "SELECT 1"}}),
                                  std::chrono::milliseconds(20));
  server.set_responder([&](const test_support::RecordedRequest&) { return reply; });
  const auto model = graph_client(server.azure_settings()).with_structured_output(sql_schema());
  count_beyond_server_time(state, server,
                           [&] { benchmark::DoNotOptimize(model.invoke(kMessages)); });
}
BENCHMARK(BM_StructuredCallBeyondServerTime)->Unit(benchmark::kMillisecond)->Iterations(50);

// A raw socket on loopback that answers every HTTP request with `body`, in one write, 20 ms after
// the request arrived, and counts the seconds it held requests. Nothing of ours runs in it.
class RawServer {
 public:
  explicit RawServer(std::string body) : body_(std::move(body)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // Ends the serving loop whether or not a client still keeps its connection open.
    shutdown(listener_, SHUT_RDWR);
    if (const int fd = connection_.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  double held_seconds() const { return held_; }

 private:
  void serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    connection_ = fd;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n" + body_;
    std::string request;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      const auto arrived = std::chrono::steady_clock::now();
      request.append(buffer, static_cast<std::size_t>(n));
      const auto end = request.find("\r\n\r\n");
      auto field = request.find("Content-Length: ");
      if (field == std::string::npos) field = request.find("content-length: ");
      if (end == std::string::npos || field == std::string::npos ||
          request.size() < end + 4 + std::stoul(request.substr(field + 16))) {
        continue;
      }
      request.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      held_ =
          held_ + std::chrono::duration<double>(std::chrono::steady_clock::now() - arrived).count();
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    connection_ = -1;
    close(fd);
  }

  std::string body_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connection_{-1};
  std::thread thread_;
  std::atomic<double> held_{0};
};

// The floor under the figure above: a bare libcurl POST of a similar size to the raw socket.
void BM_BareCurlBeyondServerTime(benchmark::State& state) {
  RawServer server("{\"ok\":true}");
  CURL* curl = curl_easy_init();
  const std::string url = server.url() + "/";
  const std::string body(1000, 'x');
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  auto post = [&] {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) { return size * count; });
    curl_easy_perform(curl);
  };
  count_beyond_server_time(state, server, post);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BareCurlBeyondServerTime)->Unit(benchmark::kMillisecond)->Iterations(50);

// Our client against the raw socket: what the client adds to the floor, without the fake
// server's own HTTP work.
void BM_StructuredCallRawServerBeyondServerTime(benchmark::State& state) {
  RawServer server(Reply::json_answer(Value{{"sql_query", "SELECT 1"}}).body);
  const auto model = graph_client(Value{{"provider", "azure"},
                                        {"azure_endpoint", server.url()},
                                        {"api_key", "k"},
                                        {"api_version", "2024-10-21"},
                                        {"azure_deployment", "d"}})
                         .with_structured_output(sql_schema());
  count_beyond_server_time(state, server,
                           [&] { benchmark::DoNotOptimize(model.invoke(kMessages)); });
}
BENCHMARK(BM_StructuredCallRawServerBeyondServerTime)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

void BM_PlainCall(benchmark::State& state) {
  FakeChatServer server;
  const Reply reply = Reply::completion("SELECT 1");
  server.set_responder([&](const test_support::RecordedRequest&) { return reply; });
  const auto model = graph_client(server.azure_settings());
  model.invoke(kMessages);
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.invoke(kMessages));
  }
  state.counters["connections"] = static_cast<double>(server.connection_count());
}
BENCHMARK(BM_PlainCall)->Unit(benchmark::kMicrosecond);

// 100 calls on a fresh server: how many TCP connections they took (one when keep-alive works).
void BM_HundredCallsConnections(benchmark::State& state) {
  double connections = 0;
  for (auto _ : state) {
    FakeChatServer server;
    server.set_responder([](const test_support::RecordedRequest&) {
      return Reply::json_answer(Value{{"sql_query", "SELECT 1"}});
    });
    const auto model = graph_client(server.azure_settings()).with_structured_output(sql_schema());
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(model.invoke(kMessages));
    connections = static_cast<double>(server.connection_count());
  }
  state.counters["connections_per_100_calls"] = connections;
}
BENCHMARK(BM_HundredCallsConnections)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
