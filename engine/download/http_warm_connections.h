#pragma once
// Connections opened ahead to the address of a link while its probe is under way:
// the TCP connect (and the TLS handshake) of the connections the task opens once
// the probe's answer names the size is done by then, so they send their first
// range requests at once. Those left when the probe's answer has been handled are
// closed.
//
// Engine loop thread only.
#include <sys/socket.h>

#include <string>
#include <vector>

#include "engine/download/http_range_client.h"

struct event_base;

namespace nimbrel {

class HttpWarmConnections {
 public:
  // Connections opened ahead for the link's probe: as many as the task may open to
  // one HTTP source besides it.
  static constexpr int kCount = 31;

  // Starts opening count connections to address (which the network policy allows),
  // for requests to url with settings.
  HttpWarmConnections(event_base* base, const std::string& url, const sockaddr* address, socklen_t length,
                      const HttpClientSettings& settings, int count);
  // Closes the connections nobody took.
  ~HttpWarmConnections();
  HttpWarmConnections(const HttpWarmConnections&) = delete;
  HttpWarmConnections& operator=(const HttpWarmConnections&) = delete;

  // The URL and the address the connections were opened for.
  const std::string& getUrl() const { return url; }
  const sockaddr_storage& getAddress() const { return address; }
  socklen_t getAddressLength() const { return addressLength; }
  // One of the connections (open, or still opening), now reporting to listener and
  // owned by the caller; null when none is left.
  HttpRangeClient* take(HttpRangeClientListener* listener);
  // Connections not taken yet.
  int available() const { return static_cast<int>(clients.size()); }

 private:
  std::string url;
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  std::vector<HttpRangeClient*> clients;
};

}  // namespace nimbrel
