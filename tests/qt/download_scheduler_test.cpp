// The scheduler thread, the engine bridge and the poll, on a scripted engine.
#include <QThread>
#include <random>
#include <sqlite3.h>

#include "tests/qt/service_fixture.h"

namespace nimbrel::test {
namespace {

// Feeds links to a DownloadService over a scripted engine and checks how records move between
// waiting, running and their end states. The service's scheduler thread starts waiting records in
// the background, so the tests wait for a status or a settled state before they assert. They then
// play the engine's part: they set a task's state, and pollDownloads carries it into the record,
// its sub-items, the slot count and the completion callback. Several tests also read the SQLite
// file directly, because saves are queued and reach it later than the change in memory.
struct Completions {
  std::vector<DownloadModel*> records;
  bool onInterfaceThread = true;
};

void onComplete(void* owner, DownloadModel* record) {
  // The owner is the pointer given to setDownloadCompleteCallback, so the Completions behind it
  // must still exist whenever the service may report a completion.
  auto* completions = static_cast<Completions*>(owner);
  completions->records.push_back(record);
  // The flag is only and-ed: one call on another thread leaves it false, however many calls on the
  // interface thread follow.
  completions->onInterfaceThread =
      completions->onInterfaceThread && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// DOWN_STATUS of every row of the service database.
std::map<std::string, int> storedStatuses(const std::string& dbPath) {
  std::map<std::string, int> rows;
  sqlite3* database = nullptr;
  // Read-only opening does not create a missing database. A failed open gives an empty map, which
  // the callers notice because they expect an exact number of rows.
  if (sqlite3_open_v2(dbPath.c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return rows;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(database, "select URL, DOWN_STATUS from DOWNLOAD_ITEMS;", -1, &select, nullptr);
  // select stays null when the statement cannot be prepared, and the loop is then skipped. The
  // column text is valid only until the next step, so it is turned into a string key at once.
  while (select && sqlite3_step(select) == SQLITE_ROW)
    rows[reinterpret_cast<const char*>(sqlite3_column_text(select, 0))] = sqlite3_column_int(select, 1);
  sqlite3_finalize(select);
  sqlite3_close(database);
  return rows;
}

using SchedulerTest = ServiceFixture;

TEST_F(SchedulerTest, EightLinksRunSixAndCompletionStartsTheOldestWaiting) {
  makeService();
  Completions completions;
  service->setDownloadCompleteCallback(&completions, onComplete);
  // Added from 8 down to 1, so the order of adding is the reverse of the numbers. Links 8 to 3
  // take the six slots; a queue that chose by number would later start link 1 before link 2 and
  // fail below.
  for (int n : {8, 7, 6, 5, 4, 3, 2, 1}) service->addDownload(link(n), "f" + std::to_string(n));
  ASSERT_TRUE(waitSettled());
  EXPECT_EQ(service->runningCount(), 6);
  EXPECT_EQ(service->waitingCount(), 2u);
  EXPECT_EQ(statusOf(link(2)), DOWN_STATUS_WAITING);  // added last: still waiting
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_WAITING);

  DownloadModel* first = service->findDownload(link(8));
  // Kept before the task ends, so that the engine can be asked about this very task afterwards.
  int task = first->taskId;
  completeByEngine(first, 4096);
  EXPECT_EQ(first->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(first->fileSize, 4096);
  EXPECT_FALSE(engine->knows(task));  // removed after its end was seen
  ASSERT_TRUE(waitStatus(link(2), DOWN_STATUS_RUNNING));
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_WAITING);
  // Two more polls after the end was seen: the callback must still have been called once, not once
  // per poll.
  service->pollDownloads();
  service->pollDownloads();
  ASSERT_EQ(completions.records.size(), 1u);
  EXPECT_EQ(completions.records[0], first);
  EXPECT_TRUE(completions.onInterfaceThread);

  std::vector<DownloadModel*> completed;
  service->getDownloadList(completed, 2);
  EXPECT_EQ(completed, std::vector<DownloadModel*>{first});
}

TEST_F(SchedulerTest, FailedTaskCallsNothingAndStaysInTheDownloadingView) {
  makeService();
  Completions completions;
  service->setDownloadCompleteCallback(&completions, onComplete);
  DownloadModel* record = addRunning(link(1));
  // The numbers after the id are total and downloaded bytes, here 10 of 100. A task that stops
  // without a pause from the service counts as failed, not as stopped.
  engine->setStatus(record->taskId, 100, 10, 0, TASK_STATE_STOPPED);
  service->pollDownloads();
  EXPECT_EQ(record->downStatus, DOWN_STATUS_FAILED);
  EXPECT_TRUE(completions.records.empty());
  EXPECT_EQ(service->runningCount(), 0);
  std::vector<DownloadModel*> downloading;
  service->getDownloadList(downloading, 1);
  EXPECT_EQ(downloading, std::vector<DownloadModel*>{record});
}

TEST_F(SchedulerTest, LinksOfNoStartableKindFailAndGiveTheirSlotsBack) {
  makeService();
  // The scheme is matched with its case: the upper-case HTTP link fails like the unknown schemes
  // do.
  const std::vector<std::string> unstartable = {
      "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vYVpa", "file:///etc/passwd", "HTTP://127.0.0.1/upper",
      "ed2k://|file|name|12|",                     // fewer than five fields: the engine answers 0
      "magnet:?dn=no-hash-here",                    // no hash
      "gopher://127.0.0.1/x"};
  for (const std::string& url : unstartable) service->addDownload(url, "x");
  // Added behind the six bad links. If each of those kept its slot, all six would be taken and
  // this link would wait for ever.
  service->addDownload(link(7), "valid");
  for (const std::string& url : unstartable) EXPECT_TRUE(waitStatus(url, DOWN_STATUS_FAILED)) << url;
  ASSERT_TRUE(waitStatus(link(7), DOWN_STATUS_RUNNING));
  EXPECT_EQ(service->runningCount(), 1);
  // The malformed ed2k and magnet links do reach the engine, and exactly once: a failed link is
  // not put back in the queue.
  EXPECT_EQ(engine->count("addEd2k"), 1);
  EXPECT_EQ(engine->count("addMagnet"), 1);
}

TEST_F(SchedulerTest, EveryKindReachesItsEngineOperation) {
  makeService();
  service->addDownload("https://127.0.0.1:1/s", "s");
  service->addDownload("ftp://127.0.0.1/f", "f");
  service->addDownload("ed2k://|file|name.bin|12|0123456789ABCDEF0123456789ABCDEF|/", "e");
  service->addDownload("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x", "m");
  service->addTorrentDownload(home.file("t.torrent"), "t", {1, 3}, false);
  service->addDownloadWithOptions("http://127.0.0.1:1/cloud", "c", true, {{"Referer", "r"}});
  // A slot is taken before the engine is called: wait for the last start itself.
  ASSERT_TRUE(waitFor([&] { return service->runningCount() == 6 && engine->count("start") == 6; }));
  // The https and ftp links. The cloud link is http too, but its aria2 flag decides before the
  // scheme does, so it is counted under addAria2.
  EXPECT_EQ(engine->count("addUrl"), 2);
  EXPECT_EQ(engine->count("addEd2k"), 1);
  EXPECT_EQ(engine->count("addTorrent"), 1);
  EXPECT_EQ(engine->count("addAria2"), 1);
  for (const auto& call : engine->calls()) {
    if (call.operation == "addMagnet") {
      // The engine gets the bare hash in upper case, without the rest of the magnet link.
      EXPECT_EQ(call.argument, "0123456789ABCDEF0123456789ABCDEF01234567");
    }
    if (call.operation == "addTorrent") {
      EXPECT_EQ(call.indexes, (std::vector<int>{1, 3}));
    }
  }
  EXPECT_EQ(engine->count("start"), 6);
}

TEST_F(SchedulerTest, RecordPausedWhileWaitingIsNeverStarted) {
  makeService();
  for (int n = 1; n <= 7; ++n) service->addDownload(link(n), "f");
  ASSERT_TRUE(waitSettled());
  // Link 7 is paused before link 1. In the other order the scheduler could give link 1's slot to
  // link 7 before its pause arrived.
  service->pauseDownload(link(7));
  service->pauseDownload(link(1));  // frees a slot; the paused waiting one must not take it
  ASSERT_TRUE(waitSettled());
  EXPECT_EQ(statusOf(link(7)), DOWN_STATUS_STOPPED);
  EXPECT_EQ(service->runningCount(), 5);
  // The adds of links 1 to 6. A seventh would mean that link 7 had been started.
  EXPECT_EQ(engine->count("addUrl"), 6);
}

TEST_F(SchedulerTest, ResumeOfCompletedRecordChangesNothing) {
  makeService();
  DownloadModel* record = addRunning(link(1));
  completeByEngine(record);
  // Counted after the completion, so the comparison below covers the resume alone.
  int adds = engine->count("addUrl");
  service->resumeDownload(link(1));
  EXPECT_EQ(record->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(service->waitingCount(), 0u);
  EXPECT_EQ(engine->count("addUrl"), adds);
}

TEST_F(SchedulerTest, SubItemsShowTheirOwnStateWhileTheTaskRuns) {
  LinkHelpers helpers;
  // Stands in for the torrent parser, so the file's content does not matter. Each item gives name,
  // subfolder, length and index.
  helpers.parseTorrentFiles = [](const std::string&) {
    return std::vector<TorrentFileItem>{{"a", "", 10, 0}, {"b", "", 20, 1}, {"c", "", 40, 2}};
  };
  makeService(true, helpers);
  const std::string torrent = home.file("t.torrent");
  service->addTorrentDownload(torrent, "T", {0, 1, 2}, true);
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(torrent);
  // The task's 30 and 15 bytes cover only the two files reported below: 10 + 20 in total and 10 +
  // 5 downloaded. File c, with its 40 bytes, is left out on purpose to look like one not started
  // yet.
  engine->setStatus(record->taskId, 30, 15, 5, TASK_STATE_RUNNING);
  engine->setSubStatus(record->taskId, 0, 10, 10, TASK_STATE_COMPLETE);
  engine->setSubStatus(record->taskId, 1, 20, 5, TASK_STATE_RUNNING);
  service->pollDownloads();
  EXPECT_EQ(record->downStatus, DOWN_STATUS_RUNNING);
  EXPECT_EQ(record->subItems[0]->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(record->subItems[1]->downStatus, DOWN_STATUS_RUNNING);
  EXPECT_EQ(record->subItems[1]->downSize, 5);
  // A file the engine has not started yet (no total known) waits, and keeps its length.
  EXPECT_EQ(record->subItems[2]->downStatus, DOWN_STATUS_WAITING);
  EXPECT_EQ(record->subItems[2]->fileSize, 40);
  EXPECT_EQ(record->downSize, 15);
}

// The task's completion completes every selected file: the engine may never report a
// file of 0 bytes, nor a file it finished in the last moment before the task.
TEST_F(SchedulerTest, ACompletedTorrentTaskCompletesEverySelectedFile) {
  LinkHelpers helpers;
  helpers.parseTorrentFiles = [](const std::string&) {
    return std::vector<TorrentFileItem>{{"a", "", 10, 0}, {"empty", "", 0, 1}, {"c", "", 40, 2}, {"d", "", 5, 3}};
  };
  makeService(true, helpers);
  const std::string torrent = home.file("t.torrent");
  // Index 3, file d, is not selected, so the task's completion must leave it alone.
  service->addTorrentDownload(torrent, "T", {0, 1, 2}, true);
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(torrent);
  engine->setSubStatus(record->taskId, 0, 10, 10, TASK_STATE_COMPLETE);
  // The last report for c is 39 of 40 bytes, and there is none at all for the empty file. The task
  // itself then ends with 50 of 50, which is 10 + 0 + 40.
  engine->setSubStatus(record->taskId, 2, 40, 39, TASK_STATE_RUNNING);
  engine->setStatus(record->taskId, 50, 50, 0, TASK_STATE_COMPLETE);
  service->pollDownloads();
  EXPECT_EQ(record->downStatus, DOWN_STATUS_COMPLETED);
  // On completion c's size comes from its length, 40, and not from the last reported 39.
  struct Expected {
    int32_t status;
    int64_t downSize;
  } expected[] = {{DOWN_STATUS_COMPLETED, 10}, {DOWN_STATUS_COMPLETED, 0}, {DOWN_STATUS_COMPLETED, 40},
                  {DOWN_STATUS_STOPPED, 0}};  // d was not selected
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(record->subItems[i]->downStatus, expected[i].status) << i;
    EXPECT_EQ(record->subItems[i]->downSize, expected[i].downSize) << i;
  }
}

// The engine forgetting a running task keeps the record's sizes, then fails it after
// a few polls, so that six lost tasks cannot hold every slot for ever.
TEST_F(SchedulerTest, TasksUnknownToTheEngineFailAndFreeTheirSlots) {
  makeService();
  // Link 7 is the only one left waiting, so its start at the end proves that a lost task gave its
  // slot back.
  for (int n = 1; n <= 7; ++n) service->addDownload(link(n), "f");
  ASSERT_TRUE(waitSettled());
  std::vector<DownloadModel*> lost;
  for (int n = 1; n <= 6; ++n) {
    DownloadModel* record = service->findDownload(link(n));
    engine->setStatus(record->taskId, 1000, 400, 10, TASK_STATE_RUNNING);
    lost.push_back(record);
  }
  // This poll must come before the tasks are forgotten: it puts 400 of 1000 into the records, the
  // sizes that have to survive.
  service->pollDownloads();
  for (DownloadModel* record : lost) engine->forget(record->taskId);

  // One poll without an answer is tolerated: neither the sizes nor the status may change yet.
  service->pollDownloads();
  for (DownloadModel* record : lost) {
    EXPECT_EQ(record->downSize, 400);
    EXPECT_EQ(record->fileSize, 1000);
    EXPECT_EQ(record->downStatus, DOWN_STATUS_RUNNING);
  }
  // With the poll above this makes eleven without an answer. The test does not fix the exact
  // limit: failing at any of the second to the eleventh passes.
  for (int i = 0; i < 10; ++i) service->pollDownloads();
  for (DownloadModel* record : lost) {
    EXPECT_EQ(record->downStatus, DOWN_STATUS_FAILED);
    EXPECT_EQ(record->downSize, 400);
  }
  ASSERT_TRUE(waitStatus(link(7), DOWN_STATUS_RUNNING));
  EXPECT_EQ(service->runningCount(), 1);
}

TEST_F(SchedulerTest, ShutdownStopsRunningAndWaitingRecordsInTheDatabase) {
  makeService();
  for (int n = 1; n <= 8; ++n) service->addDownload(link(n), "f");
  ASSERT_TRUE(waitSettled());
  // The three freed slots go to links 7, 8 and then 9, the first of the next batch, which leaves
  // 10 to 12 waiting.
  service->pauseDownload(link(1));
  service->pauseDownload(link(2));
  service->pauseDownload(link(3));
  for (int n = 9; n <= 12; ++n) service->addDownload(link(n), "f");
  ASSERT_TRUE(waitSettled());
  // Six running (4 to 9), three waiting (10 to 12), three stopped before.
  ASSERT_EQ(service->runningCount(), 6);
  ASSERT_EQ(service->waitingCount(), 3u);
  EXPECT_EQ(statusOf(link(12)), DOWN_STATUS_WAITING);
  // Saves are queued, so the file is read only after the queue has run; otherwise rows could still
  // show older statuses.
  service->waitForDatabase();
  int runningOrWaiting = 0;
  for (const auto& row : storedStatuses(dataDir() + "/nimbrel_download_pc.db"))
    runningOrWaiting += row.second == DOWN_STATUS_RUNNING || row.second == DOWN_STATUS_WAITING;
  EXPECT_EQ(runningOrWaiting, 9);  // what a crash at this moment would leave

  service->shutdown();
  EXPECT_EQ(engine->shutdownCount(), 1);
  EXPECT_EQ(service->runningCount(), 0);
  EXPECT_EQ(service->waitingCount(), 0u);
  service.reset();  // runs every queued save
  const auto rows = storedStatuses(dataDir() + "/nimbrel_download_pc.db");
  ASSERT_EQ(rows.size(), 12u);
  // Nine of these were stopped by the shutdown and three by the earlier pauses.
  for (const auto& row : rows) EXPECT_EQ(row.second, DOWN_STATUS_STOPPED) << row.first;
}

// A stop between the scheduler's test and its wait must not be lost: every cycle
// of start and destruction ends.
TEST_F(SchedulerTest, StartAndStopManyTimesNeverHangs) {
  for (int i = 0; i < 100; ++i) {
    makeService();
    // Odd rounds destroy a service that is already shut down, even rounds one that is still
    // working. Nothing is asserted: a lost stop shows as a test that never ends.
    if (i % 2) service->shutdown();
    service.reset();
  }
}

// Destruction waits for the scheduler and runs every queued save before the members
// they use go away.
TEST_F(SchedulerTest, DestructionKeepsEveryQueuedSave) {
  makeService();
  for (int n = 1; n <= 40; ++n) service->addDownload(link(n), "f");
  ASSERT_TRUE(waitSettled());
  // There is no waitForDatabase before this, so saves may still be queued here and the destructor
  // has to run them.
  service.reset();
  auto rows = storedStatuses(dataDir() + "/nimbrel_download_pc.db");
  EXPECT_EQ(rows.size(), 40u);
  int running = 0;
  for (const auto& row : rows) running += row.second == DOWN_STATUS_RUNNING;
  // Destruction without shutdown keeps the statuses as they were, 6 running out of 40. It is
  // shutdown that turns them into stopped.
  EXPECT_EQ(running, 6);
}

TEST_F(SchedulerTest, RunningCountNeverGoesNegativeOverRandomOperations) {
  makeService();
  // The seed fixes the numbers drawn, not the whole run: the extra draw in case 2 happens only for
  // a running record, so the scheduler's timing can shift the operations after it.
  std::mt19937 random(12345);
  const int links = 12;
  for (int n = 1; n <= links; ++n) service->addDownload(link(n), "f");
  for (int step = 0; step < 400; ++step) {
    std::string url = link(1 + random() % links);
    DownloadModel* record = service->findDownload(url);
    switch (random() % 4) {
      case 0:
        service->pauseDownload(url);
        break;
      case 1:
        service->resumeDownload(url);
        break;
      case 2:
        // Only a running record gets a new engine state. The poll then ends it as completed or
        // failed, and its slot must be given back exactly once.
        if (record->downStatus == DOWN_STATUS_RUNNING)
          engine->setStatus(record->taskId, 10, 10, 0, random() % 2 ? TASK_STATE_COMPLETE : TASK_STATE_STOPPED);
        service->pollDownloads();
        break;
      default:
        record->downStatus.load() == DOWN_STATUS_COMPLETED ? void(service->pauseDownload(url))
                                                           : void(service->resumeDownload(url));
    }
    // Checked while the scheduler may be starting records, so the bounds must hold at every moment
    // and not only once things settle.
    ASSERT_GE(service->runningCount(), 0) << step;
    ASSERT_LE(service->runningCount(), DownloadService::kMaxRunning) << step;
  }
  ASSERT_TRUE(waitSettled());
  std::vector<DownloadModel*> all;
  // Both calls add to the same vector. Nothing was recycled, so views 1 and 2 together hold every
  // record.
  service->getDownloadList(all, 1);
  service->getDownloadList(all, 2);
  int running = 0, waiting = 0;
  for (DownloadModel* record : all) {
    running += record->downStatus == DOWN_STATUS_RUNNING;
    waiting += record->downStatus == DOWN_STATUS_WAITING;
  }
  // The service's counters are compared with a fresh count of the statuses, which shows a slot
  // given back twice or never, even when the bounds above held.
  EXPECT_EQ(running, service->runningCount());
  EXPECT_EQ(static_cast<size_t>(waiting), service->waitingCount());
}

}  // namespace
}  // namespace nimbrel::test
