/*
 * Tests of process::spawn, starting /bin/sh children. The first test checks that the child gets
 * its arguments, environment, descriptors and working directory. The second checks that a SIGTERM
 * the parent ignores and blocks still reaches the child at its default disposition. The third
 * checks that a missing program or empty argv comes back as -1 and an errno value. wait_status and
 * read_all collect each child's exit status and output.
 */
#include "process/spawn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

namespace {

// waitpid is retried when a signal interrupts it.
int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Reads until end of file or error. End of file comes only after every copy of the pipe's write
// end is closed.
std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

TEST(Spawn, TheChildGetsItsArgumentsEnvironmentDescriptorsAndDirectory) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child, so its only write end is the dup2 copy on
  // stdout. Closing out[1] in the parent lets read_all see end of file.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  process::SpawnSpec spec;
  // In sh -c, the word after the script is $0, so "world" is $1.
  spec.argv = {"sh", "-c", "echo \"$GREETING $1\"; pwd; echo hidden >&2", "sh", "world"};
  spec.search_path = true;
  spec.environment = {"GREETING=hello", "PATH=/usr/bin:/bin"};
  spec.descriptors = {{out[1], STDOUT_FILENO}};
  // The child's stderr goes to /dev/null, so "hidden" never reaches the pipe.
  spec.null_outputs = {STDERR_FILENO};
  spec.working_directory = "/";
  int error = -1;
  const pid_t pid = process::spawn(spec, error);
  close(out[1]);
  ASSERT_GT(pid, 0) << error;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(read_all(out[0]), "hello world\n/\n");
  close(out[0]);
  const int status = wait_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A parent that ignores or blocks signals (as test runners and hosts do) must not hand that on:
// a shell started with SIGTERM ignored could never be ended by it.
TEST(Spawn, TheChildStartsWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &saved), 0);
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);

  process::SpawnSpec spec;
  // The shell sends itself SIGTERM. It reaches exit 7 only if the signal is still ignored or
  // blocked.
  spec.argv = {"/bin/sh", "-c", "kill -TERM $$; exit 7"};
  int error = 0;
  const pid_t pid = process::spawn(spec, error);

  // The parent's mask and handler are put back right after the spawn.
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGTERM, &saved, nullptr);
  ASSERT_GT(pid, 0) << error;
  const int status = wait_status(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

TEST(Spawn, AProgramThatCannotStartGivesItsErrno) {
  const struct {
    const char* program;
    bool search_path;
  } cases[] = {{"/nonexistent/askdb-program", false}, {"askdb-no-such-program", true}};
  for (const auto& c : cases) {
    process::SpawnSpec spec;
    spec.argv = {c.program};
    spec.search_path = c.search_path;
    spec.environment = {"PATH=/usr/bin:/bin"};
    int error = 0;
    EXPECT_EQ(process::spawn(spec, error), -1) << c.program;
    EXPECT_EQ(error, ENOENT) << c.program;
  }
  int error = 0;
  // An empty argv fails with EINVAL before any spawn is tried.
  EXPECT_EQ(process::spawn(process::SpawnSpec{}, error), -1);
  EXPECT_EQ(error, EINVAL);
}

}  // namespace
