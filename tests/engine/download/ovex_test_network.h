#pragma once
// Stand-in Ovex servers on their own loopback addresses (server B 127.0.0.2,
// server A 127.0.0.3) and client settings that point at them, shared by the
// Ovex client and connection tests.
#include <memory>

#include "engine/download/ovex_tracker_client.h"
#include "tests/support/ovex_stand_in.h"

namespace nimbrel::test {

struct OvexTestNetwork {
  explicit OvexTestNetwork(uint32_t seed)
      : keys(OvexTestKeys::make(seed)),
        serverB(std::make_unique<OvexServerStandIn>("127.0.0.2", keys)),
        serverA(std::make_unique<OvexServerStandIn>("127.0.0.3", keys)) {
    serverB->setSessionId("SESSION8");
  }
  bool bound() const { return serverB->bound() && serverA->bound(); }
  // Both servers at server B's address (server A is moved there by a server
  // message); the client bound to 127.0.0.1 on a free port.
  OvexClientSettings clientSettings() const {
    OvexClientSettings settings;
    settings.serverAddress = "127.0.0.2";
    settings.serverBPort = serverB->port();
    settings.serverAPort = serverA->port();
    settings.bindAddress = "127.0.0.1";
    settings.bindPort = 0;
    settings.tablesSet = settings.tables.assign(keys.inner, keys.outer, keys.checksumStart);
    return settings;
  }

  OvexTestKeys keys;
  std::unique_ptr<OvexServerStandIn> serverB, serverA;
};

}  // namespace nimbrel::test
