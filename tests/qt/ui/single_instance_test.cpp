/*
 * Checks how instances sharing an id and a folder agree on which one runs, and how a later one
 * passes it a message. The first takes a lock file named after the id; others see it as running
 * and send to it. The receiver needs its event loop running while the sender waits, so sending
 * happens on a helper thread.
 */
#include "qt/ui/single_instance.h"

#include <gtest/gtest.h>

#include <QHostInfo>
#include <QSignalSpy>
#include <atomic>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/qt/ui/ui_test_helpers.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

const QString kId = "nimbrel_test_instance";

// Sends from another thread, as a second process would, while this thread runs the
// event loop of the running instance.
bool sendFromAnotherThread(const QString& folder, const QString& message, int timeoutMs) {
  // -1 means no answer yet, which ends the wait below only once the sender has stored 0 or 1.
  std::atomic<int> result{-1};
  std::thread sender([&] {
    SingleInstance second(kId, folder);
    result = second.sendMessage(message, timeoutMs) ? 1 : 0;
  });
  // Joining at once would block this thread, and the receiving instance could not handle the
  // message.
  qtWaitFor([&] { return result >= 0; }, timeoutMs + 5000);
  sender.join();
  return result == 1;
}

TEST(SingleInstanceTest, TheLockHolderRunsAndReceivesMessages) {
  TempDir dir;
  const QString folder = QString::fromStdString(dir.path());
  SingleInstance first(kId, folder);
  ASSERT_TRUE(first.tryBecomePrimary());
  EXPECT_FALSE(first.isRunning());
  SingleInstance second(kId, folder);
  EXPECT_TRUE(second.isRunning());

  QSignalSpy received(&first, &SingleInstance::messageReceived);
  EXPECT_TRUE(sendFromAnotherThread(folder, "1", 5000));
  ASSERT_TRUE(qtWaitFor([&] { return received.count() == 1; }));
  EXPECT_EQ(received.at(0).at(0).toString(), "1");
}

TEST(SingleInstanceTest, ASilentHolderStillDecides) {
  TempDir dir;
  const QString folder = QString::fromStdString(dir.path());
  // Holds the lock without anything listening, so the message must fail while the instance still
  // counts as running.
  QLockFile held(QString::fromStdString(dir.file(kId.toStdString() + ".lock")));
  ASSERT_TRUE(held.tryLock(0));
  SingleInstance late(kId, folder);
  EXPECT_TRUE(late.isRunning());
  EXPECT_FALSE(late.sendMessage("1", 300));
  EXPECT_TRUE(late.isRunning());
}

TEST(SingleInstanceTest, TheLockOfADeadProcessIsTakenOver) {
  TempDir dir;
  const pid_t child = fork();
  // _exit skips the exit handlers and stream flushing inherited from the test process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Once reaped, the child's process id no longer belongs to a process.
  waitpid(child, nullptr, 0);
  {
    std::ofstream lock(dir.file(kId.toStdString() + ".lock"));
    // QLockFile's own layout: process id, application name, host name. The host must match for the
    // id to be checked locally.
    lock << child << "\nnimbrel\n" << QHostInfo::localHostName().toStdString() << "\n";
  }
  // A plain file occupies the socket's path, so listening works only if it is cleared first.
  std::ofstream(dir.file(kId.toStdString() + ".socket")) << "left over";
  SingleInstance next(kId, QString::fromStdString(dir.path()));
  EXPECT_TRUE(next.tryBecomePrimary());
  QSignalSpy received(&next, &SingleInstance::messageReceived);
  EXPECT_TRUE(sendFromAnotherThread(QString::fromStdString(dir.path()), "1", 5000));
  EXPECT_TRUE(qtWaitFor([&] { return received.count() == 1; }));
}

}  // namespace
}  // namespace nimbrel::test
