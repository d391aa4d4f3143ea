#pragma once

// Starting a child program without a shell: the one posix_spawn wrapper of the code base.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace process {

// What the child gets.
struct SpawnSpec {
  // The program and its arguments; argv[0] is run as given, or looked up on PATH when
  // `search_path` is set and it holds no slash.
  std::vector<std::string> argv;
  bool search_path = false;
  // The whole environment of the child, "NAME=value" entries.
  std::vector<std::string> environment;
  // Descriptors of this process made the child's: {from, to} is dup2(from, to) in the child.
  std::vector<std::pair<int, int>> descriptors;
  // Child descriptors opened on /dev/null for writing.
  std::vector<int> null_outputs;
  // Child descriptors opened on /dev/null for reading.
  std::vector<int> null_inputs;
  // The child's working directory; empty: this process's.
  std::string working_directory;
  // The child leads a new session (and process group): a terminal's Ctrl-C, meant for this
  // process, does not reach it.
  bool new_session = false;
};

// Starts the child with every signal at its default disposition and none blocked, whatever this
// process changed (a test runner's or a host's handlers never leak into the child). Returns its
// process id, or -1 with `error` set to the errno value when it could not start (`error` is 0
// otherwise). Descriptors of this process not named in `descriptors` reach the child only when
// they lack FD_CLOEXEC.
inline pid_t spawn(const SpawnSpec& spec, int& error) {
  error = 0;
  if (spec.argv.empty()) {
    error = EINVAL;
    return -1;
  }
  struct Actions {
    posix_spawn_file_actions_t value;
    Actions() { posix_spawn_file_actions_init(&value); }
    ~Actions() { posix_spawn_file_actions_destroy(&value); }
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
  } actions;
  struct Attributes {
    posix_spawnattr_t value;
    Attributes() { posix_spawnattr_init(&value); }
    ~Attributes() { posix_spawnattr_destroy(&value); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
  } attributes;

  for (const auto& [from, to] : spec.descriptors) {
    posix_spawn_file_actions_adddup2(&actions.value, from, to);
  }
  for (int fd : spec.null_outputs) {
    posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", O_WRONLY, 0);
  }
  for (int fd : spec.null_inputs) {
    posix_spawn_file_actions_addopen(&actions.value, fd, "/dev/null", O_RDONLY, 0);
  }
  if (!spec.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.value, spec.working_directory.c_str());
  }
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<char*> args;
  for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : spec.environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  const bool search = spec.search_path && spec.argv[0].find('/') == std::string::npos;
  error =
      search
          ? posix_spawnp(&pid, args[0], &actions.value, &attributes.value, args.data(), env.data())
          : posix_spawn(&pid, args[0], &actions.value, &attributes.value, args.data(), env.data());
  return error == 0 ? pid : -1;
}

}  // namespace process
