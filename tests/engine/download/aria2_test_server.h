#pragma once
// nginx on a free loopback port for the aria2 tests and benchmarks. It serves one
// folder under three prefixes:
//   /files/NAME    - as it is;
//   /guarded/NAME  - only to requests carrying both guardHeaders(); 403 otherwise;
//   /slow/NAME     - at slowBytesPerSecond per connection, so a download is still
//                    running while a test acts on it.
// Any other path answers 404.
#include <map>
#include <string>

#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {

class Aria2TestServer {
 public:
  static constexpr int kSlowBytesPerSecond = 512 * 1024;

  Aria2TestServer() : nginx(options(files.path())) {}

  // The request headers the guarded prefix wants.
  static std::map<std::string, std::string> guardHeaders() {
    return {{"Cookie", "session=aria2-test"}, {"X-Token", "t0k3n"}};
  }

  bool started() const { return nginx.started(); }
  std::string errorLog() const { return nginx.errorLog(); }
  // Writes size bytes of seeded random data as NAME; returns its path.
  std::string write(const std::string& name, uint64_t size, uint32_t seed) {
    return writeRandomFile(files.file(name), size, seed);
  }
  std::string url(const std::string& prefix, const std::string& name) const {
    return nginx.url("/" + prefix + "/" + name);
  }
  // Requests logged so far whose path starts with /PREFIX/NAME.
  int requestsFor(const std::string& prefix, const std::string& name) const {
    return nginx.requestCount(" /" + prefix + "/" + name + " ");
  }
  // Body bytes sent so far for /PREFIX/NAME.
  uint64_t bytesServedFor(const std::string& prefix, const std::string& name) const {
    return nginx.bytesServed(" /" + prefix + "/" + name + " ");
  }

 private:
  static NginxServer::Options options(const std::string& root) {
    NginxServer::Options serving;
    serving.root = root;
    serving.extraLocations =
        "    location /files/ { alias " + root + "/; }\n"
        "    location /guarded/ {\n"
        "      if ($http_cookie != \"session=aria2-test\") { return 403; }\n"
        "      if ($http_x_token != \"t0k3n\") { return 403; }\n"
        "      alias " + root + "/;\n"
        "    }\n"
        "    location /slow/ { limit_rate " + std::to_string(kSlowBytesPerSecond) + "; alias " + root + "/; }\n"
        "    location / { return 404; }\n";
    return serving;
  }

  TempDir files;
  NginxServer nginx;
};

}  // namespace nimbrel::test
