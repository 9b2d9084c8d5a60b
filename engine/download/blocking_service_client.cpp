#include "engine/download/blocking_service_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <memory>

#include "engine/common/engine_log.h"
#include "engine/download/host_lookup.h"
#include "engine/download/service_post.h"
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

// The folder, ending in "/", of the program or shared library this code is part of;
// empty when it cannot be told.
std::string codeFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string path;
  if (dladdr1(reinterpret_cast<void*>(&codeFolder), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && map->l_name[0] != '\0') {
    path = map->l_name;  // a shared library, by the name it was loaded under
  } else {
    // The program itself, as the kernel knows it (its argv[0] may be relative, or a
    // name found on the PATH).
    char name[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", name, sizeof name - 1);
    if (length > 0) path.assign(name, static_cast<size_t>(length));
  }
  if (char* real = path.empty() ? nullptr : realpath(path.c_str(), nullptr)) {
    path = real;
    free(real);
  }
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The module with cpp-httplib's client, loaded with the first request and kept for
// the process's life: the first of NIMBREL_SERVICE_POST_MODULE beside the code that
// loads it and in NIMBREL_SERVICE_POST_FOLDER from there. Null (said once in the
// log) when it is in neither place or cannot be loaded.
MakeServicePost serviceModule() {
  static MakeServicePost make = []() -> MakeServicePost {
    const std::string folder = codeFolder();
    if (folder.empty()) {
      engine_logf("service requests: the folder of this program is not known; %s is not loaded",
                  NIMBREL_SERVICE_POST_MODULE);
      return nullptr;
    }
    const std::string places[] = {folder + NIMBREL_SERVICE_POST_MODULE,
                                  folder + NIMBREL_SERVICE_POST_FOLDER "/" NIMBREL_SERVICE_POST_MODULE};
    for (const std::string& path : places) {
      if (access(path.c_str(), F_OK) != 0) continue;
      void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!module) {
        const char* reason = dlerror();
        engine_logf("service requests: cannot load %s: %s", path.c_str(), reason ? reason : "unknown reason");
        return nullptr;
      }
      auto found = reinterpret_cast<MakeServicePost>(dlsym(module, kMakeServicePostSymbol));
      if (!found) engine_logf("service requests: %s has no %s", path.c_str(), kMakeServicePostSymbol);
      return found;
    }
    engine_logf("service requests: %s is neither in %s nor in %s", NIMBREL_SERVICE_POST_MODULE, folder.c_str(),
                (folder + NIMBREL_SERVICE_POST_FOLDER).c_str());
    return nullptr;
  }();
  return make;
}

}  // namespace

BlockingServiceClient::BlockingServiceClient(std::string endpoint, const char* purpose)
    : endpoint(std::move(endpoint)), purpose(purpose) {}

BlockingServiceClient::~BlockingServiceClient() = default;

void BlockingServiceClient::setTimeouts(int connect, int readWrite, int deadline) {
  connectSeconds = connect;
  readWriteSeconds = readWrite;
  deadlineSeconds = deadline;
}

void BlockingServiceClient::stop() {
  std::lock_guard<std::mutex> lock(mutex);
  stopped = true;
  if (client) client->stop();
}

BlockingPostResult BlockingServiceClient::post(const std::string& path, const std::string& contentType,
                                               const std::string& body) {
  BlockingPostResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
  std::string host;
  uint16_t port = 80;
  if (!split_service_endpoint(endpoint, &host, &port)) {
    engine_logf("%s: endpoint \"%s\" is not host[:port]", purpose, endpoint.c_str());
    return result;
  }
  const std::string address = allowedAddress(host, port, purpose);
  if (address.empty()) return result;

  MakeServicePost make = serviceModule();
  if (!make) return result;
  ServicePostSetup setup;
  setup.host = host;
  setup.port = port;
  setup.address = address;
  setup.deadline = deadline;
  setup.connectSeconds = std::min(connectSeconds, deadlineSeconds);
  setup.readWriteSeconds = readWriteSeconds;
  std::unique_ptr<ServicePost> http(make(setup));
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return result;
    client = http.get();
  }
  int status = 0;
  std::string reply;
  bool answered = http->send(path, endpoint, contentType, body, &status, &reply);
  {
    std::lock_guard<std::mutex> lock(mutex);
    client = nullptr;
    if (stopped) answered = false;
  }
  if (http->failure()) engine_logf("%s: %s", purpose, http->failure());
  if (!answered) return result;
  result.status = status;
  result.body = std::move(reply);
  return result;
}

}  // namespace nimbrel
