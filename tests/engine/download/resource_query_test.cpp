/*
 * Tests ResourceQuery against local stub servers: the order in which it asks the fallback, mirror
 * and service endpoints, the pauses between cycles, and how it treats failed, malformed and
 * hostile replies. The fixture runs an event loop on its own thread, and the query is created,
 * read and destroyed there through onLoop. The query's callbacks write replies and pauses into a
 * recorder under a mutex, and the test thread polls that recorder. A typical test scripts the
 * stub, calls startQuery, waits for a pause or for the finish, then compares the requests the stub
 * saw with what was recorded.
 */
#include "engine/download/resource_query.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/download/download_local_server.h"
#include "platform/net_policy.h"
#include "tests/engine/download/hostile_service.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/engine/download/run_on_loop.h"
#include "tests/support/memory_watch.h"
#include "tests/support/resource_reply_builder.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using test::ReplyBuilder;
using test::ResourceServiceStub;
using test::StubAnswer;

// What the owner of a query saw, filled on the loop thread.
struct Recorder {
  // Guards both vectors, since the loop thread appends while the test thread polls. The accessors
  // return counts or copies, so no reference outlives the lock.
  std::mutex mutex;
  std::vector<ResourceReply> replies;
  std::vector<int> pauses;

  size_t replyCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return replies.size();
  }
  size_t pauseCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return pauses.size();
  }
  std::vector<int> pauseList() {
    std::lock_guard<std::mutex> lock(mutex);
    return pauses;
  }
  // Returns a copy; an index past the end throws from at(), so tests check replyCount() first.
  ResourceReply reply(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return replies.at(index);
  }
};

class ResourceQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_loopback_only(true);
    loop.start();
    ASSERT_NE(loop.getEventBase(), nullptr);
    key = test::randomKey();
    // Three listening ports, used by index throughout: 0 is the fallback, 1 the mirror, 2 the
    // service host.
    stub = std::make_unique<ResourceServiceStub>(key, 3);
    fields.token = "token-42";
    fields.clientId = "CLIENTID12345678";
    fields.taskType = 3;
    fields.name = "a.bin";
    fields.url = "http://127.0.0.1:1/a.bin";
  }

  void TearDown() override {
    // The query goes first and on the loop thread, while the loop still runs: onLoop waits for its
    // function, so it needs a live loop. Only after the join is the stub destroyed, when nothing
    // on the loop can use it any more.
    onLoop([&] { query.reset(); });
    loop.post([](void* server) { static_cast<DownloadLocalServer*>(server)->loopBreak(); }, &loop);
    loop.join();
    stub.reset();
  }

  // Runs fn on the loop thread and waits for it.
  void onLoop(const std::function<void()>& fn) { test::runOnLoop(loop, fn); }

  // The order is positional: service, fallback, mirror, key. The fallback is numeric while the
  // other two use a host name, so both ways of connecting are exercised.
  ResourceServiceEndpoints endpoints() const {
    return {"localhost:" + std::to_string(stub->port(2)), "127.0.0.1:" + std::to_string(stub->port(0)),
            "localhost:" + std::to_string(stub->port(1)), key};
  }

  // Creates and starts a query; one second of pause lasts microsecondsPerSecond.
  int startQuery(ResourceServiceEndpoints where, int64_t microsecondsPerSecond = 1000,
                 std::function<void(const ResourceReply&)> extra = nullptr) {
    // A value start() is not expected to return (the tests look for 0 and -1), so a function that
    // never ran cannot pass for a result.
    int result = -2;
    // A query left from an earlier call is replaced here, on the loop thread; the new one is built
    // before the old one is destroyed.
    onLoop([&] {
      ResourceQueryCallbacks callbacks;
      callbacks.fields = [this] { return fields; };
      callbacks.needsHashes = [this] { return needsHashes.load(); };
      callbacks.onReply = [this, extra](const ResourceReply& reply) {
        {
          // The lock is released before extra runs, so extra may use the recorder without
          // deadlocking on this non-recursive mutex. It also means the test thread can see the
          // reply counted before extra has run.
          std::lock_guard<std::mutex> lock(recorder.mutex);
          recorder.replies.push_back(reply);
        }
        if (extra) extra(reply);
      };
      ResourceQueryTiming timing;
      // Scales the pauses only in real time; the observer still gets whole seconds. With 1000, a
      // pause of 49 is recorded as 49 but lasts 49 ms.
      timing.microsecondsPerSecond = microsecondsPerSecond;
      timing.deadlineMicroseconds = deadlineMicroseconds;
      timing.pauseObserver = [this](int seconds) {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.pauses.push_back(seconds);
      };
      query = std::make_unique<ResourceQuery>(&loop, std::move(where), std::move(callbacks), std::move(timing));
      result = query->start();
    });
    return result;
  }

  void stopQuery() {
    onLoop([&] { query->stop(); });
  }

  std::string fallbackHost() const { return "127.0.0.1:" + std::to_string(stub->port(0)); }
  std::string mirrorHost() const { return "localhost:" + std::to_string(stub->port(1)); }
  std::string serviceHost() const { return "localhost:" + std::to_string(stub->port(2)); }

  DownloadLocalServer loop;
  std::string key;
  std::unique_ptr<ResourceServiceStub> stub;
  ResourceQueryFields fields;
  // Atomic because reply callbacks clear it on the loop thread while it belongs to a fixture the
  // test thread also uses.
  std::atomic<bool> needsHashes{true};
  // Read at each startQuery, so a test that wants a shorter deadline must set it before starting.
  int64_t deadlineMicroseconds = kResourceQueryDeadlineSeconds * 1000000LL;
  Recorder recorder;
  std::unique_ptr<ResourceQuery> query;
};

// Makes count hashes of 8 bytes each with rising values: 4 gives 32 bytes, 0xA0 to 0xBF, so a
// shifted or swapped hash would show.
std::string hashBytes(int count) {
  std::string bytes;
  for (int i = 0; i < count * 8; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
  return bytes;
}

TEST_F(ResourceQueryTest, FirstCycleAsksTheFallbackThenTheMirrorAndDeliversEachReply) {
  ReplyBuilder first, second, quiet;
  // The last argument of head matches the number of sources that follow, here the mirror and the
  // tarn entry. The 4 hashes cover pieces of 1 << 18 bytes, which add up to the size of 1 << 20.
  first.head("blob-a", "blob-b", 1 << 20, 2)
      .mirror("http://127.0.0.1:9/m.bin", R"({"X-Mirror-Key":"k1"})")
      .tarn(1, 2, 3, 4, 65537, 5)
      .hashes(1 << 18, hashBytes(4));
  second.head("", "", 0, 1).http("http://127.0.0.1:9/h.bin");
  quiet.head("", "", 0, 0);
  stub->script({StubAnswer::record(first.str()), StubAnswer::record(second.str())});
  stub->setFallback(StubAnswer::record(quiet.str()));

  // The owner takes the hashes of the first reply; later queries no longer ask.
  ASSERT_EQ(startQuery(endpoints(), 1000, [this](const ResourceReply& reply) {
              if (reply.hasHashes) needsHashes = false;
            }),
            0);
  // The pause is armed after the mirror query has ended, so one recorded pause means both replies
  // of the cycle are in.
  ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 1; }));

  auto seen = stub->seen();
  // At least two, not exactly two: the pause lasts only milliseconds here, so the next cycle may
  // already have started.
  ASSERT_GE(seen.size(), 2u);
  const auto& q1 = seen[0];
  EXPECT_EQ(q1.host, fallbackHost());
  EXPECT_EQ(q1.listenPort, stub->port(0));
  EXPECT_EQ(q1.uri, "/resource?mirror=0&sha1=1");
  ASSERT_TRUE(q1.decrypted);
  ASSERT_TRUE(q1.wellFormed);
  EXPECT_EQ(q1.marker, 0x41);
  EXPECT_EQ(q1.version, "1.9");
  EXPECT_EQ(q1.zero, "0");
  EXPECT_EQ(q1.token, "token-42");
  EXPECT_EQ(q1.empty, "");
  EXPECT_EQ(q1.clientId, "CLIENTID12345678");
  // The explicit length is needed because the second byte is zero; without it the string would end
  // after one character.
  EXPECT_EQ(q1.address, std::string("\x67\x00\xA8\xC0", 4));
  EXPECT_EQ(q1.taskType, 3);
  EXPECT_EQ(q1.name, "a.bin");
  // The fixture leaves the length, hash and file index unset, so the query carries their defaults.
  EXPECT_EQ(q1.totalLength, 0u);
  EXPECT_EQ(q1.url, "http://127.0.0.1:1/a.bin");
  EXPECT_EQ(q1.hash, "");
  EXPECT_EQ(q1.fileIndex, 0u);

  EXPECT_EQ(seen[1].host, mirrorHost());
  EXPECT_EQ(seen[1].listenPort, stub->port(1));
  // mirror=1 marks the second query of the cycle. sha1 has dropped to 0 because the first reply's
  // callback cleared needsHashes before this query was built.
  EXPECT_EQ(seen[1].uri, "/resource?mirror=1&sha1=0");
  EXPECT_TRUE(seen[1].wellFormed);

  ASSERT_GE(recorder.replyCount(), 2u);
  ResourceReply r1 = recorder.reply(0);
  EXPECT_TRUE(r1.complete);
  EXPECT_EQ(r1.blobB, "blob-b");
  EXPECT_EQ(r1.size, 1 << 20);
  ASSERT_EQ(r1.sources.size(), 2u);
  EXPECT_EQ(r1.sources[0].headers.at("X-Mirror-Key"), "k1");
  EXPECT_EQ(r1.sources[1].port, 1);
  EXPECT_EQ(r1.hashCount(), 4u);
  EXPECT_EQ(recorder.reply(1).sources.at(0).url, "http://127.0.0.1:9/h.bin");
  EXPECT_EQ(recorder.pauseList().front(), 49);

  // The next cycle goes to the service host.
  ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 2; }));
  stopQuery();
  seen = stub->seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[2].host, serviceHost());
  EXPECT_EQ(seen[2].listenPort, stub->port(2));
  EXPECT_EQ(seen[2].uri, "/resource?mirror=0&sha1=0");
  EXPECT_EQ(seen[3].host, mirrorHost());
  EXPECT_EQ(recorder.pauseList()[1], 64);
  onLoop([&] { EXPECT_EQ(query->getErrorCode(), 0); });
}

TEST_F(ResourceQueryTest, FailedMirrorQueriesWaitOneTwoThreeSecondsThenASuccessWaitsOneHundred) {
  ReplyBuilder quiet;
  quiet.head("", "", 0, 0);
  // Six failures cover three whole cycles of two queries each, giving the pauses 1, 2 and 3.
  // Answers seven and eight form the successful fourth cycle, which is followed by 100.
  std::vector<StubAnswer> answers(6, StubAnswer::withStatus(500));
  answers.push_back(StubAnswer::record(quiet.str()));
  answers.push_back(StubAnswer::record(quiet.str()));
  stub->script(answers);
  stub->setFallback(StubAnswer::empty());  // the ninth query ends the cycle

  ASSERT_EQ(startQuery(endpoints()), 0);
  // Waits for the finish instead of a pause, because the empty reply to the ninth query arms none.
  // The state is read on the loop thread, where the query changes it.
  ASSERT_TRUE(test::waitFor([&] {
    bool finished = false;
    onLoop([&] { finished = query->isFinished(); });
    return finished;
  }));
  auto seen = stub->seen();
  std::vector<std::string> hosts;
  for (const auto& q : seen) hosts.push_back(q.host);
  const std::string f = fallbackHost(), m = mirrorHost(), s = serviceHost();
  // The first query of each cycle alternates between fallback and service, and the second always
  // goes to the mirror. The ninth query is the fallback's turn again and ends everything before
  // its mirror query.
  EXPECT_EQ(hosts, (std::vector<std::string>{f, m, s, m, f, m, s, m, f}));
  EXPECT_EQ(recorder.pauseList(), (std::vector<int>{1, 2, 3, 100}));
  onLoop([&] {
    EXPECT_EQ(query->getErrorCode(), 0);
    EXPECT_EQ(query->getQueryCount(), 9);
    EXPECT_EQ(query->getAttempts(), 4);
  });
}

TEST_F(ResourceQueryTest, FailuresSettleAtTenSecondPausesAfterEleven) {
  stub->setFallback(StubAnswer::withStatus(500));
  // At 100 microseconds per second, the twelve pauses that elapse before the thirteenth is armed
  // add up to 76 units, about 7.6 ms.
  ASSERT_EQ(startQuery(endpoints(), 100), 0);
  ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 13; }));
  stopQuery();
  auto pauses = recorder.pauseList();
  // More pauses may have been armed between the wait and the stop, so only the first thirteen are
  // compared.
  pauses.resize(13);
  EXPECT_EQ(pauses, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 10, 10}));
  onLoop([&] { EXPECT_EQ(query->getErrorCode(), 500); });
}

TEST_F(ResourceQueryTest, EmptyReplyEndsTheCycle) {
  stub->script({StubAnswer::empty()});
  ASSERT_EQ(startQuery(endpoints()), 0);
  ASSERT_TRUE(test::waitFor([&] {
    bool finished = false;
    onLoop([&] { finished = query->isFinished(); });
    return finished;
  }));
  // One request in total: an empty reply also cancels the mirror query of the same cycle, and the
  // owner gets no reply callback.
  EXPECT_EQ(stub->count(), 1u);
  EXPECT_EQ(recorder.pauseCount(), 0u);
  EXPECT_EQ(recorder.replyCount(), 0u);
}

// One row of the table below: what the first query meets and what the owner should then see. A
// body that arrives is delivered with code 0 even if it cannot be read, whereas an HTTP failure or
// a refused connection sets the code and delivers nothing.
struct FailureCase {
  const char* name;
  // Null in the refused row, where nothing is scripted, so it must not be called there.
  std::function<StubAnswer(const std::string& key)> answer;  // to the first query
  bool refused;         // the fallback endpoint is a closed port instead
  int errorCode;        // after the first query
  bool replyDelivered;  // the owner's reply callback ran
  // True once the head of the record could be read, even if the record is cut off later; complete
  // needs the whole record.
  bool hasContent;
  bool complete;
};

// Encrypts as the service would, with padding; the 1 selects encryption, and 0 is used below for
// decryption.
std::string encrypted(const std::string& key, const std::string& plain) {
  std::string cipher;
  test::stubCipher(key, 1, plain, &cipher);
  return cipher;
}

// A key other than key under which plain is encrypted so that key decrypts it with a
// pad count the reply check refuses (its last byte 0 or above 16). Any other key
// passes that check 1 time in 16 and the marker 1 time in 256 more; the reply is
// then read as garbage, which the reply parser's tests cover.
std::string otherKeyFailingThePadding(const std::string& key, const std::string& plain) {
  for (int i = 0; i < 1000; ++i) {
    char other[17];
    // Ten fixed characters and six digits make exactly 16 bytes, the seventeenth being the
    // terminator; i = 0 gives "other-key-000000".
    snprintf(other, sizeof other, "other-key-%06d", i);
    std::string blocks;
    // The final false leaves the padding in place, so the last byte of blocks is the pad count the
    // real check would see. Only 16 of 256 values are acceptable, so the first candidate usually
    // does.
    if (!test::stubCipher(key, 0, encrypted(other, plain), &blocks, false) || blocks.empty()) return "";
    const auto padCount = static_cast<unsigned char>(blocks.back());
    if (padCount == 0 || padCount > 16) return other;
  }
  return "";
}

TEST_F(ResourceQueryTest, FailedAndMalformedRepliesAreRejectedAndTheCycleGoesOn) {
  ReplyBuilder good;
  good.head("a", "b", 500, 2).http("http://127.0.0.1:9/1").http("http://127.0.0.1:9/2");
  const std::string record = good.str();
  ReplyBuilder wrongMarker;
  // Built field by field instead of through head, so that the record decrypts properly but starts
  // with a marker the parser rejects.
  wrongMarker.byte(0x42).text("").text("").u64(1).u32(0);
  const std::string otherKey = otherKeyFailingThePadding(key, record);
  // An empty result means no suitable key was found, and the "other key" row would then prove
  // nothing.
  ASSERT_EQ(otherKey.size(), 16u);
  const FailureCase cases[] = {
      {"status 404", [](const std::string&) { return StubAnswer::withStatus(404); }, false, 404, false, false, false},
      {"status 302", [](const std::string&) { return StubAnswer::withStatus(302); }, false, 302, false, false, false},
      {"connection refused", nullptr, true, -1, false, false, false},
      {"undecryptable", [](const std::string&) { return StubAnswer::raw(std::string(37, '\x5A')); }, false, 0, true,
       false, false},
      {"truncated ciphertext",
       [&](const std::string& k) { return StubAnswer::raw(encrypted(k, record).substr(0, 20)); }, false, 0, true,
       false, false},
      {"other key", [&](const std::string&) { return StubAnswer::raw(encrypted(otherKey, record)); },
       false, 0, true, false, false},
      {"record ends inside a field",
       [&](const std::string&) { return StubAnswer::record(record.substr(0, record.size() - 4)); }, false, 0, true,
       true, false},
      {"wrong marker", [&](const std::string&) { return StubAnswer::record(wrongMarker.str()); }, false, 0, true,
       false, false},
      {"whole record", [&](const std::string&) { return StubAnswer::record(record); }, false, 0, true, true, true},
  };
  test::DeadLoopbackPort dead;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous query is destroyed before the recorder is cleared and the stub replaced, so no
    // late callback can leak into this case.
    onLoop([&] { query.reset(); });
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.replies.clear();
      recorder.pauses.clear();
    }
    stub = std::make_unique<ResourceServiceStub>(key, 3);
    // Answers whatever the script does not cover. With one scripted reply, that is the mirror
    // query.
    stub->setFallback(StubAnswer::withStatus(503));
    ResourceServiceEndpoints where = endpoints();
    if (c.refused) {
      where.fallbackAddress = dead.address();
    } else {
      stub->script({c.answer(key)});
    }
    // Pauses last a minute here: the test looks at one cycle only.
    ASSERT_EQ(startQuery(where, 60 * 1000000), 0);
    // The mirror query follows at once and fails with 503, arming the first pause.
    ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 1; }));
    stopQuery();
    // The mirror's 503 does not show here: the code stays that of the first query, 0 included,
    // although the mirror failed after it.
    onLoop([&] { EXPECT_EQ(query->getErrorCode(), c.errorCode); });
    // The failed mirror query alone decides this pause, so it is 1 even in the "whole record"
    // case.
    EXPECT_EQ(recorder.pauseList().front(), 1);
    ASSERT_EQ(recorder.replyCount(), c.replyDelivered ? 1u : 0u);
    if (c.replyDelivered) {
      ResourceReply reply = recorder.reply(0);
      EXPECT_EQ(reply.hasContent, c.hasContent);
      EXPECT_EQ(reply.complete, c.complete);
      if (c.hasContent) {
        // Holds for the cut record too: it loses only its last 4 bytes, and the size stands before
        // the sources.
        EXPECT_EQ(reply.size, 500);
      }
    }
    auto seen = stub->seen();
    ASSERT_FALSE(seen.empty());
    // Looks at the last request, because in the refused case the stub sees just the mirror query.
    EXPECT_EQ(seen.back().host, mirrorHost());
  }
}

// A fallback address whose reply never ends, has too long a head or drips its body
// counts as a query without reply once its head passes the bounds or its deadline
// passes, with the memory bounded; the mirror query follows and is answered.
TEST_F(ResourceQueryTest, HostileRepliesCountAsNoReplyAndTheMirrorQueryFollows) {
  // The drip (a byte every 0.5 s) never leaves the connection idle this long.
  deadlineMicroseconds = 1500 * 1000;
  ReplyBuilder answer;
  answer.head("blob-a", "blob-b", 4096, 1).http("http://127.0.0.1:9/h.bin");
  for (test::ServiceFault fault : test::kEveryServiceFault) {
    SCOPED_TRACE(test::faultName(fault));
    test::HostileService hostile(fault);
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      recorder.replies.clear();
      recorder.pauses.clear();
    }
    stub->script({StubAnswer::record(answer.str())});
    test::MemoryWatch memory;
    // One second of pause is a real second: the case ends before the next cycle.
    ASSERT_EQ(startQuery({serviceHost(), hostile.endpoint(), mirrorHost(), key}, 1000000), 0);
    (void)test::waitFor([&] { return memory.overLimit() || recorder.pauseCount() >= 1; }, std::chrono::seconds(10));
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
    int errorCode = 0;
    onLoop([&] {
      errorCode = query->getErrorCode();
      query.reset();  // ends a query still running
    });
    // Still -1 although the mirror answered, since the code belongs to the first query of the
    // cycle.
    EXPECT_EQ(errorCode, -1);
    EXPECT_EQ(recorder.replyCount(), 1u);
    if (recorder.replyCount() > 0) {
      EXPECT_EQ(recorder.reply(recorder.replyCount() - 1).blobB, "blob-b");
    }
    EXPECT_EQ(hostile.requests(), 1u);
    // The hostile side must see its connection closed exactly once; that can lag behind the
    // query's end, hence the wait.
    EXPECT_TRUE(test::waitFor([&] { return hostile.hangUps() == 1; }, std::chrono::seconds(5)));
  }
}

TEST_F(ResourceQueryTest, AddressesOutsideLoopbackAreNeverContacted) {
  ResourceServiceEndpoints where{"10.20.30.40:8080", "10.20.30.40:8080", "10.20.30.41:8080", key};
  ASSERT_EQ(startQuery(where, 60 * 1000000), 0);
  ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 1; }));
  stopQuery();
  onLoop([&] {
    EXPECT_EQ(query->getErrorCode(), -1);
    // Both queries of the cycle count as made and failed, so the usual pause follows even though
    // no connection was allowed.
    EXPECT_EQ(query->getQueryCount(), 2);
  });
  EXPECT_EQ(stub->count(), 0u);
}

TEST_F(ResourceQueryTest, MissingEndpointIsReplacedByOneThatIsSet) {
  ResourceServiceEndpoints where{"", "", "localhost:" + std::to_string(stub->port(1)), key};
  stub->setFallback(StubAnswer::withStatus(500));
  ASSERT_EQ(startQuery(where), 0);
  ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 1; }));
  stopQuery();
  auto seen = stub->seen();
  ASSERT_GE(seen.size(), 2u);
  // The only endpoint set, the mirror's, stands in for the fallback. The mirror flag in the URI
  // still tells the two roles apart, and sha1 stays 1 because a 500 brings no hashes.
  EXPECT_EQ(seen[0].listenPort, stub->port(1));
  EXPECT_EQ(seen[0].uri, "/resource?mirror=0&sha1=1");
  EXPECT_EQ(seen[1].uri, "/resource?mirror=1&sha1=1");
}

TEST_F(ResourceQueryTest, QueryIsOffWithoutAKeyOrAnyEndpoint) {
  ResourceServiceEndpoints noKey = endpoints();
  noKey.key.clear();
  EXPECT_EQ(startQuery(noKey), -1);
  ResourceServiceEndpoints shortKey = endpoints();
  shortKey.key = "short";
  EXPECT_EQ(startQuery(shortKey), -1);
  EXPECT_EQ(startQuery({"", "", "", key}), -1);
  EXPECT_EQ(stub->count(), 0u);
}

TEST_F(ResourceQueryTest, StopInsideTheReplyCallbackEndsTheCycle) {
  ReplyBuilder quiet;
  quiet.head("", "", 0, 0);
  stub->setFallback(StubAnswer::record(quiet.str()));
  // Safe to use query here because startQuery assigns it on the loop thread before start(), ahead
  // of any callback.
  ASSERT_EQ(startQuery(endpoints(), 1000, [this](const ResourceReply&) { query->stop(); }), 0);
  ASSERT_TRUE(test::waitFor([&] { return recorder.replyCount() >= 1; }));
  // The reply is counted before stop() is called, so this trip through the loop also waits for the
  // callback to return.
  onLoop([&] { EXPECT_FALSE(query->isRunning()); });
  EXPECT_EQ(stub->count(), 1u);
  EXPECT_EQ(recorder.pauseCount(), 0u);
}

TEST_F(ResourceQueryTest, StopOrDestroyWhileAQueryIsInFlightCallsNothingBack) {
  ReplyBuilder quiet;
  quiet.head("", "", 0, 0);
  stub->setFallback(StubAnswer::record(quiet.str()));
  // Host names are still resolving; numeric addresses are connecting.
  for (bool byName : {true, false}) {
    ResourceServiceEndpoints where = endpoints();
    if (byName) where.fallbackAddress = "localhost:" + std::to_string(stub->port(0));
    onLoop([&] {
      ResourceQueryCallbacks callbacks;
      callbacks.fields = [this] { return fields; };
      callbacks.needsHashes = [] { return true; };
      callbacks.onReply = [this](const ResourceReply&) {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.replies.emplace_back();
      };
      query = std::make_unique<ResourceQuery>(&loop, where, callbacks);
      // Started and stopped within one loop task, so the loop cannot handle any network event in
      // between and the query is certainly unfinished.
      ASSERT_EQ(query->start(), 0);
      query->stop();
    });
    onLoop([&] { query.reset(); });
  }
  // A later query on the same loop still works, and nothing of the stopped ones
  // arrived in the meantime.
  ASSERT_EQ(startQuery(endpoints(), 60 * 1000000), 0);
  ASSERT_TRUE(test::waitFor([&] { return recorder.pauseCount() >= 1; }));
  // Exactly the fallback and mirror replies of the last query; a stray callback from a stopped one
  // would add an empty reply and raise the count.
  EXPECT_EQ(recorder.replyCount(), 2u);
}

}  // namespace
}  // namespace nimbrel
