#pragma once
// One blocking HTTP POST of a product service request, made by cpp-httplib in a
// module of its own (engine/download/modules) that the engine loads with the first
// such request: loading the library sets OpenSSL up, which took longer than the
// rest of a small download's start. BlockingServiceClient (which resolves and
// checks the address first) is the engine's side of it.
#include <chrono>
#include <cstddef>
#include <string>

namespace nimbrel {

struct ServicePostSetup {
  std::string host;  // for the request's connection, mapped to address
  int port = 80;
  std::string address;  // the numeric address the connection goes to
  std::chrono::steady_clock::time_point deadline;
  int connectSeconds = 5;
  int readWriteSeconds = 30;
};

class ServicePost {
 public:
  virtual ~ServicePost() = default;
  // Sends the request (headers "Host" and "Content-Type" as given) and waits for
  // the reply. True with *status and *reply when a whole reply within its bounds
  // arrived; false when none did, the reply passed its bounds or stop() was called.
  virtual bool send(const std::string& path, const std::string& hostHeader, const std::string& contentType,
                    const std::string& body, int* status, std::string* reply) = 0;
  // Any thread: ends a send in flight.
  virtual void stop() = 0;
  // Why the last send stopped early (for the log); null when it did not.
  virtual const char* failure() const = 0;
};

// The module's one entry point: a new exchange for setup, to be deleted by the caller.
using MakeServicePost = ServicePost* (*)(const ServicePostSetup& setup);
constexpr const char* kMakeServicePostSymbol = "nimbrel_make_service_post";

}  // namespace nimbrel
