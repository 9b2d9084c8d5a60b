#pragma once
// The engine's BitTorrent network component: runs the DHT node on two UDP sockets
// (IPv4 and a v6-only IPv6 socket on one port), shares those sockets with the UDP
// tracker client, starts the incoming-peer listener, keeps the running torrents
// that the DHT, the UDP trackers and the listener serve, announces them on the DHT,
// and saves and restores DHT nodes through the DHT_NODE table. A thread of its own
// pings the saved nodes at start.
//
// Everything runs on the engine loop thread except the bootstrap thread. Every
// call into the DHT node, and the two save clocks, are guarded by one DHT lock.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/bittorrent/dht_node.h"
#include "engine/bittorrent/tracker_schedule.h"

struct event;
struct event_base;
struct evdns_base;

namespace nimbrel {

struct DownloadResource;
class TorrentDownloadTask;
class TorrentRegistry;
class UdpTrackerClient;
struct UdpTrackerAnnounce;

// The health query of one address family.
struct DhtHealth {
  int family = AF_INET;  // in: AF_INET or AF_INET6
  int health = 1;        // out: 1 to 4
  int count = 0;         // out: good + dubious nodes
};

class DHTManager {
 public:
  static constexpr uint16_t kDefaultDhtPort = 9739;
  static constexpr int kMaxSavedNodes = 300;
  static constexpr int kAnnounceIntervalSeconds = 2;
  static constexpr int kSaveIntervalSeconds = 5;

  struct Options {
    uint16_t dhtPort = kDefaultDhtPort;  // 0: any free port
    bool bindLoopback = false;           // bind 127.0.0.1 and ::1 instead of every interface
    bool allowLoopbackNodes = false;     // let 127.0.0.0/8 and ::1 nodes into the tables
    bool startListener = true;           // start the incoming-peer listener
    bool openIpv6 = true;                // open the IPv6 socket
    std::vector<std::string> bootstrapNodes;  // "host:port" pinged after the saved nodes
    // The bootstrap thread's pause: waits up to the time and returns false when the
    // manager is being destroyed. Null: a wait on the stop signal.
    std::function<bool(std::chrono::milliseconds)> pause;
    // Sends of the DHT node (tests); null: the sockets.
    DhtSendHook sendHook;
    std::chrono::milliseconds announceInterval{kAnnounceIntervalSeconds * 1000};
    // Unix seconds of the save clocks and announce times; null: the engine clock.
    std::function<int64_t()> clock;
  };

  // The process's manager, built on the engine loop thread on first use from
  // EngineConfig (port, bootstrap nodes; loopback only under the loopback-only
  // switch) and kept until exit.
  static DHTManager* getInstance();
  // The process's manager when it exists, else null.
  static DHTManager* existingInstance();
  // Ends the process manager's bootstrap thread, when there is one (engine shutdown).
  static void stopBootstrapIfBuilt();

  // A manager on base (dns may be null: numeric tracker hosts only). torrents null:
  // the process's torrent registry. Nothing opens before start.
  DHTManager(event_base* base, evdns_base* dns, Options options, TorrentRegistry* torrents = nullptr);
  ~DHTManager();
  DHTManager(const DHTManager&) = delete;
  DHTManager& operator=(const DHTManager&) = delete;

  // Opens the sockets, loads DHT_NODE, starts the node, the bootstrap thread, the
  // timers and the listener. 0 when the node runs, -1 when it could not be set up
  // (the listener, the torrent list and the UDP tracker client still work).
  int start();

  // Serves the task until removeTorrent; 0.
  int addTorrent(TorrentDownloadTask* task);
  // Ends the task's UDP tracker exchanges and forgets it; 0.
  int removeTorrent(TorrentDownloadTask* task);
  TorrentDownloadTask* findTorrentByInfoHash(const uint8_t* hash) const;

  uint16_t getDhtPort() const { return dhtPort; }
  uint16_t getListenPort() const;
  int getSocket(int family) const { return family == AF_INET6 ? udpSocket6 : udpSocket4; }
  const uint8_t* getNodeId() const { return nodeId; }

  // One UDP tracker exchange for task with host:port, its announce carrying event.
  // Without done, peers reach the task later; with done, the outcome (peers
  // included) goes there, unless the task is removed first. A "stopped" is
  // announced with the task's counters as they are now and outlives the task.
  void announceToUdpTracker(TorrentDownloadTask* task, const char* host, uint16_t port,
                            AnnounceEvent event = AnnounceEvent::Started,
                            std::function<void(const AnnounceOutcome&)> done = nullptr);
  // A datagram that looks like a tracker reply; 1 when it was taken.
  int handleTrackerReply(const uint8_t* data, size_t length, const sockaddr* from, socklen_t fromLength);
  UdpTrackerClient* trackerClient() { return tracker.get(); }

  // Pings a node (address in network order, port in host order). onlyWhenPoor: not
  // when the family's health is above 2. 1 when the ping also saved DHT_NODE.
  int pingNodeV4(uint32_t address, uint16_t port, bool onlyWhenPoor);
  int pingNodeV6(const uint8_t address[16], uint16_t port, bool onlyWhenPoor);
  void getDhtHealth(DhtHealth& health);
  // One DHT search for the task in family (announce: ending with announce_peer on
  // the listen port); 1 when the node took it, 0 when not (health ≤ 1).
  int announceTorrent(TorrentDownloadTask* task, int family, bool announce);
  // The announce pass: every task whose announce time for a family has come. A
  // search that ends without a peer for a torrent still lacking peers is made again
  // after EngineConfig's dhtEmptySearchRetrySeconds, the wait doubling up to the
  // normal interval while searches keep finding nobody.
  void announceDueTorrents();

  // Where a received datagram goes: kRouteDht, kRouteTracker or kRouteDrop.
  enum Route { kRouteDrop = 0, kRouteDht = 1, kRouteTracker = 2 };
  static Route routeDatagram(const uint8_t* data, size_t length);
  // The health value from a family's node counts.
  static int healthFromCounts(int good, int dubious, int incoming);
  // The pause after bootstrap entry i, from a draw in [0, 1).
  static std::chrono::milliseconds bootstrapPause(int i, double draw);
  // Peers of a search result or a tracker reply into the task's peer list:
  // 6-byte (AF_INET) or 18-byte (AF_INET6) entries; known peers are skipped.
  // Returns the peers added.
  static int addCompactPeers(TorrentDownloadTask* task, int family, const uint8_t* data, size_t length);

  // A search result, held until the DHT lock is released.
  struct SearchResult;

  // Inspection and seams.
  Dht& node() { return dht; }
  std::mutex& lock() { return dhtLock; }
  bool bootstrapRunning() const { return bootstrapActive.load(); }
  void waitForBootstrap();
  // Asks the bootstrap thread to end and waits for it.
  void stopBootstrap();
  int savesDone() const { return saves.load(); }
  // Searches for the 20-byte info-hash started, and those that ended without a peer
  // (loop thread).
  int searchesStarted(const uint8_t* infoHash) const;
  int emptySearches(const uint8_t* infoHash) const;

 private:
  int openSocket(int family, uint16_t port);
  static void onUdpRead(int fd, short events, void* self);
  static void onPeriodicTimer(int, short, void* self);
  static void onAnnounceTimer(int, short, void* self);
  static void onSearchResult(void* self, int event, const uint8_t* infoHash, const void* data, size_t length);
  void runPeriodic(const uint8_t* packet, size_t length, const sockaddr* from, socklen_t fromLength);
  void armPeriodic(time_t seconds);
  void initialiseDht();
  void bootstrapNodes();
  bool pause(std::chrono::milliseconds time);
  int healthLocked(int family);
  int pingLocked(const sockaddr* to, socklen_t length, int family, bool onlyWhenPoor);
  void saveLocked();
  int64_t unixNow() const;
  int randomBelow(int n);
  // Hands the peers of results to their torrents and settles the searches that ended.
  void deliverResults(const std::vector<SearchResult>& results);
  // A search of a torrent that ended in family (index 0 IPv4, 1 IPv6).
  void onSearchDone(TorrentDownloadTask* task, int index);
  static uint16_t hookedDhtPort();
  static void hookedPing(const DownloadResource* peer, uint16_t port);
  // A torrent's udp:// tracker announces go to the UDP tracker client.
  static void hookedUdpAnnounce(TorrentDownloadTask* task, const std::string& host, uint16_t port,
                                AnnounceEvent event, std::function<void(const AnnounceOutcome&)> done);
  // A stopping torrent's last udp:// announces (TrackerFarewell::UdpFunction).
  static bool hookedUdpFarewell(void* owner, const UdpTrackerAnnounce& fixed, const std::string& host,
                                uint16_t port, std::function<void(const AnnounceOutcome&)> done);
  // The counters of task's announce; false when it has none (not started).
  bool fillAnnounce(TorrentDownloadTask* task, UdpTrackerAnnounce* announce) const;

  event_base* base;
  evdns_base* dns;
  Options options;
  TorrentRegistry* torrents;
  std::unique_ptr<UdpTrackerClient> tracker;
  Dht dht;
  std::mutex dhtLock;  // every call into dht, lastSave4/6, savedNodes (after start)

  int udpSocket4 = -1;
  int udpSocket6 = -1;
  uint16_t dhtPort = 0;
  uint8_t nodeId[20] = {};
  std::string savedNodes;   // 6-byte entries loaded from DHT_NODE
  std::string savedNodes6;  // 18-byte entries
  event* read4 = nullptr;
  event* read6 = nullptr;
  event* periodicTimer = nullptr;
  event* announceTimer = nullptr;
  bool started = false;
  int64_t lastSave4 = 0;
  int64_t lastSave6 = 0;
  std::atomic<int> saves{0};

  std::mutex randomLock;
  std::mt19937_64 random;

  // The searches of each torrent (by info-hash) per family: whether one runs, whether
  // it found a peer, and the wait before the next one when it finds none (0: the
  // first wait).
  struct SearchRecord {
    bool running[2] = {false, false};
    bool found[2] = {false, false};
    int emptyWait[2] = {0, 0};
    int startedCount = 0;  // searches of either family started
    int emptyCount = 0;    // searches of either family that found nobody
  };
  std::map<std::string, SearchRecord> searchRecords;

  std::thread bootstrapThread;
  std::mutex stopLock;
  std::condition_variable stopSignal;
  bool stopping = false;
  std::atomic<bool> bootstrapActive{false};
};

}  // namespace nimbrel
