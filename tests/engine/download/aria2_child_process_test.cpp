// While an aria2 session downloads, the process's signal handling is what it was
// before, so child processes still report their exit status.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/download/aria2_session_manager.h"
#include "tests/engine/download/aria2_test_server.h"
#include "tests/support/test_support.h"

// Records how four signals are handled, starts a slow download, and once bytes have arrived checks
// the handling again and runs shell children through fork, posix_spawn and system. Each route has
// to hand back the exit code its script chose, which works only while a finished child stays
// waitable until the parent collects it. The two helpers turn a lost status into -1, a value no
// script can exit with.
extern char** environ;

namespace nimbrel {
namespace {

// Exit status of "sh -c SCRIPT" started with fork and exec; -1 when it was lost.
int forkedExitStatus(const char* script) {
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 differs from the 7 the test expects.
    _exit(127);
  }
  int status = 0;
  // If SIGCHLD were ignored or SA_NOCLDWAIT set, the kernel would discard the child's status and
  // waitpid would fail, giving -1 here.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same through posix_spawn.
int spawnedExitStatus(const char* script) {
  pid_t child;
  const char* argv[] = {"sh", "-c", script, nullptr};
  if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Aria2ChildProcesses, ChildrenReportTheirExitStatusWhileAria2Downloads) {
  const int watched[] = {SIGCHLD, SIGINT, SIGTERM, SIGHUP};
  struct sigaction before[4];
  // A null new action only queries, so taking the baseline changes nothing.
  for (int i = 0; i < 4; ++i) sigaction(watched[i], nullptr, &before[i]);

  test::Aria2TestServer server;
  ASSERT_TRUE(server.started()) << server.errorLog();
  server.write("slow.bin", 2 * 1048576, 61);
  test::TempDir out;
  Aria2SessionManager bridge;
  uint64_t gid = bridge.addDownload({server.url("slow", "slow.bin")}, out.path(), "slow.bin", {}, {}, 1);
  ASSERT_NE(gid, Aria2SessionManager::kNoGid);
  ASSERT_TRUE(test::waitFor([&] {
    TaskStatus status;
    return bridge.getStatus(gid, &status) == 0 && status.completedLength > 0;
  })) << "the session never started downloading";

  for (int i = 0; i < 4; ++i) {
    struct sigaction now;
    sigaction(watched[i], nullptr, &now);
    EXPECT_EQ(now.sa_handler, before[i].sa_handler) << "signal " << watched[i] << " changed";
    EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, before[i].sa_flags & SA_NOCLDWAIT) << "signal " << watched[i];
  }
  EXPECT_EQ(forkedExitStatus("exit 7"), 7);
  EXPECT_EQ(spawnedExitStatus("exit 3"), 3);
  int status = system("exit 5");
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

}  // namespace
}  // namespace nimbrel
