#pragma once
// An nginx started by a test on a free loopback port, serving a folder, with
// locations the test adds. Stopped when the object goes away.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace nimbrel::test {

class NginxServer {
 public:
  struct Options {
    Options() = default;
    explicit Options(std::string root, std::string extraLocations = {})
        : root(std::move(root)), extraLocations(std::move(extraLocations)) {}
    std::string root;            // folder served at "/"
    std::string extraLocations;  // nginx directives added inside the server block
    std::string extraHttp;       // nginx directives added inside the http block (zones)
    bool tls = false;            // serve https with certificateFile/keyFile
    std::string certificateFile;
    std::string keyFile;
  };

  explicit NginxServer(const Options& options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool started() const { return pid > 0; }
  int port() const { return listenPort; }
  // "http://127.0.0.1:PORT" + path (https with tls).
  std::string url(const std::string& path) const;
  // Response body bytes nginx has logged as sent, over every request so far.
  uint64_t bytesServed() const;
  // Response body bytes of the logged requests whose request line contains text.
  uint64_t bytesServed(const std::string& text) const;
  // Number of requests logged so far.
  int requestCount() const;
  // Number of logged requests whose request line ("GET /path HTTP/1.1") contains text.
  int requestCount(const std::string& text) const;
  // Number of logged requests answered with status.
  int statusCount(int status) const;
  // One logged request: the serial number of the connection that carried it and
  // its "Range" header (empty without one).
  struct LoggedRequest {
    uint64_t connection = 0;
    std::string range;
  };
  std::vector<LoggedRequest> loggedRequests() const;
  // The error log, for failure messages.
  std::string errorLog() const;

 private:
  TempDir folder;
  int listenPort = 0;
  int pid = -1;
  bool https = false;
};

// A throw-away certificate authority and a server certificate for 127.0.0.1 and
// localhost signed by it, made with the openssl command.
struct TestCertificates {
  explicit TestCertificates(const std::string& folder);
  bool ok = false;
  std::string caFile;
  std::string certificateFile;  // server certificate
  std::string keyFile;          // server key
  // A second server certificate, signed by the CA but naming another host.
  std::string wrongHostCertificateFile;
  std::string wrongHostKeyFile;
  // A self-signed certificate for 127.0.0.1 that no CA vouches for.
  std::string untrustedCertificateFile;
  std::string untrustedKeyFile;
};

}  // namespace nimbrel::test
