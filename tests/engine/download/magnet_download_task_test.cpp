// Magnet links resolved through the stand-in resource service by the engine's own
// magnet task, on the process's engine manager.
#include "engine/download/magnet_download_task.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/common/engine_config.h"
#include "engine/download/engine_manager.h"
#include "tests/engine/download/fixture_source.h"
#include "tests/engine/download/hostile_service.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/support/memory_watch.h"
#include "tests/support/test_support.h"
#include "tests/support/torrent_builder.h"

namespace nimbrel {
namespace {

using test::StubAnswer;

// What run() reads once a task has ended; a state of -1 means that nothing has been read yet.
struct Outcome {
  int state = -1;
  int errorCode = 0;
  TaskStatus status;
};

// Each test gets its own stub service, random keys and download folder, but the engine manager and
// its settings are shared by the whole process. A test therefore has to leave no task behind, and
// SetUp has to set again whatever an earlier test may have changed.
class MagnetDownloadTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static because the process-wide configuration goes on pointing at this folder after the
    // suite's set-up has returned.
    static test::TempDir data;
    EngineConfig* config = EngineConfig::getInstance();
    config->setDataDir(data.path());
    config->setClientId("MAGNETCLIENT0001");
    config->localServerPort = test::freeLoopbackPort();
  }

  void SetUp() override {
    resourceKey = test::randomKey();
    magnetKey = test::randomKey();
    // The stub listens on two ports: port(0) plays the service host and port(1) the fallback
    // address, so the port of a query tells which of the two the engine chose.
    stub = std::make_unique<test::ResourceServiceStub>(resourceKey, 2);
    configure(serviceHost(), fallbackAddress(), resourceKey, magnetKey);
    // The timeout belongs to the class, not to one task, so a value shortened by another test
    // would otherwise carry over into this one.
    MagnetDownloadTask::setRequestTimeout(0);
    torrent = test::buildTorrent("movie.mkv", std::string(40000, 'm'));
  }

  void TearDown() override {
    // Every task of the test is gone before the stand-in goes away.
    EngineManager* manager = EngineManager::getInstance();
    // ids also keeps tasks that a test has removed itself, so some are removed a second time here.
    for (int id : ids) manager->removeTask(id);
    // A trip through the loop lets removal work waiting there run before the stub it may still be
    // connected to is destroyed.
    test::onLoop([] {});
    stub.reset();
  }

  // Engine settings are read on the loop thread when a task starts.
  static void configure(std::string service, std::string fallback, std::string key, std::string replyKey) {
    // The lambda refers to this function's parameters, so it relies on onLoop returning only after
    // the lambda has run. A task started afterwards then sees all four settings together.
    test::onLoop([&] {
      EngineConfig* config = EngineConfig::getInstance();
      config->btServiceHost = service;
      config->btFallbackAddress = fallback;
      config->resourceServiceKey = key;
      config->magnetReplyKey = replyKey;
    });
  }

  std::string serviceHost() const { return "127.0.0.1:" + std::to_string(stub->port(0)); }
  std::string fallbackAddress() const { return "127.0.0.1:" + std::to_string(stub->port(1)); }

  // Only registers the task and remembers its id for TearDown; nothing is requested until run() or
  // startTask is called.
  int addTask(const std::string& infoHash, const std::string& folder, const std::string& name = "",
              const std::string& token = "token-7") {
    int id = EngineManager::getInstance()->addMagnetTask(infoHash, folder, name, token);
    ids.push_back(id);
    return id;
  }

  // Starts task id and waits until it has ended.
  Outcome run(int id) {
    EngineManager* manager = EngineManager::getInstance();
    manager->startTask(id);
    Outcome outcome;
    outcome.state = test::waitForTaskEnd(id, std::chrono::seconds(30));
    // The manager answers 0 for a task it still knows and -1 for one that is gone, so an ended
    // task has to stay readable until it is removed.
    EXPECT_EQ(manager->getTaskStatus(id, &outcome.status), 0);
    outcome.errorCode = manager->getErrorCode(id, -1);
    return outcome;
  }

  // Ports in the order the requests arrived, which lets a test check the sequence of hosts tried.
  std::vector<int> listenPorts() const {
    std::vector<int> ports;
    for (const test::SeenQuery& query : stub->seen()) ports.push_back(query.listenPort);
    return ports;
  }

  // resourceKey lets the stub read the engine's queries, while magnetKey encrypts the torrent in
  // its replies; mixing them up breaks one direction only.
  std::string resourceKey, magnetKey;
  std::unique_ptr<test::ResourceServiceStub> stub;
  test::BuiltTorrent torrent;
  test::TempDir downloads;
  std::vector<int> ids;
};

TEST_F(MagnetDownloadTaskTest, ReplyIsWrittenByteIdenticalIntoANewFolder) {
  stub->script({StubAnswer::magnet(torrent.bytes, magnetKey)});
  // Neither "sub" nor "dir" exists yet, so the task has to create both levels.
  const std::string folder = downloads.file("sub/dir");
  int id = addTask(torrent.infoHash, folder);
  Outcome outcome = run(id);
  ASSERT_EQ(outcome.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(outcome.errorCode, 0);
  // The lengths count the bytes of the .torrent file itself, not the 40000 bytes of content it
  // describes.
  EXPECT_EQ(outcome.status.totalLength, torrent.bytes.size());
  EXPECT_EQ(outcome.status.completedLength, torrent.bytes.size());
  EXPECT_EQ(test::readFile(folder + "/" + torrent.infoHash + ".torrent"), torrent.bytes);
  EXPECT_EQ(test::folderEntries(folder), std::set<std::string>{torrent.infoHash + ".torrent"});  // no temporary file left

  // One request, to the service host, that the service reads as a magnet request.
  std::vector<test::SeenQuery> seen = stub->seen();
  ASSERT_EQ(seen.size(), 1u);
  const test::SeenQuery& query = seen[0];
  EXPECT_EQ(query.listenPort, stub->port(0));
  EXPECT_EQ(query.uri, "/resource");
  EXPECT_EQ(query.host, serviceHost());
  ASSERT_TRUE(query.decrypted);
  EXPECT_TRUE(query.wellFormed);
  EXPECT_EQ(query.marker, 0x41);
  EXPECT_EQ(query.version, "2.0");
  EXPECT_EQ(query.zero, "0");
  EXPECT_EQ(query.token, "token-7");
  EXPECT_EQ(query.empty, "");
  EXPECT_EQ(query.clientId, "MAGNETCLIENT0001");
  // The explicit length 4 is needed because the second byte is zero; without it the string would
  // end after one byte.
  EXPECT_EQ(query.address, std::string("\x67\x00\xA8\xC0", 4));
  EXPECT_EQ(query.taskType, 4);
  EXPECT_EQ(test::upperHex(query.hash), torrent.infoHash);

  // The finished task reports a single range of length 0, so adding up the ranges does not give
  // completedLength.
  DownloadRanges ranges = EngineManager::getInstance()->getDownloadedRanges(id, -1);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges.front()->length, 0);
}

TEST_F(MagnetDownloadTaskTest, SixFailedRequestsAlternateHostsAndEndInStateThree) {
  stub->setFallback(StubAnswer::withStatus(500));
  int id = addTask(torrent.infoHash, downloads.path());
  Outcome outcome = run(id);
  EXPECT_EQ(outcome.state, TASK_STATE_STOPPED);
  EXPECT_EQ(outcome.errorCode, 500);
  const int service = stub->port(0), fallback = stub->port(1);
  // The sequence service, fallback, service is run twice, so requests three and four both go to
  // the service host and the fallback gets only two of the six.
  EXPECT_EQ(listenPorts(), (std::vector<int>{service, fallback, service, service, fallback, service}));
  for (const test::SeenQuery& query : stub->seen()) EXPECT_EQ(query.taskType, 4);
  EXPECT_TRUE(test::folderEntries(downloads.path()).empty());
}

TEST_F(MagnetDownloadTaskTest, EmptyUndecryptableSilentAndRefusedRepliesAreFailedAttempts) {
  // The value is in microseconds: 0.3 s here, so the silent answer fails long before the 30 s that
  // run() waits.
  MagnetDownloadTask::setRequestTimeout(300 * 1000);
  // One whole block whose padding byte is 0: bad padding whatever the key.
  std::string block(16, 'p');
  block[15] = '\0';
  std::string cipher;
  ASSERT_TRUE(test::stubCipher(magnetKey, 1, block, &cipher));
  // Only the first block is kept, since a padding block added by the cipher behind it would make
  // the padding valid again.
  const std::string badPadding = cipher.substr(0, 16);
  // Five different failures use up five of the six attempts, so the torrent arrives on the last
  // one. "B12345" holds five bytes after the 'B', which is no whole 16-byte block.
  stub->script({StubAnswer::empty(), StubAnswer::raw("B" + badPadding), StubAnswer::raw("B12345"),
                StubAnswer::silence(), StubAnswer::withStatus(404), StubAnswer::magnet(torrent.bytes, magnetKey)});
  int id = addTask(torrent.infoHash, downloads.path());
  Outcome outcome = run(id);
  ASSERT_EQ(outcome.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(stub->count(), 6u);
  EXPECT_EQ(test::readFile(downloads.file(torrent.infoHash + ".torrent")), torrent.bytes);
}

// Unlike the failures in the test above, these replies are final: a reply that decrypts to the
// wrong thing, or does not start with 'B', is not asked for again. Empty plaintext has an error
// code of its own, whereas a reply with no body at all is retried.
TEST_F(MagnetDownloadTaskTest, RepliesThatAreNotTheAskedTorrentEndTheTaskAtOnce) {
  test::BuiltTorrent other = test::buildTorrent("other.bin", std::string(100, 'o'));
  struct Case {
    const char* what;
    StubAnswer answer;
    int errorCode;
  } cases[] = {
      {"another torrent", StubAnswer::magnet(other.bytes, magnetKey), MAGNET_ERROR_WRONG_TORRENT},
      {"empty plaintext", StubAnswer::magnet("", magnetKey), MAGNET_ERROR_UNKNOWN_TORRENT},
      {"not bencoded", StubAnswer::magnet("hello, world", magnetKey), MAGNET_ERROR_WRONG_TORRENT},
      {"bytes after the torrent", StubAnswer::magnet(torrent.bytes + "x", magnetKey), MAGNET_ERROR_WRONG_TORRENT},
      {"not a 'B' reply", StubAnswer::raw("A" + std::string(16, 'x')), MAGNET_ERROR_BAD_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The stub and its counter serve all the cases, so each one compares with the count at its own
    // start.
    const size_t before = stub->count();
    stub->script({c.answer});
    test::TempDir folder;
    Outcome outcome = run(addTask(torrent.infoHash, folder.path()));
    EXPECT_EQ(outcome.state, TASK_STATE_STOPPED);
    EXPECT_EQ(outcome.errorCode, c.errorCode);
    EXPECT_EQ(stub->count(), before + 1);  // no second request
    EXPECT_TRUE(test::folderEntries(folder.path()).empty());
  }
}

TEST_F(MagnetDownloadTaskTest, WithoutServiceOrKeysOrAValidHashTheTaskFailsAtOnce) {
  struct Case {
    const char* what;
    std::string service, fallback, key, replyKey, hash;
    int errorCode;
  } cases[] = {
      {"no host", "", "", resourceKey, magnetKey, torrent.infoHash, MAGNET_ERROR_SERVICE_OFF},
      {"no resource key", serviceHost(), fallbackAddress(), "", magnetKey, torrent.infoHash, MAGNET_ERROR_SERVICE_OFF},
      {"no reply key", serviceHost(), fallbackAddress(), resourceKey, "", torrent.infoHash, MAGNET_ERROR_SERVICE_OFF},
      {"short key", serviceHost(), fallbackAddress(), "short", magnetKey, torrent.infoHash, MAGNET_ERROR_SERVICE_OFF},
      {"base32 hash", serviceHost(), fallbackAddress(), resourceKey, magnetKey, std::string(32, 'A'),
       MAGNET_ERROR_BAD_INFO_HASH},
      {"not hex", serviceHost(), fallbackAddress(), resourceKey, magnetKey, std::string(40, 'G'),
       MAGNET_ERROR_BAD_INFO_HASH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case writes all four settings, so the two hash cases run with a working service and
    // only the hash can make them fail.
    configure(c.service, c.fallback, c.key, c.replyKey);
    Outcome outcome = run(addTask(c.hash, downloads.path()));
    EXPECT_EQ(outcome.state, TASK_STATE_STOPPED);
    EXPECT_EQ(outcome.errorCode, c.errorCode);
  }
  // All six cases are refused before anything is sent, even those with reachable hosts.
  EXPECT_EQ(stub->count(), 0u);
}

TEST_F(MagnetDownloadTaskTest, OneHostAloneTakesEveryRequest) {
  configure("", fallbackAddress(), resourceKey, magnetKey);
  stub->setFallback(StubAnswer::withStatus(503));
  Outcome outcome = run(addTask(torrent.infoHash, downloads.path()));
  EXPECT_EQ(outcome.state, TASK_STATE_STOPPED);
  // An empty service host does not shorten the sequence: its turns go to the fallback address,
  // which makes six requests there.
  EXPECT_EQ(listenPorts(), std::vector<int>(6, stub->port(1)));
}

TEST_F(MagnetDownloadTaskTest, NameStaysInsideTheSaveFolder) {
  test::TempDir root;
  // The save folder lies one level below root, so a file written through ".." would show up beside
  // "save" in the listing of root.
  const std::string folder = root.file("save");
  stub->script({StubAnswer::magnet(torrent.bytes, magnetKey)});
  Outcome outcome = run(addTask(torrent.infoHash, folder, "../escape.torrent"));
  ASSERT_EQ(outcome.state, TASK_STATE_COMPLETE);
  EXPECT_EQ(test::folderEntries(root.path()), std::set<std::string>{"save"});
  // The slash becomes an underscore, turning "../escape.torrent" into ".._escape.torrent", and the
  // given name replaces the default one built from the info hash.
  EXPECT_EQ(test::readFile(folder + "/.._escape.torrent"), torrent.bytes);
}

// A service host whose reply never ends, has too long a head or drips its body is
// given up within the request's deadline, with the memory bounded; the next
// request, to the fallback address, brings the torrent.
TEST_F(MagnetDownloadTaskTest, HostileRepliesAreCutAndTheNextHostAnswers) {
  // The drip (a byte every 0.5 s) never leaves the connection idle this long.
  MagnetDownloadTask::setRequestTimeout(1500 * 1000);
  EngineManager* manager = EngineManager::getInstance();
  for (test::ServiceFault fault : test::kEveryServiceFault) {
    SCOPED_TRACE(test::faultName(fault));
    test::HostileService hostile(fault);
    // The hostile server takes the service host's place and is therefore asked first; the stub is
    // reached only through its fallback port.
    configure(hostile.endpoint(), fallbackAddress(), resourceKey, magnetKey);
    const size_t before = stub->count();
    stub->script({StubAnswer::magnet(torrent.bytes, magnetKey)});
    test::TempDir folder;
    test::MemoryWatch memory;
    int id = addTask(torrent.infoHash, folder.path());
    manager->startTask(id);
    TaskStatus status;
    (void)test::waitFor(
        [&] {
          // Past the memory limit the wait stops at once, so an endless reply cannot go on growing
          // for the full ten seconds; the growth check below then fails.
          if (memory.overLimit()) return true;
          status = TaskStatus();
          // The comparison also accepts states numbered above COMPLETE, so such an end stops the
          // wait and is reported by the state check below.
          return manager->getTaskStatus(id, &status) == 0 && status.state >= TASK_STATE_COMPLETE;
        },
        std::chrono::seconds(10));
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
    manager->removeTask(id);  // stops a request still running
    // status is a copy taken while polling, so it can still be checked after the task has been
    // removed.
    EXPECT_EQ(status.state, TASK_STATE_COMPLETE);
    EXPECT_EQ(hostile.requests(), 1u);
    EXPECT_EQ(stub->count(), before + 1);
    EXPECT_EQ(test::readFile(folder.file(torrent.infoHash + ".torrent")), torrent.bytes);
    // The engine hung up on the hostile answer.
    EXPECT_TRUE(test::waitFor([&] { return hostile.hangUps() == 1; }, std::chrono::seconds(5)));
  }
}

TEST_F(MagnetDownloadTaskTest, RemovalWhileTheRequestIsInFlightIsClean) {
  stub->setFallback(StubAnswer::silence());
  EngineManager* manager = EngineManager::getInstance();
  int id = addTask(torrent.infoHash, downloads.path());
  manager->startTask(id);
  // Waiting for the stub to see the request makes sure that the removal meets an open request and
  // not a task that has yet to connect.
  ASSERT_TRUE(test::waitFor([&] { return stub->count() == 1; }));
  manager->removeTask(id);
  // Removal may take effect after removeTask returns, so the test polls until the id is unknown.
  ASSERT_TRUE(test::waitFor([&] {
    TaskStatus status;
    return manager->getTaskStatus(id, &status) == -1;
  }));
  test::onLoop([] {});

  // The engine goes on: the next magnet task on the same loop resolves.
  stub->script({StubAnswer::magnet(torrent.bytes, magnetKey)});
  Outcome outcome = run(addTask(torrent.infoHash, downloads.path()));
  EXPECT_EQ(outcome.state, TASK_STATE_COMPLETE);
  // One silent request and one answered: the removed task has not tried again.
  EXPECT_EQ(stub->count(), 2u);
}

}  // namespace
}  // namespace nimbrel
