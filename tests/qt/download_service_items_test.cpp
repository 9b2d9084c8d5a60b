// The download list's control operations and their status transitions, on a
// scripted engine.
#include <algorithm>
#include <shared_mutex>

#include "tests/qt/service_fixture.h"

namespace nimbrel::test {
namespace {

// Checks what adding, pausing, resuming, recycling, recovering and deleting do to a record in its
// various statuses, and which of the three list views then shows it. The scheduler thread would
// start a waiting record as soon as a slot is free, so many tests first take all six slots with
// filler links; the record under test then stays waiting until a filler is paused. Links that must
// fail are added while the engine refuses them, and torrents get their file list from a replaced
// parser. Some statuses are written straight into the records to reach cases quickly.
class DownloadItemsTest : public ServiceFixture {
 protected:
  // Fills the six running slots, so that later adds stay waiting.
  void fillSlots(int already = 0) {
    // Fillers start at link 100, clear of the small numbers the tests use. The argument is the
    // number of slots already taken: with 1, links 100 to 104 run and the total is still six.
    for (int i = 100; i < 106 - already; ++i) addRunning(link(i));
    ASSERT_EQ(service->runningCount(), 6);
  }
  DownloadModel* addFailed(const std::string& url) {
    engine->refuse("addUrl");
    service->addDownload(url, "failed");
    // EXPECT and not ASSERT, because a GoogleTest ASSERT returns without a value and cannot be
    // used in a method that returns one.
    EXPECT_TRUE(waitStatus(url, DOWN_STATUS_FAILED));
    // Only after the failure was seen: allowed any earlier, the scheduler thread could still start
    // the link successfully.
    engine->allow("addUrl");
    return service->findDownload(url);
  }
  LinkHelpers threeFiles() {
    LinkHelpers helpers;
    helpers.parseTorrentFiles = [](const std::string&) {
      // The lengths 10, 20 and 30 let a size check tell which files were counted. Only b.txt lies
      // in a subfolder.
      return std::vector<TorrentFileItem>{{"a.txt", "", 10, 0}, {"b.txt", "sub", 20, 1}, {"c.txt", "", 30, 2}};
    };
    return helpers;
  }
};

TEST_F(DownloadItemsTest, NewLinkWaitsThenRuns) {
  // With false the link is left in the queue, so the waiting status and the count of 1 can be
  // checked without racing a start.
  makeService(false);
  service->addDownload(link(1), "file1.bin");
  DownloadModel* record = service->findDownload(link(1));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->downStatus, DOWN_STATUS_WAITING);
  EXPECT_EQ(record->savePath, downloadDir());
  EXPECT_TRUE(record->isSingle);
  EXPECT_EQ(service->waitingCount(), 1u);
  EXPECT_EQ(record->getLocalPath(), downloadDir() + "/file1.bin");
}

TEST_F(DownloadItemsTest, ReAddOfStoppedFailedOrWaitingQueuesAgain) {
  makeService();
  // Must come before fillSlots: a link fails only when it is tried, and with all slots taken it
  // would just wait.
  addFailed(link(2));  // fails and gives its slot back
  fillSlots();
  service->addDownload(link(1), "stopped");
  service->pauseDownload(link(1));
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_STOPPED);
  service->addDownload(link(3), "waiting");

  // Link 3 is already waiting when it is added again. The count of 3 below shows that it did not
  // enter the queue a second time.
  for (int n : {1, 2, 3}) {
    service->addDownload(link(n), "again");
    EXPECT_EQ(statusOf(link(n)), DOWN_STATUS_WAITING) << n;
  }
  EXPECT_EQ(service->waitingCount(), 3u);  // each at most once
}

TEST_F(DownloadItemsTest, ReAddOfRunningOrCompletedChangesNothing) {
  makeService();
  DownloadModel* running = addRunning(link(1));
  DownloadModel* done = addRunning(link(2));
  completeByEngine(done);
  ASSERT_EQ(done->downStatus, DOWN_STATUS_COMPLETED);
  int adds = engine->count("addUrl");

  service->addDownload(link(1), "other name");
  service->addDownload(link(2), "other name");
  EXPECT_EQ(running->downStatus, DOWN_STATUS_RUNNING);
  EXPECT_EQ(done->downStatus, DOWN_STATUS_COMPLETED);
  // The second add gave another name, and that is ignored as well.
  EXPECT_EQ(running->name, "file1.bin");
  EXPECT_EQ(service->waitingCount(), 0u);
  EXPECT_EQ(engine->count("addUrl"), adds);
}

TEST_F(DownloadItemsTest, ReAddInRecycleBinWaitsThereUntilStarted) {
  makeService();
  fillSlots();
  service->addDownload(link(1), "bin");
  service->recycleDownload(link(1));
  // Adding again queues the record but does not take it out of the bin, so it is waiting and
  // deleted at the same time and shows in view 3 only.
  service->addDownload(link(1), "bin");
  DownloadModel* record = service->findDownload(link(1));
  EXPECT_EQ(record->downStatus, DOWN_STATUS_WAITING);
  EXPECT_TRUE(record->isDeleted);
  std::vector<DownloadModel*> downloading, bin;
  service->getDownloadList(downloading, 1);
  service->getDownloadList(bin, 3);
  EXPECT_EQ(std::count(downloading.begin(), downloading.end(), record), 0);
  EXPECT_EQ(std::count(bin.begin(), bin.end(), record), 1);

  service->pauseDownload(link(100));  // frees a slot: the record starts and leaves the bin
  ASSERT_TRUE(waitStatus(link(1), DOWN_STATUS_RUNNING));
  EXPECT_FALSE(record->isDeleted);
}

// The cloud host hands out new request headers when its old ones expire: a file
// handed over again takes them. A resume (no headers of its own) keeps the stored ones.
TEST_F(DownloadItemsTest, Aria2RecordTakesNewHeadersAndAResumeKeepsThem) {
  makeService();
  fillSlots();
  service->addDownloadWithOptions(link(1), "cloud", true, {{"Cookie", "first"}});
  // The slots are full, so this second add meets a record that is still waiting and replaces its
  // headers before the engine has seen any.
  service->addDownloadWithOptions(link(1), "cloud", true, {{"Cookie", "second"}});
  DownloadModel* record = service->findDownload(link(1));
  EXPECT_TRUE(record->isAria2);
  EXPECT_EQ(record->headers.at("Cookie"), "second");
  service->pauseDownload(link(1));
  service->resumeDownload(link(1));
  EXPECT_EQ(record->headers.at("Cookie"), "second");
  service->pauseDownload(link(100));
  ASSERT_TRUE(waitStatus(link(1), DOWN_STATUS_RUNNING));
  // Held in one local variable, so that begin, end and the iterator found all belong to the same
  // container. The fillers use addUrl, so the first addAria2 call is that of link 1.
  auto calls = engine->calls();
  auto aria2 = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.operation == "addAria2"; });
  ASSERT_NE(aria2, calls.end());
  EXPECT_EQ(aria2->headers.at("Cookie"), "second");
  // The test set neither this option nor the 128 connections: the service adds them to each aria2
  // start it makes here.
  EXPECT_EQ(aria2->options.at("min-split-size"), "128K");
  EXPECT_EQ(aria2->connections, 128);
}

TEST_F(DownloadItemsTest, TorrentWithPendingFilesQueuesFromStoppedFailedWaitingAndCompletedMulti) {
  makeService(true, threeFiles());
  fillSlots();
  const std::string torrent = home.file("t.torrent");
  service->addTorrentDownload(torrent, "T", {0, 1}, true);
  DownloadModel* record = service->findDownload(torrent);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->downStatus, DOWN_STATUS_WAITING);
  EXPECT_EQ(record->savePath, downloadDir() + "/T");
  ASSERT_EQ(record->subItems.size(), 3u);
  EXPECT_EQ(record->subItems[1]->savePath, downloadDir() + "/T/sub");
  EXPECT_TRUE(record->subItems[0]->isSelected);
  EXPECT_TRUE(record->subItems[1]->isSelected);
  EXPECT_FALSE(record->subItems[2]->isSelected);
  // Only the selected files count: 10 + 20, without the 30 of c.txt.
  EXPECT_EQ(record->fileSize, 30);
  // A torrent with several files has a folder as its local path, with a slash at the end; a single
  // file has folder and name.
  EXPECT_EQ(record->getLocalPath(), downloadDir() + "/T/");

  for (int32_t from : {DOWN_STATUS_STOPPED, DOWN_STATUS_FAILED, DOWN_STATUS_COMPLETED}) {
    // Takes the record out of the queue first, so that the add below has to queue it again from
    // the status set by hand.
    service->pauseDownload(torrent);
    record->downStatus = from;  // as loaded from the database
    service->addTorrentDownload(torrent, "T", {0, 1, 2}, true);
    EXPECT_EQ(record->downStatus, DOWN_STATUS_WAITING) << from;
  }
  // Four adds in all, yet one entry in the queue.
  EXPECT_EQ(service->waitingCount(), 1u);
}

TEST_F(DownloadItemsTest, TorrentAddOnRunningRecordChangesTheEngineSelection) {
  makeService(true, threeFiles());
  const std::string torrent = home.file("t.torrent");
  service->addTorrentDownload(torrent, "T", {0}, true);
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(torrent);
  // A finished file is no longer pending, so the next add must not hand its index to the engine
  // again.
  record->subItems[0]->downStatus = DOWN_STATUS_COMPLETED;

  service->addTorrentDownload(torrent, "T", {0, 1, 2}, true);
  EXPECT_EQ(record->downStatus, DOWN_STATUS_RUNNING);
  auto calls = engine->calls();
  ASSERT_EQ(calls.back().operation, "select");
  EXPECT_EQ(calls.back().id, record->taskId.load());
  // Of the indexes 0, 1 and 2, file 0 is dropped because it is complete. The running task keeps
  // its id and only its selection changes.
  EXPECT_EQ(calls.back().indexes, (std::vector<int>{1, 2}));
}

TEST_F(DownloadItemsTest, TorrentWithoutPendingFilesStopsOrCompletes) {
  makeService(true, threeFiles());
  const std::string torrent = home.file("t.torrent");
  service->addTorrentDownload(torrent, "T", {0}, true);
  ASSERT_TRUE(waitStatus(torrent, DOWN_STATUS_RUNNING));
  DownloadModel* record = service->findDownload(torrent);
  {
    // As the scheduler does: a save queued by the start reads the files' rows.
    std::unique_lock<std::shared_mutex> lock(record->subItemsLock);
    record->subItems[0]->downStatus = DOWN_STATUS_COMPLETED;
    record->subItems[0]->downSize = 10;
    // Its downSize stays 0 on purpose: complete by status but not by size, which is what the
    // second add below needs.
    record->subItems[2]->downStatus = DOWN_STATUS_COMPLETED;
  }
  int removes = engine->count("remove");

  // No selected file is pending, so the service ends the running task itself: the slot comes back
  // and the engine task is removed.
  service->addTorrentDownload(torrent, "T", {0}, true);  // sizes 10 of 10: completed
  EXPECT_EQ(record->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(service->runningCount(), 0);
  EXPECT_EQ(engine->count("remove"), removes + 1);

  // File 2 is not pending either, but its sizes do not match. The sizes decide between completed
  // and stopped.
  service->addTorrentDownload(torrent, "T", {2}, true);  // 0 of 30: stopped
  EXPECT_EQ(record->downStatus, DOWN_STATUS_STOPPED);

  // An unreadable torrent gives no sub-items and stays stopped with sizes 0.
  const std::string unreadable = home.file("bad.torrent");
  // A new service without the parser of threeFiles, so this torrent yields no file list.
  makeService(true);
  service->addTorrentDownload(unreadable, "B", {0, 1}, true);
  DownloadModel* bad = service->findDownload(unreadable);
  EXPECT_TRUE(bad->subItems.empty());
  EXPECT_EQ(bad->downStatus, DOWN_STATUS_STOPPED);
  EXPECT_EQ(bad->fileSize, 0);
}

TEST_F(DownloadItemsTest, PauseFromEveryStatus) {
  makeService();
  fillSlots();
  DownloadModel* running = service->findDownload(link(100));
  // Read while the task still runs, to ask the engine about it after the pause.
  int runningTask = running->taskId;
  service->addDownload(link(1), "waiting");
  EXPECT_EQ(service->waitingCount(), 1u);

  // Waiting: leaves the queue, slot count untouched.
  service->pauseDownload(link(1));
  EXPECT_EQ(statusOf(link(1)), DOWN_STATUS_STOPPED);
  EXPECT_EQ(service->waitingCount(), 0u);
  EXPECT_EQ(service->runningCount(), 6);

  // Running: gives back its slot and removes the engine task.
  service->pauseDownload(link(100));
  EXPECT_EQ(running->downStatus, DOWN_STATUS_STOPPED);
  // Link 1 was paused first, so the queue is empty and no start can fill the freed slot before
  // this check.
  EXPECT_EQ(service->runningCount(), 5);
  EXPECT_FALSE(engine->knows(runningTask));

  // Stopped or completed: only 0; a leftover task id is handed to removeTask.
  int removes = engine->count("remove");
  service->pauseDownload(link(100));
  EXPECT_EQ(running->downStatus, DOWN_STATUS_STOPPED);
  EXPECT_EQ(engine->count("remove"), removes + 1);
  EXPECT_EQ(service->runningCount(), 5);

  service->pauseDownload("http://unknown/");  // no record: nothing
}

TEST_F(DownloadItemsTest, RecycleRecoverAndTheThreeViews) {
  makeService();
  DownloadModel* done = addRunning(link(1));
  completeByEngine(done);
  DownloadModel* running = addRunning(link(2));
  // Link 1 has completed and holds no slot, link 2 holds one, so five fillers make six.
  fillSlots(1);
  service->addDownload(link(3), "waiting");

  service->recycleDownload(link(1));
  // This frees a slot while link 3 still waits, so the scheduler may start it before the next
  // line. Recycling stops a running and a waiting record alike, so the checks hold either way.
  service->recycleDownload(link(2));
  service->recycleDownload(link(3));
  EXPECT_EQ(done->downStatus, DOWN_STATUS_COMPLETED);
  EXPECT_EQ(running->downStatus, DOWN_STATUS_STOPPED);
  EXPECT_EQ(statusOf(link(3)), DOWN_STATUS_STOPPED);
  // A record in the bin counts as not present here, although findDownload still returns it.
  EXPECT_FALSE(service->hasDownload(link(1)));

  std::vector<DownloadModel*> completed, bin, downloading;
  service->getDownloadList(completed, 2);
  service->getDownloadList(bin, 3);
  service->getDownloadList(downloading, 1);
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(bin.size(), 3u);
  // The five fillers; the three recycled records are gone from this view.
  EXPECT_EQ(downloading.size(), 5u);
  EXPECT_TRUE(std::is_sorted(bin.begin(), bin.end(), [](auto* a, auto* b) { return a->url < b->url; }));

  service->recoverDownload(link(1));
  // The list call adds to the vector it is given, so it is emptied before it is used again.
  completed.clear();
  service->getDownloadList(completed, 2);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0], done);
  EXPECT_TRUE(service->hasDownload(link(1)));
  EXPECT_EQ(statusOf(link(2)), DOWN_STATUS_STOPPED);  // recovering does not restart
}

TEST_F(DownloadItemsTest, DeleteOfRunningAndWaitingRecordsPausesFirst) {
  makeService();
  fillSlots();
  service->addDownload(link(1), "waiting");
  // Read before the delete, since the record cannot be looked up afterwards.
  int task = service->findDownload(link(100))->taskId;

  EXPECT_EQ(service->deleteDownload(link(100)), 0);
  EXPECT_EQ(service->deleteDownload(link(1)), 0);
  EXPECT_EQ(service->findDownload(link(100)), nullptr);
  EXPECT_EQ(service->findDownload(link(1)), nullptr);
  EXPECT_EQ(service->waitingCount(), 0u);
  // The same count whether or not link 1 got the freed slot before it was deleted: the five other
  // fillers remain.
  EXPECT_EQ(service->runningCount(), 5);
  EXPECT_FALSE(engine->knows(task));
  EXPECT_EQ(service->deleteDownload("http://unknown/"), 0);
}

TEST_F(DownloadItemsTest, MagnetWhoseTorrentIsAnotherRecordCannotBeDeleted) {
  makeService();
  const std::string hash = "0123456789ABCDEF0123456789ABCDEF01234567";
  const std::string magnet = "magnet:?xt=urn:btih:" + hash;
  service->addDownload(magnet, hash + ".torrent");
  // The path is the download folder plus the magnet record's name. This match is what ties the two
  // records together.
  const std::string torrent = downloadDir() + "/" + hash + ".torrent";
  service->addTorrentDownload(torrent, "T", {0}, false);

  EXPECT_EQ(service->deleteDownload(magnet), 500);
  EXPECT_NE(service->findDownload(magnet), nullptr);
  // The torrent's record has to go first; after that the same delete of the magnet returns 0
  // instead of 500.
  EXPECT_EQ(service->deleteDownload(torrent), 0);
  EXPECT_EQ(service->deleteDownload(magnet), 0);
  EXPECT_EQ(service->findDownload(magnet), nullptr);
}

TEST_F(DownloadItemsTest, LookUpsNeverInsert) {
  makeService(false);
  EXPECT_EQ(service->findDownload("x"), nullptr);
  EXPECT_FALSE(service->hasDownload("x"));
  EXPECT_TRUE(service->getSelectedIndexes("x").empty());
  std::vector<DownloadModel*> all;
  // A look-up that created a record for the unknown key would show up in this list.
  service->getDownloadList(all, 1);
  EXPECT_TRUE(all.empty());
  service->addTorrentDownload("y.torrent", "Y", {4, 2}, false);
  // The indexes come back in the order they were given, 4 before 2, and not sorted.
  EXPECT_EQ(service->getSelectedIndexes("y.torrent"), (std::vector<int>{4, 2}));
}

}  // namespace
}  // namespace nimbrel::test
