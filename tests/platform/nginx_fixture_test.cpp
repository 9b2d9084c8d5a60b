// The nginx fixture itself: serves a file, logs the bytes it sent, serves https.
#include <gtest/gtest.h>

#include "tests/support/nginx_server.h"
#include "tests/support/test_support.h"

namespace nimbrel::test {
namespace {

// The command goes through the shell, so arguments may hold several options and a URL. Error text
// and the exit status are dropped: a failed transfer shows up as an empty or short result, which
// the size checks catch.
std::string curl(const std::string& arguments) {
  std::string command = "curl -s " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

TEST(NginxFixture, ServesFilesAndCountsBytes) {
  TempDir files;
  writeRandomFile(files.file("a.bin"), 100000, 7);
  NginxServer nginx(NginxServer::Options(files.path(), "location /missing { return 404; }"));
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  EXPECT_EQ(curl("-r 0-99 " + nginx.url("/a.bin")).size(), 100u);
  EXPECT_EQ(curl(nginx.url("/a.bin")), readFile(files.file("a.bin")));
  // The range 0-99 includes both ends, so 100 bytes, plus 100000 for the whole file: headers are
  // not counted.
  EXPECT_EQ(nginx.bytesServed(), 100100u);
  EXPECT_EQ(nginx.requestCount(), 2);
}

TEST(NginxFixture, ServesHttpsWithATestCertificateAuthority) {
  TempDir files, certificates;
  TestCertificates certs(certificates.path());
  ASSERT_TRUE(certs.ok);
  writeRandomFile(files.file("a.bin"), 1000, 3);
  NginxServer::Options options{files.path()};
  options.tls = true;
  options.certificateFile = certs.certificateFile;
  options.keyFile = certs.keyFile;
  NginxServer nginx(options);
  ASSERT_TRUE(nginx.started()) << nginx.errorLog();
  EXPECT_EQ(curl("--cacert " + certs.caFile + " " + nginx.url("/a.bin")).size(), 1000u);
  // curl breaks off the handshake when it cannot verify the certificate, so no body reaches its
  // output.
  EXPECT_EQ(curl(nginx.url("/a.bin")).size(), 0u) << "untrusted without the CA";
}

}  // namespace
}  // namespace nimbrel::test
