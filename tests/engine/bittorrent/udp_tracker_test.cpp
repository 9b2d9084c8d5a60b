// The UDP tracker client against a stand-in tracker on loopback that answers what
// each case needs: good exchanges, short and odd replies, errors, replies from
// another address, and transaction ids drawn twice.
#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bittorrent/udp_tracker.h"
#include "engine/common/utils.h"
#include "tests/support/test_support.h"

namespace nimbrel {
namespace {

using std::chrono::milliseconds;

// Reads four bytes in network order. The copy through memcpy lets p sit at any offset in a packet,
// with no alignment needed; the bytes 00 00 07 08 read as 1800.
uint32_t u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

uint64_t u64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return ntoh64(v);
}

// Appends in network order. The replies are built by consecutive calls of this and put64, so the
// order of those calls is the layout of the packet.
void put32(std::string* out, uint32_t v) {
  v = htonl(v);
  out->append(reinterpret_cast<const char*>(&v), 4);
}

void put64(std::string* out, uint64_t v) {
  v = hton64(v);
  out->append(reinterpret_cast<const char*>(&v), 8);
}

// A UDP socket on a loopback address and a free port.
struct UdpEnd {
  // Owned by this object and closed by its destructor, so an UdpEnd is passed by reference; a copy
  // would close the same descriptor again. The value -1 means that no socket is open, which SetUp
  // and some tests check.
  int fd = -1;
  int family = AF_INET;
  sockaddr_storage address{};
  socklen_t length = 0;

  explicit UdpEnd(const char* host = "127.0.0.1") {
    // A colon occurs in IPv6 literals only, so it is enough to choose the family.
    family = strchr(host, ':') ? AF_INET6 : AF_INET;
    fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      inet_pton(AF_INET, host, &v4->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      int one = 1;
      // Keeps IPv4 traffic off the IPv6 socket, so that each family has its own socket.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, host, &v6->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    // The port is still zero here, so bind picks a free one and getsockname below reads it back
    // into address for port(). Where the host lacks the address (no IPv6 loopback, for example),
    // fd ends as -1 and the constructor returns without reporting anything else.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~UdpEnd() {
    if (fd >= 0) close(fd);
  }
  uint16_t port() const {
    return ntohs(family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&address)->sin_port
                                   : reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
};

// The client under test on its own loop, reading replies from its sockets.
class UdpTrackerTest : public ::testing::Test {
 protected:
  // The client is given callbacks rather than sockets: one names the descriptor for a family, one
  // fills in the announce of an owner, one takes the peers. The null argument is the resolver, so
  // these tests use numeric addresses, apart from the one lookup that is meant to fail.
  void SetUp() override {
    base = event_base_new();
    client = std::make_unique<UdpTrackerClient>(
        base, nullptr, [this](int family) { return family == AF_INET6 ? own6.fd : own4.fd; },
        [this](void* owner, UdpTrackerAnnounce* announce) {
          // False means that this owner has nothing to announce. For other owners the fields below
          // get values that all differ, so a field written at the wrong offset shows up in the
          // packet checks.
          if (owner == &noHashOwner) return false;
          memset(announce->infoHash, 0xAB, 20);
          memset(announce->peerId, 0xCD, 20);
          announce->downloaded = 1000;
          announce->left = 5000;
          announce->uploaded = 300;
          announce->port = 43342;
          return true;
        },
        [this](void* owner, int family, const uint8_t* peers, size_t length) {
          // The bytes are copied into a string, so a test can compare them after the callback has
          // returned, whatever becomes of the buffer they came from.
          delivered.push_back({owner, family, std::string(reinterpret_cast<const char*>(peers), length)});
        });
    for (UdpEnd* end : {&own4, &own6}) {
      // A host without one of the families has no socket for it; the tests of the other family
      // still run.
      if (end->fd < 0) continue;
      // EV_PERSIST keeps the event pending after each datagram. Without it only the first reply on
      // a socket would be read.
      reads.push_back(event_new(base, end->fd, EV_READ | EV_PERSIST, onRead, this));
      event_add(reads.back(), nullptr);
    }
  }
  void TearDown() override {
    // The client and the read events were made on base, so they go before it. The sockets close
    // later still, when the fixture's members are destroyed, so no event outlives its descriptor
    // while it is registered.
    client.reset();
    for (event* e : reads) event_free(e);
    event_base_free(base);
  }

  // Static because libevent calls a plain function; the fixture comes back through the argument
  // given to event_new.
  static void onRead(int fd, short, void* argument) {
    auto* self = static_cast<UdpTrackerTest*>(argument);
    uint8_t buffer[4096];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Each datagram with content adds one result to taken: 1 if the client accepted it, 0 if not.
    // Tests wait for the size of taken to grow, which tells them that a reply has been handled
    // even when it was dropped and changed nothing else.
    if (got > 0)
      self->taken.push_back(self->client->handleReply(buffer, static_cast<size_t>(got),
                                                      reinterpret_cast<sockaddr*>(&from), fromLength));
  }

  // Runs the loop until condition holds or the time is up.
  bool runUntil(const std::function<bool()>& condition, milliseconds limit = milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without a
    // turn of the loop.
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // The loop must not block: a condition may depend on a tracker's socket, which is not
      // registered with base and would not wake it. The short sleep keeps the polling from using a
      // whole core.
      event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
      usleep(1000);
    }
    return true;
  }

  // Runs the loop until the stand-in receives a datagram; returns it ("" on time-out).
  std::string receive(UdpEnd& tracker, sockaddr_storage* from = nullptr) {
    std::string got;
    // The test and the client share one thread, so a blocking read here would stop the client from
    // sending what is awaited. Polling with no wait inside runUntil lets both advance. One call
    // takes one datagram, of whatever kind.
    runUntil([&] {
      pollfd p{tracker.fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) return false;
      uint8_t buffer[2048];
      sockaddr_storage sender{};
      socklen_t length = sizeof sender;
      ssize_t n = recvfrom(tracker.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
      if (n <= 0) return false;
      got.assign(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
      if (from) *from = sender;
      return true;
    });
    return got;
  }

  void reply(UdpEnd& from, const sockaddr_storage& to, const std::string& data) {
    socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // fails at its next wait or check.
    ASSERT_EQ(sendto(from.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), length),
              static_cast<ssize_t>(data.size()));
  }

  // Announces to tracker and answers its connect request; returns the announce
  // request received and the address it came from.
  std::string connectAndReceiveAnnounce(UdpEnd& tracker, sockaddr_storage* client, uint64_t connectionId = 77) {
    // In this function client is the address to fill in and hides the fixture's member of that
    // name. Its family is cleared first because receive writes the address only on success; after
    // a time-out no address of an earlier exchange is left in it.
    client->ss_family = 0;
    std::string connect = receive(tracker, client);
    EXPECT_EQ(connect.size(), 16u);
    // An empty string makes the caller's check for 98 bytes fail.
    if (connect.size() != 16) return "";
    std::string answer;
    put32(&answer, 0);
    // The transaction id stands at offset 12, after the 8-byte protocol id and the 4-byte action.
    // The reply must echo it for the client to find the request.
    put32(&answer, u32(reinterpret_cast<const uint8_t*>(connect.data()) + 12));
    put64(&answer, connectionId);
    reply(tracker, *client, answer);
    return receive(tracker, client);
  }

  // Builds the 20-byte header of an announce reply and puts the peers behind it: action 1, the
  // transaction id, an interval of 1800 seconds, then one leecher and two seeders. The counts are
  // fixed and need not agree with the peers passed in.
  std::string announceReply(uint32_t transaction, const std::string& peers) {
    std::string out;
    put32(&out, 1);
    put32(&out, transaction);
    put32(&out, 1800);
    put32(&out, 1);
    put32(&out, 2);
    return out + peers;
  }

  struct Delivery {
    void* owner;
    int family;
    std::string peers;
  };

  event_base* base = nullptr;
  UdpEnd own4{"127.0.0.1"};
  UdpEnd own6{"::1"};
  std::vector<event*> reads;
  std::unique_ptr<UdpTrackerClient> client;
  std::vector<Delivery> delivered;
  // Results of handleReply in the order the datagrams were read; not cleared between the steps of
  // a test, so the sizes waited for are running totals.
  std::vector<int> taken;
  // Only the addresses of this and noHashOwner matter, as the identity of an owner; their values
  // are not read.
  int owner = 0;
  int noHashOwner = 0;
};

// An IPv4 peer entry takes 6 bytes, and a partial one at the end is dropped: 13 bytes hold two
// whole entries, so 12 bytes are delivered. With no whole entry the peers callback is not called
// at all.
TEST_F(UdpTrackerTest, ConnectThenAnnounceDeliversWholePeerEntries) {
  struct Case {
    const char* name;
    size_t peerBytes;
    size_t expectedBytes;
  } cases[] = {{"two peers and a partial one", 13, 12}, {"header only", 0, 0}, {"one peer", 6, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    delivered.clear();
    UdpEnd tracker;
    client->announce(&owner, "127.0.0.1", tracker.port());
    EXPECT_EQ(client->pendingCount(), 1u);
    sockaddr_storage from{};
    std::string connect = receive(tracker, &from);
    ASSERT_EQ(connect.size(), 16u);
    const auto* c8 = reinterpret_cast<const uint8_t*>(connect.data());
    // A connect request is 16 bytes: the protocol id at 0, action 0 at 8 and the transaction id at
    // 12.
    EXPECT_EQ(u64(c8), UdpTrackerClient::kProtocolId);
    EXPECT_EQ(u32(c8 + 8), 0u);
    uint32_t transaction = u32(c8 + 12);
    std::string answer;
    put32(&answer, 0);
    put32(&answer, transaction);
    put64(&answer, 0x1122334455667788ULL);
    reply(tracker, from, answer);
    std::string announce = receive(tracker, &from);
    ASSERT_EQ(announce.size(), 98u);
    const auto* a = reinterpret_cast<const uint8_t*>(announce.data());
    // The announce returns the connection id from the connect reply and keeps the transaction id
    // of the connect request, so one id serves the whole exchange.
    EXPECT_EQ(u64(a), 0x1122334455667788ULL);
    EXPECT_EQ(u32(a + 8), 1u);
    EXPECT_EQ(u32(a + 12), transaction);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 16), 20), std::string(20, '\xAB'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 36), 20), std::string(20, '\xCD'));
    EXPECT_EQ(u64(a + 56), 1000u);
    EXPECT_EQ(u64(a + 64), 5000u);
    EXPECT_EQ(u64(a + 72), 300u);
    // The call to announce above named no event, and the packet carries 2, "started": that is the
    // default.
    EXPECT_EQ(u32(a + 80), 2u);
    EXPECT_EQ(u32(a + 92), 200u);
    // The port fills the last two bytes, high byte first: 0xA9 and 0x4E give 169 * 256 + 78 =
    // 43342.
    EXPECT_EQ((a[96] << 8) | a[97], 43342);

    std::string peers;
    // The bytes run 1, 2, 3 and so on, so a delivery that was shifted or cut in the wrong place
    // would not match the prefix expected below.
    for (size_t i = 0; i < c.peerBytes; ++i) peers += static_cast<char>(i + 1);
    reply(tracker, from, announceReply(transaction, peers));
    // The wait is on the end of the exchange, not on a delivery, because the case without peers
    // delivers nothing.
    ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 0; }));
    if (c.expectedBytes == 0) {
      EXPECT_TRUE(delivered.empty());
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].owner, &owner);
      EXPECT_EQ(delivered[0].family, AF_INET);
      EXPECT_EQ(delivered[0].peers, peers.substr(0, c.expectedBytes));
    }
  }
}

TEST_F(UdpTrackerTest, AnIpv6TrackerGivesEighteenBytePeersOnly) {
  UdpEnd tracker("::1");
  ASSERT_GE(tracker.fd, 0);
  ASSERT_GE(own6.fd, 0);
  // An IPv6 entry takes 18 bytes, so 36 bytes are two peers and 17 bytes are none. Read as 6-byte
  // IPv4 entries, 17 bytes would give two peers, so an empty delivery shows that the size follows
  // the tracker's family.
  for (size_t peerBytes : {size_t{17}, size_t{36}}) {
    delivered.clear();
    client->announce(&owner, "::1", tracker.port());
    sockaddr_storage from{};
    std::string announce = connectAndReceiveAnnounce(tracker, &from);
    ASSERT_EQ(announce.size(), 98u);
    EXPECT_EQ(from.ss_family, AF_INET6);
    uint32_t transaction = u32(reinterpret_cast<const uint8_t*>(announce.data()) + 12);
    reply(tracker, from, announceReply(transaction, std::string(peerBytes, '\x07')));
    ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 0; }));
    if (peerBytes == 17) {
      EXPECT_TRUE(delivered.empty()) << "a 17-byte tail is no IPv6 peer (nor two IPv4 ones)";
    } else {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].family, AF_INET6);
      EXPECT_EQ(delivered[0].peers.size(), 36u);
    }
  }
}

TEST_F(UdpTrackerTest, AnErrorReplyKeepsTheRequestUntilItsLifeEnds) {
  // A short life lets the request time out well within the five seconds that runUntil waits.
  client->setLife(milliseconds(300));
  UdpEnd tracker;
  client->announce(&owner, "127.0.0.1", tracker.port());
  sockaddr_storage from{};
  std::string connect = receive(tracker, &from);
  ASSERT_EQ(connect.size(), 16u);
  uint32_t transaction = u32(reinterpret_cast<const uint8_t*>(connect.data()) + 12);
  std::string error;
  // An error reply is action 3 and the transaction id, followed by the text up to the end of the
  // datagram.
  put32(&error, 3);
  put32(&error, transaction);
  error += "banned";
  reply(tracker, from, error);
  ASSERT_TRUE(runUntil([&] { return !taken.empty(); }));
  // The error counts as taken, since it belongs to a pending request, although that request goes
  // on.
  EXPECT_EQ(taken.back(), 1);
  EXPECT_TRUE(client->hasTransaction(transaction)) << "an error reply does not end the exchange";
  EXPECT_EQ(client->pendingCount(), 1u);
  // The time-out does, and the connect that follows it finds nobody.
  ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 0; }));
  std::string late;
  // A well-formed connect reply with the right id, from the right address. Only the end of the
  // request can be the reason that it is not taken.
  put32(&late, 0);
  put32(&late, transaction);
  put64(&late, 1);
  reply(tracker, from, late);
  ASSERT_TRUE(runUntil([&] { return taken.size() == 2; }));
  EXPECT_EQ(taken.back(), 0);
  EXPECT_TRUE(delivered.empty());
}

TEST_F(UdpTrackerTest, RepliesFromAnotherAddressOrTooShortAreNotTaken) {
  UdpEnd tracker;
  UdpEnd impostor("127.0.0.2");
  ASSERT_GE(impostor.fd, 0);
  client->announce(&owner, "127.0.0.1", tracker.port());
  sockaddr_storage from{};
  std::string connect = receive(tracker, &from);
  ASSERT_EQ(connect.size(), 16u);
  uint32_t transaction = u32(reinterpret_cast<const uint8_t*>(connect.data()) + 12);
  std::string good;
  put32(&good, 0);
  put32(&good, transaction);
  put64(&good, 5);
  reply(impostor, from, good);                 // right id, wrong sender
  reply(tracker, from, good.substr(0, 15));    // a connect reply one byte short
  ASSERT_TRUE(runUntil([&] { return taken.size() == 2; }));
  // Both replies are refused, so the order in which they were read does not matter.
  EXPECT_EQ(taken, (std::vector<int>{0, 0}));
  // An announce reply with one whole peer, again from the wrong address. Had it been accepted, it
  // would show in delivered or end the request, and both are checked below.
  reply(impostor, from, announceReply(transaction, std::string(6, '\x01')));
  ASSERT_TRUE(runUntil([&] { return taken.size() == 3; }));
  EXPECT_EQ(taken.back(), 0);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(client->pendingCount(), 1u);
  // The real tracker's reply still goes through.
  reply(tracker, from, good);
  // The connect reply that was refused from the other address now brings the announce, so the
  // refused datagrams left the request waiting for its connect reply as before.
  std::string announce = receive(tracker, &from);
  EXPECT_EQ(announce.size(), 98u);
}

// A tracker (or anyone who learnt the transaction id) repeating the connect reply
// gets one announce per exchange, however many replies it sends.
TEST_F(UdpTrackerTest, RepeatedConnectRepliesGetOneAnnounce) {
  UdpEnd tracker;
  client->announce(&owner, "127.0.0.1", tracker.port());
  sockaddr_storage from{};
  std::string connect = receive(tracker, &from);
  ASSERT_EQ(connect.size(), 16u);
  uint32_t transaction = u32(reinterpret_cast<const uint8_t*>(connect.data()) + 12);
  constexpr int kReplies = 300;
  for (int i = 0; i < kReplies; ++i) {
    std::string answer;
    put32(&answer, 0);
    put32(&answer, transaction);
    // Each reply carries a connection id of its own, 1000 to 1299, so the repeats are not
    // identical packets.
    put64(&answer, 1000 + static_cast<uint64_t>(i));
    reply(tracker, from, answer);
    // Read before the next: a socket buffer holds a few hundred datagrams only.
    ASSERT_TRUE(runUntil([&] { return taken.size() == static_cast<size_t>(i + 1); })) << "reply " << i;
  }
  // Every announce sent is in the tracker's socket by now.
  int announces = 0;
  // Empties the tracker's socket until it stays quiet for 50 ms. Only datagrams of the announce
  // length are counted, so a connect request would not distort the result.
  for (;;) {
    pollfd p{tracker.fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) break;
    uint8_t buffer[2048];
    if (recv(tracker.fd, buffer, sizeof buffer, 0) == UdpTrackerClient::kAnnounceLength) ++announces;
  }
  EXPECT_EQ(announces, 1);
  // The exchange still ends with the announce reply.
  reply(tracker, from, announceReply(transaction, std::string(6, '\x01')));
  ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 0; }));
  ASSERT_EQ(delivered.size(), 1u);
}

TEST_F(UdpTrackerTest, ASecondRequestUnderTheSameTransactionIdTakesTheReplies) {
  // The request that loses its id gets no more replies and can end only by time-out, so its life
  // is kept short.
  client->setLife(milliseconds(400));
  // Each request draws the same id, which forces the clash that random ids would seldom give.
  client->setTransactionIdSource([] { return 4242u; });
  UdpEnd first, second;
  int otherOwner = 0;
  client->announce(&owner, "127.0.0.1", first.port());
  client->announce(&otherOwner, "127.0.0.1", second.port());
  // Pending requests are counted one by one, not by transaction id, so two that share an id still
  // count as two.
  EXPECT_EQ(client->pendingCount(), 2u);
  sockaddr_storage fromFirst{}, fromSecond{};
  ASSERT_EQ(receive(first, &fromFirst).size(), 16u);
  // The older request no longer owns the id: its tracker's answer is dropped.
  std::string connect;
  put32(&connect, 0);
  put32(&connect, 4242);
  put64(&connect, 9);
  // The sender is right for the older request, but 4242 now leads to the newer one, whose tracker
  // is on another port. The address does not match and the reply is dropped.
  reply(first, fromFirst, connect);
  ASSERT_TRUE(runUntil([&] { return taken.size() == 1; }));
  EXPECT_EQ(taken.back(), 0);
  std::string announce = connectAndReceiveAnnounce(second, &fromSecond);
  ASSERT_EQ(announce.size(), 98u);
  reply(second, fromSecond, announceReply(4242, std::string(6, '\x02')));
  // The newer exchange has ended; the one still pending is the older request, which has lost its
  // id.
  ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 1; }));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].owner, &otherOwner);
  // The older one ends at its own time-out.
  ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 0; }));
}

TEST_F(UdpTrackerTest, ReleasingAnOwnerOrAFailedLookupEndsItsRequests) {
  UdpEnd tracker;
  client->announce(&owner, "127.0.0.1", tracker.port());
  client->announce(&noHashOwner, "127.0.0.1", tracker.port());
  // Without a resolver, a name is a failed lookup: released at once.
  client->announce(&owner, "tracker.invalid", 80);
  // Three announces leave two requests: the lookup of the name fails within the call to announce,
  // before the loop has run.
  EXPECT_EQ(client->pendingCount(), 2u);
  sockaddr_storage from{};
  // Both requests leave from the same IPv4 socket, so one from serves for both replies. Which
  // connect belongs to which owner is not known here and does not matter.
  std::string connect1 = receive(tracker, &from);
  std::string connect2 = receive(tracker, &from);
  ASSERT_EQ(connect1.size(), 16u);
  ASSERT_EQ(connect2.size(), 16u);
  // An owner with nothing to announce sends no announce request.
  for (const std::string& c : {connect1, connect2}) {
    std::string answer;
    put32(&answer, 0);
    put32(&answer, u32(reinterpret_cast<const uint8_t*>(c.data()) + 12));
    put64(&answer, 3);
    reply(tracker, from, answer);
  }
  ASSERT_TRUE(runUntil([&] { return taken.size() == 2; }));
  // The sum is used because either owner's reply may come first: the owner with an info-hash gives
  // 1, the one whose fill callback returns false gives 0.
  EXPECT_EQ(taken[0] + taken[1], 1) << "only the owner with an info-hash announces";
  std::string announce = receive(tracker, &from);
  ASSERT_EQ(announce.size(), 98u);
  client->releaseOwner(&owner);
  // The request that remains is that of noHashOwner, which did not end when it had nothing to
  // announce.
  EXPECT_EQ(client->pendingCount(), 1u);
  // The reply is correct in id, sender and length, but its request went with releaseOwner, so it
  // is not taken and its peer is not delivered.
  reply(tracker, from, announceReply(u32(reinterpret_cast<const uint8_t*>(announce.data()) + 12), std::string(6, 1)));
  ASSERT_TRUE(runUntil([&] { return taken.size() == 3; }));
  EXPECT_EQ(taken.back(), 0);
  EXPECT_TRUE(delivered.empty());
}

// The announce carries the event it was given; the exchange ends with the reply's
// interval and peers handed to its own callback, not to the peers callback.
TEST_F(UdpTrackerTest, TheAnnounceCarriesItsEventAndTheOutcomeTheInterval) {
  const AnnounceEvent events[] = {AnnounceEvent::None, AnnounceEvent::Completed, AnnounceEvent::Started};
  for (AnnounceEvent event : events) {
    SCOPED_TRACE(static_cast<int>(event));
    UdpEnd tracker;
    std::vector<AnnounceOutcome> outcomes;
    // With a callback of its own, the exchange hands its peers over in the outcome, and delivered
    // stays empty.
    client->announce(&owner, "127.0.0.1", tracker.port(), event,
                     [&](const AnnounceOutcome& outcome) { outcomes.push_back(outcome); });
    sockaddr_storage from{};
    std::string announce = connectAndReceiveAnnounce(tracker, &from);
    ASSERT_EQ(announce.size(), 98u);
    const auto* a = reinterpret_cast<const uint8_t*>(announce.data());
    EXPECT_EQ(u32(a + 80), static_cast<uint32_t>(event));
    EXPECT_EQ(u64(a + 64), 5000u);
    reply(tracker, from, announceReply(u32(a + 12), std::string("\x7F\x00\x00\x05\x1A\xE1\x7F\x00\x00\x06\x1A\xE2", 12)));
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].answered);
    EXPECT_EQ(outcomes[0].intervalSeconds, 1800);
    ASSERT_EQ(outcomes[0].peers.size(), 2u);
    EXPECT_EQ(outcomes[0].peers[1].port, 6882);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(client->pendingCount(), 0u);
  }
}

// An exchange that a tracker refused or never answered ends at its time-out, as a
// refusal with the tracker's text or as no answer.
TEST_F(UdpTrackerTest, ARefusedOrSilentExchangeEndsAtItsTimeOut) {
  client->setLife(milliseconds(300));
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "silent");
    UdpEnd tracker;
    std::vector<AnnounceOutcome> outcomes;
    client->announce(&owner, "127.0.0.1", tracker.port(), AnnounceEvent::Started,
                     [&](const AnnounceOutcome& outcome) { outcomes.push_back(outcome); });
    sockaddr_storage from{};
    std::string connect = receive(tracker, &from);
    ASSERT_EQ(connect.size(), 16u);
    if (refuse) {
      std::string error;
      put32(&error, 3);
      put32(&error, u32(reinterpret_cast<const uint8_t*>(connect.data()) + 12));
      error += "torrent not registered";
      reply(tracker, from, error);
    }
    // In both cases the outcome comes only when the 300 ms are over; the error text is held until
    // then.
    ASSERT_TRUE(runUntil([&] { return !outcomes.empty(); }));
    // A refusal and a silence both count as not answered; only the failure reason, empty after a
    // silence, tells them apart.
    EXPECT_FALSE(outcomes[0].answered);
    EXPECT_EQ(outcomes[0].failureReason, refuse ? "torrent not registered" : "");
    EXPECT_EQ(client->pendingCount(), 0u);
  }
}

// A detached announce (a "stopped" of a torrent that is gone) announces the
// counters it was given, for no owner, and its reply delivers nothing.
TEST_F(UdpTrackerTest, ADetachedAnnounceCarriesItsOwnCounters) {
  UdpEnd tracker;
  UdpTrackerAnnounce fixed;
  // Hash, id and counters differ from those the fixture's fill callback writes, so the packet
  // shows that the callback was not used.
  memset(fixed.infoHash, 0x11, 20);
  memset(fixed.peerId, 0x22, 20);
  fixed.downloaded = 9;
  fixed.left = 0;
  fixed.uploaded = 4;
  fixed.port = 7000;
  fixed.event = AnnounceEvent::Stopped;
  client->announceDetached(fixed, "127.0.0.1", tracker.port());
  sockaddr_storage from{};
  std::string announce = connectAndReceiveAnnounce(tracker, &from);
  ASSERT_EQ(announce.size(), 98u);
  const auto* a = reinterpret_cast<const uint8_t*>(announce.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 16), 20), std::string(20, '\x11'));
  EXPECT_EQ(u64(a + 56), 9u);
  EXPECT_EQ(u64(a + 64), 0u);
  EXPECT_EQ(u64(a + 72), 4u);
  // Event 3 is "stopped".
  EXPECT_EQ(u32(a + 80), 3u);
  EXPECT_EQ((a[96] << 8) | a[97], 7000);
  // The reply does carry one whole peer, so the empty delivery below comes from the announce being
  // detached, not from an empty list.
  reply(tracker, from, announceReply(u32(a + 12), std::string(6, 1)));
  ASSERT_TRUE(runUntil([&] { return client->pendingCount() == 0; }));
  EXPECT_TRUE(delivered.empty());
}

// An owner's exchange in flight, handed over as its torrent stops: releasing the
// owner no longer ends it, it announces the counters handed over with its own
// event, and its end (and a detached one's) goes to the new receiver; nothing is
// handed over for another tracker.
TEST_F(UdpTrackerTest, AnExchangeHandedOverOutlivesItsOwner) {
  UdpEnd tracker;
  std::vector<AnnounceOutcome> ownerOutcomes, handedOutcomes, detachedOutcomes;
  client->announce(&owner, "127.0.0.1", tracker.port(), AnnounceEvent::Completed,
                   [&](const AnnounceOutcome& outcome) { ownerOutcomes.push_back(outcome); });
  UdpTrackerAnnounce fixed;
  memset(fixed.infoHash, 0x11, 20);
  memset(fixed.peerId, 0x22, 20);
  fixed.downloaded = 9;
  fixed.left = 0;
  fixed.uploaded = 4;
  fixed.port = 7000;
  // Differs from the event of the exchange on purpose: after the hand-over the packet must still
  // say "completed", not this.
  fixed.event = AnnounceEvent::None;
  auto handed = [&](const AnnounceOutcome& outcome) { handedOutcomes.push_back(outcome); };
  // Two hand-overs that must fail: the port is not that of the exchange, then the owner has no
  // exchange. Neither disturbs the pending request, as the third call still finds it.
  EXPECT_FALSE(client->handOver(&owner, "127.0.0.1", static_cast<uint16_t>(tracker.port() + 1), fixed, handed));
  EXPECT_FALSE(client->handOver(&noHashOwner, "127.0.0.1", tracker.port(), fixed, handed));
  ASSERT_TRUE(client->handOver(&owner, "127.0.0.1", tracker.port(), fixed, handed));
  // The hand-over has to come first, because releaseOwner ends the requests that still belong to
  // the owner.
  client->releaseOwner(&owner);
  EXPECT_EQ(client->pendingCount(), 1u);

  sockaddr_storage from{};
  // The connect request is answered only now, so the announce is built after the hand-over and
  // carries the counters handed over.
  std::string announce = connectAndReceiveAnnounce(tracker, &from);
  ASSERT_EQ(announce.size(), 98u);
  const auto* a = reinterpret_cast<const uint8_t*>(announce.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 16), 20), std::string(20, '\x11'));
  EXPECT_EQ(u64(a + 64), 0u);
  EXPECT_EQ(u32(a + 80), 1u) << "its own event: completed";
  // A reply without peers still counts as answered.
  reply(tracker, from, announceReply(u32(a + 12), ""));
  ASSERT_TRUE(runUntil([&] { return handedOutcomes.size() == 1; }));
  EXPECT_TRUE(handedOutcomes[0].answered);
  EXPECT_TRUE(ownerOutcomes.empty());

  fixed.event = AnnounceEvent::Stopped;
  // The client is used again after the handed-over exchange has ended. This time the event in
  // fixed is the one sent, and the outcome goes to the callback given here.
  client->announceDetached(fixed, "127.0.0.1", tracker.port(),
                           [&](const AnnounceOutcome& outcome) { detachedOutcomes.push_back(outcome); });
  announce = connectAndReceiveAnnounce(tracker, &from);
  ASSERT_EQ(announce.size(), 98u);
  a = reinterpret_cast<const uint8_t*>(announce.data());
  EXPECT_EQ(u32(a + 80), 3u);
  reply(tracker, from, announceReply(u32(a + 12), std::string(6, 1)));
  ASSERT_TRUE(runUntil([&] { return detachedOutcomes.size() == 1; }));
  EXPECT_TRUE(detachedOutcomes[0].answered);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(client->pendingCount(), 0u);
}

}  // namespace
}  // namespace nimbrel
