// The torrent's file writer over a disk that is slow (a write function that waits
// at a gate the test opens): handing runs over never waits, the writer says when it
// is full and when it drained, and a torrent whose disk is stuck stops taking bytes
// from its peers while the loop goes on answering.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "engine/bittorrent/torrent_file_writer.h"
#include "engine/bittorrent/torrent_peer_connection.h"
#include "tests/engine/bittorrent/gated_disk.h"
#include "tests/engine/bittorrent/stand_in_seeder.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"

namespace nimbrel {
namespace {

// Runs fn on the loop and waits for it at most limit; false when the loop did not
// get to it in time (fn then runs whenever the loop does: it must own what it uses).
bool onLoopWithin(std::function<void()> fn, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  struct Call {
    std::function<void()> fn;
    std::atomic<bool> done{false};
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  auto* held = new std::shared_ptr<Call>(call);
  bool posted = EngineManager::getInstance()->getLocalServer()->post(
      [](void* argument) {
        std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(argument));
        (*held)->fn();
        (*held)->done = true;
      },
      held);
  if (!posted) {
    delete held;
    return false;
  }
  return test::waitFor([&] { return call->done.load(); }, limit);
}

// Records the reports of its runs (loop thread).
class RecordingOwner : public TorrentFileWriter::RunOwner {
 public:
  void onRunWritten(int firstPiece, int, int error, std::vector<uint8_t*>& buffers, const std::vector<size_t>&,
                    const std::vector<TorrentFileWriter::PieceDigest>&) override {
    reports.push_back({firstPiece, error, buffers.size(), writer ? writer->pendingRuns(this) : -1});
  }
  struct Report {
    int firstPiece;
    int error;
    size_t keptBuffers;
    int pendingAfter;  // runs of this owner still pending when it heard of this one
  };
  std::vector<Report> reports;
  TorrentFileWriter* writer = nullptr;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// A run of `blocks` 16 KiB blocks of byte value `fill` at block `first` of file.
TorrentFileWriter::Run makeRun(RecordingOwner* owner, const std::shared_ptr<TorrentFileWriter::File>& file,
                               int first, int blocks, uint8_t fill) {
  TorrentFileWriter::Run run;
  run.alive = owner->alive;
  run.owner = owner;
  run.firstPiece = first;
  run.count = blocks;
  run.file = file;
  run.offset = static_cast<uint64_t>(first) * 16384;
  for (int i = 0; i < blocks; ++i) {
    auto* buffer = static_cast<uint8_t*>(malloc(16384));
    memset(buffer, fill, 16384);
    run.buffers.push_back(buffer);
    run.lengths.push_back(16384);
    run.bytes += 16384;
  }
  return run;
}

TEST(TorrentFileWriterTest, HandingOverNeverWaitsAndAFullWriterReportsWhenItDrained) {
  test::configureEngineOnce();
  test::TempDir folder;
  std::string path = folder.file("runs.bin");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<TorrentFileWriter::File>(fd);
  test::GatedDisk disk;
  // Owned by the loop: used there only, freed there at the end.
  struct State {
    std::unique_ptr<TorrentFileWriter> writer;
    RecordingOwner kept, dropped;
    int drains = 0;
  };
  auto state = std::make_shared<State>();
  const int runBlocks = 64;  // 1 MiB
  const int runs = static_cast<int>(TorrentFileWriter::kMaxQueuedBytes / (runBlocks * 16384)) + 2;
  bool full = false;
  ASSERT_TRUE(onLoopWithin([state, file, runs, &full] {
    state->writer = std::make_unique<TorrentFileWriter>(EngineManager::getInstance()->getLocalServer());
    state->writer->setDrainedHandler([state] { state->drains += 1; });
    state->kept.writer = state->writer.get();
    // More than the writer may hold, while the disk takes nothing.
    for (int i = 0; i < runs; ++i) {
      RecordingOwner* owner = i % 2 == 0 ? &state->kept : &state->dropped;
      TorrentFileWriter::Run run = makeRun(owner, file, i * runBlocks, runBlocks, static_cast<uint8_t>(i + 1));
      run.keepBuffers = owner == &state->kept;
      state->writer->submit(std::move(run));
    }
    full = state->writer->isFull();
  })) << "handing runs to a writer whose disk is stuck held the loop";
  EXPECT_TRUE(full);
  ASSERT_TRUE(disk.waitForBlockedWrite());
  // The runs of one owner not begun yet are dropped: they are never written nor reported.
  int cancelled = 0;
  ASSERT_TRUE(onLoopWithin([state, &cancelled] { cancelled = state->writer->cancel(&state->dropped); }));
  EXPECT_GE(cancelled, runs / 2 - 1);
  // The disk moves while the loop is held: every run is written before the loop
  // hears of any, and then hears of them in one report.
  ASSERT_TRUE(onLoopWithin([state, &disk] {
    disk.release();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state->writer->queuedBytes() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }, std::chrono::seconds(15)));
  ASSERT_TRUE(test::waitFor([&] {
    bool drained = false;
    onLoopWithin([state, &drained] { drained = state->drains == 1 && state->writer->pendingRuns(&state->kept) == 0; });
    return drained;
  }));
  ASSERT_TRUE(onLoopWithin([state, runs, cancelled] {
    EXPECT_FALSE(state->writer->isFull());
    EXPECT_EQ(state->kept.reports.size(), static_cast<size_t>((runs + 1) / 2));
    EXPECT_EQ(state->dropped.reports.size(), static_cast<size_t>(runs / 2 - cancelled));
    int left = static_cast<int>(state->kept.reports.size());
    for (const RecordingOwner::Report& report : state->kept.reports) {
      EXPECT_EQ(report.error, 0);
      EXPECT_EQ(report.keptBuffers, 64u);  // handed back for the checks (freed by the writer's report)
      // An owner hears of its runs one by one: only the last finds nothing pending.
      EXPECT_EQ(report.pendingAfter, --left);
    }
    state->writer.reset();
  }));
  // What was written is each run's bytes at its place.
  std::string content = test::readFile(path);
  for (const RecordingOwner::Report& report : state->kept.reports) {
    size_t at = static_cast<size_t>(report.firstPiece) * 16384;
    ASSERT_GE(content.size(), at + 1);
    EXPECT_EQ(static_cast<uint8_t>(content[at]), static_cast<uint8_t>(report.firstPiece / 64 + 1));
  }
}

// Keeps the report of one run: its digests and which buffers came back.
class DigestOwner : public TorrentFileWriter::RunOwner {
 public:
  void onRunWritten(int, int, int error, std::vector<uint8_t*>& buffers, const std::vector<size_t>&,
                    const std::vector<TorrentFileWriter::PieceDigest>& digests) override {
    this->error = error;
    for (uint8_t* buffer : buffers) returned.push_back(buffer != nullptr);
    this->digests = digests;
    reported = true;
  }
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> reported{false};
  int error = -1;
  std::vector<bool> returned;
  std::vector<TorrentFileWriter::PieceDigest> digests;
};

TEST(TorrentFileWriterTest, APieceWhollyInARunIsHashedAsItIsWritten) {
  test::configureEngineOnce();
  test::TempDir folder;
  int fd = ::open(folder.file("pieces.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<TorrentFileWriter::File>(fd);
  auto owner = std::make_shared<DigestOwner>();
  auto writer = std::make_shared<std::unique_ptr<TorrentFileWriter>>();
  // Pieces of two blocks; blocks 1 to 4 in one run: piece 1 lies wholly in it,
  // pieces 0 and 2 only in part.
  ASSERT_TRUE(onLoopWithin([writer, owner, file] {
    *writer = std::make_unique<TorrentFileWriter>(EngineManager::getInstance()->getLocalServer());
    (*writer)->setPieceGeometry(32768, 10 * 16384);
    TorrentFileWriter::Run run;
    run.alive = owner->alive;
    run.owner = owner.get();
    run.firstPiece = 1;
    run.count = 4;
    run.file = file;
    run.offset = 16384;
    run.streamOffset = 16384;
    run.keepBuffers = true;
    for (int block = 1; block <= 4; ++block) {
      auto* buffer = static_cast<uint8_t*>(malloc(16384));
      memset(buffer, block, 16384);
      run.buffers.push_back(buffer);
      run.lengths.push_back(16384);
      run.bytes += 16384;
    }
    (*writer)->submit(std::move(run));
  }));
  ASSERT_TRUE(test::waitFor([&] { return owner->reported.load(); }));
  ASSERT_TRUE(onLoopWithin([writer] { writer->reset(); }));
  EXPECT_EQ(owner->error, 0);
  EXPECT_EQ(owner->returned, (std::vector<bool>{true, false, false, true}));
  ASSERT_EQ(owner->digests.size(), 1u);
  EXPECT_EQ(owner->digests[0].piece, 1);
  std::string bytes = std::string(16384, '\2') + std::string(16384, '\3');
  uint8_t expected[20];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), expected, &length, EVP_sha1(), nullptr);
  EXPECT_EQ(memcmp(owner->digests[0].sha1, expected, 20), 0);
}

using TorrentDiskTest = test::TorrentPeersTest;

TEST_F(TorrentDiskTest, AStuckDiskNeverHoldsTheLoopAndPeersWaitUntilItDrains) {
  // 24 MiB: more than the writer and a file's write cache hold together.
  test::SingleFileFixture fixture(24 * 1024 * 1024, 20);
  ASSERT_TRUE(fixture.ok);
  auto disk = std::make_unique<test::GatedDisk>();
  test::TempDir downloads;
  int id = addTorrent(fixture.torrent, downloads.path(), {0});
  uint8_t infoHash[20];
  ASSERT_TRUE(test::infoHashOf(id, infoHash));
  test::StandInSeeder::Options options;
  options.content = test::readFile(fixture.file);
  options.pieceLength = 1 << 20;
  options.pieces.assign(24, true);
  options.infoHash = infoHash;
  options.corruptPiece = UINT32_MAX;  // every block right
  test::StandInSeeder seeder(options);
  ASSERT_TRUE(seeder.listening());
  ASSERT_EQ(test::addPeer(id, "127.0.0.7", seeder.port()), 0);
  ASSERT_TRUE(disk->waitForBlockedWrite());

  // The writer fills up; the loop goes on answering, and the connection stops
  // reading from its peer.
  struct Seen {
    bool busy = false;
    bool paused = false;
    size_t queued = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto look = [id, seen] {
    test::withTorrent(id, [&](TorrentDownloadTask* task) {
      seen->busy = task->diskBusy();
      seen->queued = task->getFileWriter()->queuedBytes();
      seen->paused = !task->getConnections().empty();
      for (TorrentPeerConnection* connection : task->getConnections())
        seen->paused = seen->paused && connection->isReadingPaused();
    });
  };
  bool answered = true;
  ASSERT_TRUE(test::waitFor([&] { return (answered = onLoopWithin(look)) && seen->busy && seen->paused; },
                            std::chrono::seconds(30)))
      << (answered ? "" : "the loop stopped answering; ") << "busy " << seen->busy << ", paused " << seen->paused
      << ", queued " << seen->queued;
  // What waits for the disk stays bounded: the writer's share and a file's cache.
  EXPECT_LE(seen->queued, TorrentFileWriter::kMaxQueuedBytes + static_cast<size_t>(DownloadTask::kCacheBytes));
  TaskStatus status;
  ASSERT_EQ(manager->getTaskStatus(id, &status), 0);
  EXPECT_LT(status.completedLength, status.totalLength / 2);

  // Once the disk moves, the peer is read again and the download completes.
  disk->release();
  EXPECT_EQ(test::waitForTorrentEnd(id, std::chrono::seconds(60)), TASK_STATE_COMPLETE);
  EXPECT_EQ(test::sha1OfFile(downloads.file("file.bin")), test::sha1OfFile(fixture.file));
  manager->removeTask(id);
  test::onLoop([] {});
  disk.reset();
}

}  // namespace
}  // namespace nimbrel
