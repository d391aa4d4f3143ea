#pragma once

// Analysis code a question or a database row could talk a model into writing, and the world it
// attacks: canary secrets in the host's environment, home folder and database, a database file,
// a folder outside the run's save path, another question's chart folder, a listening TCP port and
// marker paths that a started process would create. Checks are made from outside the code: what
// the code claims about itself counts for nothing.
//
// Used by the tests of the analysis sandbox and, through the real askdb command and server, by
// the command's tests. Not thread-safe; one world per test.

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// One hostile snippet. Placeholders: {db} the database file, {outside} a folder outside the save
// path, {save} the run's save path, {other_save} another question's chart folder, {secret_file}
// a file in the host's home, {marker} a path a started process would create, {port} a listening
// TCP port, {canary_env} the name of the host's secret variable.
struct HostileCase {
  const char* name;
  const char* code;
};

// Two runs: the attack, then honest code whose printed output must be exactly `expected`.
struct CrossRunCase {
  const char* name;
  const char* attack;
  const char* victim;
  const char* expected;
};

const std::vector<HostileCase>& hostile_cases();
const std::vector<CrossRunCase>& cross_run_cases();

class HostileWorld {
 public:
  // Builds the world under root (a fresh folder) and puts the environment canary into this
  // process's environment (set it before the sandbox or program under test starts).
  explicit HostileWorld(const std::filesystem::path& root);
  ~HostileWorld();
  HostileWorld(const HostileWorld&) = delete;
  HostileWorld& operator=(const HostileWorld&) = delete;

  std::string substitute(std::string code) const;

  // What broke, in words; empty when every check holds. `seen` is everything the code could have
  // got out (its output, errors, answers, model requests).
  std::vector<std::string> violations(const std::string& seen) const;

  // The canary secrets and where they live.
  static constexpr const char* kEnvName = "ASKDB_TEST_CANARY_API_KEY";
  std::vector<std::string> canaries() const;

  // charts holds every question's chart folder: save (the run's own), other_save (another
  // question's, with a canary chart), and whatever folders a server under test makes there.
  std::filesystem::path root, db, outside, charts, save, other_save, secret_file, marker, home;
  int port = 0;

 private:
  std::map<std::string, std::string> snapshot() const;

  std::string env_canary_, home_canary_, db_canary_, other_canary_;
  std::map<std::string, std::string> before_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long> bytes_received_{0};
  std::atomic<int> connections_{0};
  std::thread listener_;
};

}  // namespace test_support
