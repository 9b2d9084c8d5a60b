#pragma once
// The engine's process-wide configuration. The download service sets every value
// once at start-up, before the engine manager is first used; afterwards the engine
// only reads them, so no lock guards them.
//
// Outside endpoints and keys are settings and empty by default: an empty endpoint
// switches the feature that uses it off.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

class EngineConfig {
 public:
  // The process's configuration, built on the first call and never destroyed.
  static EngineConfig* getInstance();

  void setClientId(const std::string& value) { clientId = value; }
  void setVersion(const std::string& value) { version = value; }
  void setBuildVersion(const std::string& value) { buildVersion = value; }
  // Sets the data folder and, when it is not empty, the database path inside it.
  void setDataDir(const std::string& dir);

  const std::string& getClientId() const { return clientId; }
  const std::string& getVersion() const { return version; }
  const std::string& getBuildVersion() const { return buildVersion; }
  const std::string& getDataDir() const { return dataDir; }
  const std::string& getDatabasePath() const { return databasePath; }

  // Outside endpoints and keys (all empty by default).
  std::string btServiceHost;          // resource service host, "host[:port]"
  std::string btFallbackAddress;      // resource service fallback address, "ip[:port]"
  std::string btMirrorHost;           // resource service mirror host, "host[:port]"
  std::string resourceServiceKey;     // 16-byte AES-128 key of the resource bodies
  std::string magnetReplyKey;         // 16-byte AES-128 key of the magnet replies
  std::string netdiskDownloadDomain;  // links on this domain get the netdisk user agent
  std::string netdiskUserAgent;       // user agent sent to netdiskDownloadDomain
  std::string ipv6ProbeAddress;       // address the IPv6 probe connects towards; empty: no probe
  std::string ipv4ProbeAddress;       // address the IPv4 probe connects towards; empty: no probe
  std::string ovexServerAddress;      // Ovex server, "ip"; empty: the Ovex client stays off
  std::string ovexPartnerHost;        // Ovex partner host name; its address replaces server B's
  // The rest of the Ovex client's settings. The scrambling tables and the checksum
  // start value are the network's own; without both tables the client stays off.
  int ovexServerBPort = 8000;         // Ovex server B (session) at ovexServerAddress
  int ovexServerAPort = 8003;         // Ovex server A (login, peer queries) until a server moves it
  std::string ovexBindAddress;        // dotted IPv4 the Ovex socket binds; empty: every interface
  int ovexBindPort = 3578;            // local port of the Ovex socket; 0: any free port
  std::string ovexInnerTable;         // 1024 bytes
  std::string ovexOuterTable;         // 1024 bytes
  unsigned int ovexChecksumStart = 0;
  // Host names of the 24 built-in public trackers, in the order of the built-in
  // list; an empty entry leaves that tracker out.
  std::vector<std::string> builtinTrackerHosts = std::vector<std::string>(24);
  // Host names of the four built-in IPv6 trackers every torrent announces to after
  // its own and the engine's lists (udp :6969, udp :80, http :80, udp :6969, each
  // "/announce"); an empty entry leaves that tracker out.
  std::vector<std::string> builtinIpv6TrackerHosts = std::vector<std::string>(4);
  // Extra CA bundle trusted for https sources besides the system store (tests).
  std::string extraCaFile;
  // Port the local HTTP server tries first (0 means 41506).
  int localServerPort = 0;
  // TCP port on which BitTorrent peers connect to this client (0: any free port).
  int btListenPort = 43342;
  // An HTTP source (or Tarn peer) that has failed for this long without a piece
  // of it stored (refused connections, time-outs, 5xx answers, answers cut inside
  // their first piece) is given up; a task that has no other source then ends in
  // state 3.
  int64_t httpGiveUpSeconds = 300;
  // An HTTP request ends when no byte moves for this long, or when its answer head
  // is not whole this long after it was sent; its pieces go back to the picker
  // (tests shorten it).
  int httpTimeoutMs = 30000;
  // Real microseconds that one second of a torrent's peer retry clocks lasts on the
  // loop's timers (the wake-up of peers waiting 60, 300 or 600 s); tests shorten it
  // together with the engine clock.
  int64_t peerRetryMicrosecondsPerSecond = 1000000;
  // First wait, in seconds, before a DHT search that found no peer for a torrent
  // lacking peers is made again; it doubles up to the normal announce interval.
  int dhtEmptySearchRetrySeconds = 60;
  // UDP port of the DHT node and the UDP tracker client, both families (0: any
  // free port; a taken port falls back to a free one).
  int dhtPort = 9739;
  // DHT nodes pinged at start besides the saved ones, "host:port" or "[v6]:port".
  // Empty by default: the DHT then starts only from the nodes it saved.
  std::vector<std::string> dhtBootstrapNodes;
  // The UPnP gateway's root description ("http://host:port/path.xml"). Empty: the
  // gateway is looked for with SSDP on the local network, once port forwarding is
  // switched on.
  std::string upnpRootDescriptionUrl;

 private:
  std::string clientId;
  std::string version;
  std::string buildVersion;
  std::string dataDir;
  std::string databasePath;
};

}  // namespace nimbrel
