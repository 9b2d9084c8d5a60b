#include "engine/download/blocking_service_client.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>

#include "engine/common/engine_log.h"
#include "engine/download/host_lookup.h"
#include "engine/download/service_request.h"
#include "platform/net_policy.h"

namespace nimbrel {
namespace {

// The first address of host that the policy allows, as numeric text; empty when
// the name does not resolve or every address is refused.
std::string allowedAddress(const std::string& host, uint16_t port, const char* purpose) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  // Under the loopback-only switch a name (other than localhost) is never looked
  // up: this thread cannot tell whether the name servers are on loopback.
  if (!host_lookup_allowed(nullptr, host)) {
    engine_logf("%s: lookup of \"%s\" refused: only loopback destinations are allowed", purpose, host.c_str());
    return "";
  }
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    engine_logf("%s: cannot resolve \"%s\"", purpose, host.c_str());
    return "";
  }
  std::string numeric;
  for (addrinfo* entry = found; entry && numeric.empty(); entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = "";
    if (entry->ai_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(entry->ai_addr);
      v4->sin_port = htons(port);
      if (!destination_allowed(entry->ai_addr, entry->ai_addrlen, purpose)) continue;
      if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) numeric = text;
    } else if (entry->ai_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(entry->ai_addr);
      v6->sin6_port = htons(port);
      if (!destination_allowed(entry->ai_addr, entry->ai_addrlen, purpose)) continue;
      if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) numeric = text;
    }
  }
  freeaddrinfo(found);
  return numeric;
}

}  // namespace

BlockingServiceClient::BlockingServiceClient(std::string endpoint, const char* purpose)
    : endpoint(std::move(endpoint)), purpose(purpose) {}

BlockingServiceClient::~BlockingServiceClient() = default;

void BlockingServiceClient::setTimeouts(int connect, int readWrite) {
  connectSeconds = connect;
  readWriteSeconds = readWrite;
}

void BlockingServiceClient::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  stopped = true;
  if (client) client->stop();
}

BlockingPostResult BlockingServiceClient::post(const std::string& path, const std::string& contentType,
                                               const std::string& body) {
  BlockingPostResult result;
  std::string host;
  uint16_t port = 80;
  if (!split_service_endpoint(endpoint, &host, &port)) {
    engine_logf("%s: endpoint \"%s\" is not host[:port]", purpose, endpoint.c_str());
    return result;
  }
  const std::string address = allowedAddress(host, port, purpose);
  if (address.empty()) return result;

  httplib::Client http(host, port);
  // The connection goes to the address checked above, never to a second lookup.
  http.set_hostname_addr_map({{host, address}});
  http.set_follow_location(false);
  http.set_connection_timeout(connectSeconds, 0);
  http.set_read_timeout(readWriteSeconds, 0);
  http.set_write_timeout(readWriteSeconds, 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return result;
    client = &http;
  }
  httplib::Request request;
  request.method = "POST";
  request.path = path;
  request.headers = {{"Host", endpoint}, {"Content-Type", contentType}};
  request.body = body;
  std::string reply;
  bool tooLong = false;
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    if (reply.size() + length > kMaxReplyBody) {
      tooLong = true;
      return false;
    }
    reply.append(data, length);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  bool answered = http.send(request, response, error);
  {
    std::lock_guard<std::mutex> lock(mutex);
    client = nullptr;
    if (stopped) answered = false;
  }
  if (!answered || tooLong) return result;
  result.status = response.status;
  result.body = std::move(reply);
  return result;
}

}  // namespace nimbrel
