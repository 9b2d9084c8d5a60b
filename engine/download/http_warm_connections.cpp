#include "engine/download/http_warm_connections.h"

#include <algorithm>
#include <cstring>

namespace nimbrel {
namespace {

// Connections being opened ahead report nothing; a taken one gets its real listener.
class NoListener : public HttpRangeClientListener {
 public:
  bool onAnswerHead(const HttpAnswerHead&) override { return false; }
  bool onAnswerBody(const uint8_t*, size_t) override { return false; }
  void onAnswerEnd(const HttpAnswerEnd&) override {}
};

NoListener noListener;

}  // namespace

HttpWarmConnections::HttpWarmConnections(event_base* base, const std::string& url, const sockaddr* address,
                                         socklen_t length, const HttpClientSettings& settings, int count)
    : url(url) {
  addressLength = std::min<socklen_t>(length, sizeof this->address);
  memcpy(&this->address, address, addressLength);
  for (int i = 0; i < count; ++i) {
    auto* client = new HttpRangeClient(base, address, length, settings, &noListener);
    if (client->preconnect() != 0) {
      delete client;  // no socket: the ones opened so far are all there is
      break;
    }
    clients.push_back(client);
  }
}

HttpWarmConnections::~HttpWarmConnections() {
  // None of them is inside a callback of its own (they have none while unused).
  for (HttpRangeClient* client : clients) {
    client->detach();
    delete client;
  }
}

HttpRangeClient* HttpWarmConnections::take(HttpRangeClientListener* listener) {
  if (clients.empty()) return nullptr;
  HttpRangeClient* client = clients.back();
  clients.pop_back();
  client->setListener(listener);
  return client;
}

}  // namespace nimbrel
