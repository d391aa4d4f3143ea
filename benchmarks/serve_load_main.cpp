// serve_load: the load and hostile traffic of serve_http_bench against any server on a loopback
// port, to watch a server by hand (top, its log) while it is under one of them.
//
//   serve_load mix PORT SECONDS [EVENTS_PATH...]   1,000 tricklers, 500 idle, 300 streams
//                                                  (on the paths given), with health probes
//   serve_load flood PORT headers|chunked|content-length BYTES
//   serve_load health PORT CONNECTIONS SECONDS
//   serve_load questions PORT CLIENTS SECONDS
#include <iostream>
#include <string>

#include "serve_load.hpp"

namespace {

int usage() {
  std::cerr << "usage: serve_load mix PORT SECONDS [EVENTS_PATH...]\n"
               "       serve_load flood PORT headers|chunked|content-length BYTES\n"
               "       serve_load health PORT CONNECTIONS SECONDS\n"
               "       serve_load questions PORT CLIENTS SECONDS\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string command = argv[1];
  const int port = std::stoi(argv[2]);
  serve_load::raise_open_file_limit();
  if (command == "mix") {
    serve_load::HostileMix mix;
    for (int i = 4; i < argc; ++i) mix.stream_targets.push_back(argv[i]);
    serve_load::Attack attack(port, mix);
    attack.start();
    const auto probe =
        serve_load::probe_health(port, std::chrono::seconds(std::stoi(argv[3])),
                                 std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
    attack.stop();
    std::cout << "health p50 " << serve_load::percentile(probe.milliseconds, 50) << " ms, p99 "
              << serve_load::percentile(probe.milliseconds, 99) << " ms, " << probe.failures
              << " of " << probe.milliseconds.size() << " probes failed\n";
    for (const auto& [kind, statuses] : attack.stats().statuses) {
      std::cout << kind << ":";
      for (const auto& [status, count] : statuses) std::cout << " " << status << "x" << count;
      std::cout << "\n";
    }
    return 0;
  }
  if (command == "flood" && argc == 5) {
    const auto f = serve_load::flood(port, argv[3], std::stoull(argv[4]), std::chrono::seconds(60));
    std::cout << "status " << f.status << " after " << f.answer_seconds << " s, " << f.sent
              << " bytes sent\n";
    return 0;
  }
  if ((command == "health" || command == "questions") && argc == 5) {
    const int clients = std::stoi(argv[3]);
    const std::chrono::seconds duration(std::stoi(argv[4]));
    const auto t = command == "health" ? serve_load::health_throughput(port, clients, duration)
                                       : serve_load::question_throughput(port, clients, duration);
    std::cout << t.per_second << " per second, " << t.done << " done, " << t.errors << " errors\n";
    return 0;
  }
  return usage();
}
