// The identity report of finished files and the score report, against the
// stand-in resource service.
#include "engine/download/hash_upload.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include "platform/net_policy.h"
#include "tests/engine/download/hostile_service.h"
#include "tests/engine/download/resource_service_stub.h"
#include "tests/engine/download/stand_in_server.h"
#include "tests/engine/download/task_log.h"
#include "tests/support/line_process.h"
#include "tests/support/memory_watch.h"
#include "tests/support/test_support.h"
#include "tests/support/torrent_builder.h"

namespace nimbrel {
namespace {

// What the report of content must say, computed here from the whole bytes.
FileIdentity expectedIdentity(const std::string& content) {
  FileIdentity identity;
  identity.sha1 = test::digestHex(EVP_sha1(), content);
  identity.md5 = test::digestHex(EVP_md5(), content);
  identity.headSha1 =
      content.size() >= kHeadSha1Bytes ? test::digestHex(EVP_sha1(), content.substr(0, kHeadSha1Bytes)) : identity.sha1;
  identity.headMd5 =
      content.size() >= kHeadMd5Bytes ? test::digestHex(EVP_md5(), content.substr(0, kHeadMd5Bytes)) : identity.md5;
  return identity;
}

// The file of the service requests' client module (cpp-httplib) loaded in this
// process; empty when none is.
std::string serviceModulePath() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libnimbrel_service_post") == std::string::npos) continue;
    size_t path = line.find('/');
    return path == std::string::npos ? std::string() : line.substr(path);
  }
  return "";
}

bool serviceModuleLoaded() { return !serviceModulePath().empty(); }

TEST(FileIdentity, WholeAndHeadDigestsForSizesAroundTheBoundaries) {
  test::TempDir dir;
  const uint64_t sizes[] = {1,      100000,     kHeadSha1Bytes - 1, kHeadSha1Bytes, 200000, kHeadMd5Bytes - 1,
                            kHeadMd5Bytes, 300 * 1024, 3 * kHashChunkBytes + 17};
  for (uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = test::writeRandomFile(dir.file("f" + std::to_string(size)), size, 7);
    const std::string content = test::readFile(path);
    FileIdentity identity;
    ASSERT_EQ(compute_file_identity(path, size, nullptr, &identity), 0);
    FileIdentity expected = expectedIdentity(content);
    EXPECT_EQ(identity.sha1, expected.sha1);
    EXPECT_EQ(identity.md5, expected.md5);
    EXPECT_EQ(identity.headSha1, expected.headSha1);
    EXPECT_EQ(identity.headMd5, expected.headMd5);
  }
}

TEST(FileIdentity, MissingFileOrStopRequestGivesNoIdentity) {
  test::TempDir dir;
  FileIdentity identity;
  EXPECT_EQ(compute_file_identity(dir.file("missing"), 10, nullptr, &identity), -1);
  const std::string path = test::writeRandomFile(dir.file("f"), 1000, 1);
  std::atomic<bool> stop{true};
  EXPECT_EQ(compute_file_identity(path, 1000, &stop, &identity), -1);
  EXPECT_TRUE(identity.sha1.empty());
}

TEST(HashUploadForm, UserinfoIsStrippedOnlyFromTheAuthorityOfWebLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@example.invalid/a.bin", "http://example.invalid/a.bin"},
      {"HTTPS://token@example.invalid:8443/a?b=c@d", "HTTPS://example.invalid:8443/a?b=c@d"},
      {"ftp://anonymous:me%40home@ftp.invalid/pub/x", "ftp://ftp.invalid/pub/x"},
      {"http://a@b@example.invalid", "http://example.invalid"},
      {"http://example.invalid/path@part", "http://example.invalid/path@part"},
      {"http://example.invalid/#frag@x", "http://example.invalid/#frag@x"},
      {"ed2k://|file|me@home.bin|10|00112233445566778899AABBCCDDEEFF|/", "ed2k://|file|me@home.bin|10|00112233445566778899AABBCCDDEEFF|/"},
      {"bt://ABCDEF/0", "bt://ABCDEF/0"},
  };
  for (const auto& [link, stripped] : cases) EXPECT_EQ(strip_url_userinfo(link), stripped) << link;
}

TEST(HashUploadForm, FieldsAreEncodedAndTheBodyIsNotCut) {
  FileIdentity identity{"S", "M", "QS", "QM"};
  HashUploadFields fields{"/x", "http://u:p@example.invalid/a b/\xE4\xB8\xAD.bin?x=1&y=+", "a b+\xE4\xB8\xAD.bin", 42, true};
  EXPECT_EQ(build_hash_upload_form(fields, identity),
            "cover=true&link=http%3A%2F%2Fexample.invalid%2Fa%20b%2F%E4%B8%AD.bin%3Fx%3D1%26y%3D%2B"
            "&fname=a%20b%2B%E4%B8%AD.bin&fsize=42&sha1=S&qsha1=QS&md5=M&qmd5=QM&checked=1");
  fields.url = "http://example.invalid/" + std::string(5000, 'l');
  fields.verified = false;
  std::string form = build_hash_upload_form(fields, identity);
  EXPECT_GT(form.size(), 5000u);
  EXPECT_NE(form.find(std::string(5000, 'l')), std::string::npos);
  EXPECT_EQ(form.substr(form.size() - 10), "&checked=0");
}

class HashUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override { set_loopback_only(true); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(stub.port(0)); }
  // Waits until no report runs any more.
  static bool settled() {
    return test::waitFor([] { return HashUploader::instance().runningCount() == 0; });
  }

  test::ResourceServiceStub stub{"0123456789abcdef", 1};
  test::TempDir dir;
};

TEST_F(HashUploaderTest, EachReportArrivesOnceWithItsFormFields) {
  struct File {
    uint64_t size;
    bool verified;
  } files[] = {{300 * 1024, true}, {1, false}};
  // The client's module comes with the first report (this test's), not with the engine.
  EXPECT_FALSE(serviceModuleLoaded());
  for (const File& file : files) {
    SCOPED_TRACE(file.size);
    const size_t before = stub.uploadCount();
    const std::string name = "file " + std::to_string(file.size) + ".bin";
    const std::string path = test::writeRandomFile(dir.file(name), file.size, 99);
    HashUploader::instance().upload({path, "http://user:pw@127.0.0.1:9/" + name, name, file.size, file.verified},
                                    endpoint());
    ASSERT_TRUE(test::waitFor([&] { return stub.uploadCount() == before + 1; }));
    ASSERT_TRUE(settled());
    test::SeenUpload upload = stub.uploads().back();
    FileIdentity expected = expectedIdentity(test::readFile(path));
    EXPECT_EQ(upload.host, endpoint());
    EXPECT_EQ(upload.contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(upload.fields,
              (std::map<std::string, std::string>{{"cover", "true"},
                                                  {"link", "http://127.0.0.1:9/" + name},
                                                  {"fname", name},
                                                  {"fsize", std::to_string(file.size)},
                                                  {"sha1", expected.sha1},
                                                  {"qsha1", expected.headSha1},
                                                  {"md5", expected.md5},
                                                  {"qmd5", expected.headMd5},
                                                  {"checked", file.verified ? "1" : "0"}}));
    EXPECT_EQ(upload.body.find("pw"), std::string::npos);
  }
  // The 300 KB file's head hashes differ from its whole-file ones; the 1-byte
  // file's are the same.
  std::vector<test::SeenUpload> uploads = stub.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_NE(uploads[0].fields["qsha1"], uploads[0].fields["sha1"]);
  EXPECT_NE(uploads[0].fields["qmd5"], uploads[0].fields["md5"]);
  EXPECT_EQ(uploads[1].fields["qsha1"], uploads[1].fields["sha1"]);
  EXPECT_EQ(uploads[1].fields["qmd5"], uploads[1].fields["md5"]);
  EXPECT_TRUE(serviceModuleLoaded());
}

TEST_F(HashUploaderTest, NothingIsSentWithoutEndpointFileOrAllowedAddress) {
  const std::string path = test::writeRandomFile(dir.file("a.bin"), 1000, 3);
  HashUploader& uploader = HashUploader::instance();
  const uint64_t started = uploader.startedCount();
  uploader.upload({path, "http://127.0.0.1:9/a.bin", "a.bin", 1000, false}, "");
  EXPECT_EQ(uploader.startedCount(), started);  // decided before upload returns: no thread at all

  // Reports that start but have nothing to send: no file, an address outside
  // loopback, a malformed endpoint. Then one that is sent.
  uploader.upload({dir.file("missing.bin"), "http://127.0.0.1:9/m", "missing.bin", 1000, false}, endpoint());
  uploader.upload({path, "http://127.0.0.1:9/a.bin", "a.bin", 1000, false}, "10.11.12.13:80");
  uploader.upload({path, "http://127.0.0.1:9/a.bin", "a.bin", 1000, false}, "127.0.0.1:99999");
  ASSERT_TRUE(settled());
  uploader.upload({path, "http://127.0.0.1:9/sent", "sent.bin", 1000, false}, endpoint());
  ASSERT_TRUE(test::waitFor([&] { return stub.uploadCount() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(stub.uploads()[0].fields["fname"], "sent.bin");
  EXPECT_EQ(uploader.startedCount(), started + 4);
}

TEST_F(HashUploaderTest, ANewReportJoinsTheThreadsOfEndedOnes) {
  const std::string path = test::writeRandomFile(dir.file("a.bin"), 10, 3);
  HashUploader& uploader = HashUploader::instance();
  uploader.upload({path, "http://127.0.0.1:9/1", "1", 10, false}, endpoint());
  ASSERT_TRUE(settled());
  EXPECT_EQ(uploader.jobCount(), 1u);  // ended, not yet joined
  uploader.upload({path, "http://127.0.0.1:9/2", "2", 10, false}, endpoint());
  EXPECT_EQ(uploader.jobCount(), 1u);  // the first was joined and released
  ASSERT_TRUE(settled());
  ASSERT_TRUE(test::waitFor([&] { return stub.uploadCount() == 2; }));
}

TEST_F(HashUploaderTest, ScoreReportReturnsTheReplyBodyOfA200) {
  const std::string key = "0123456789abcdef";
  stub.script({test::StubAnswer::raw("score reply"), test::StubAnswer::withStatus(500)});
  EXPECT_EQ(reword_score("first", "second", endpoint(), key, "SCORECLIENT00001"), "score reply");
  EXPECT_EQ(reword_score("first", "second", endpoint(), key, "SCORECLIENT00001"), "");
  EXPECT_EQ(reword_score("first", "second", "", key, "SCORECLIENT00001"), "");
  EXPECT_EQ(reword_score("first", "second", endpoint(), "", "SCORECLIENT00001"), "");
  std::vector<test::SeenQuery> seen = stub.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, "/resource");
  EXPECT_TRUE(seen[0].wellFormed);
  EXPECT_EQ(seen[0].version, "2.0");
  EXPECT_EQ(seen[0].token, "first");
  EXPECT_EQ(seen[0].clientId, "SCORECLIENT00001");
  EXPECT_EQ(seen[0].taskType, 5);
  EXPECT_EQ(seen[0].second, "second");
}

// A header field sent on several lines is one list: a score reply framed other
// than by a length all its lines agree on or chunked alone, or in a content
// coding, is no reply (its chunk framing or coded bytes are never handed on).
TEST_F(HashUploaderTest, ScoreRepliesFramedTwoWaysAreNoReplies) {
  const std::string reply = "score reply";
  std::string coded = reply;
  for (char& c : coded) c = static_cast<char>(~c);
  auto chunked = [](const std::string& text) {
    char size[16];
    snprintf(size, sizeof size, "%zx", text.size());
    return std::string(size) + "\r\n" + text + "\r\n0\r\n\r\n";
  };
  const std::string length = std::to_string(reply.size());
  struct Case {
    const char* name;
    std::string lines;
    std::string body;
    bool replied;
  };
  const Case cases[] = {
      {"a length", "Content-Length: " + length + "\r\n", reply, true},
      {"equal length lines", "Content-Length: " + length + "\r\nContent-Length: " + length + "\r\n", reply, true},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked(reply), true},
      {"length lines that differ", "Content-Length: " + length + "\r\nContent-Length: 5\r\n", reply, false},
      {"identity, then chunked on a second line", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
       chunked(reply), false},
      {"an empty line, then chunked", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n", chunked(reply), true},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked(coded), false},
      {"identity, then gzip on a second line",
       "Content-Encoding: identity\r\nContent-Encoding: gzip\r\nContent-Length: " + length + "\r\n", coded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInServer server([&c](int, const std::string&, int fd) {
      test::StandInServer::sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n" + c.lines + "\r\n" + c.body);
      return false;
    });
    EXPECT_EQ(reword_score("first", "second", "127.0.0.1:" + std::to_string(server.port()), "0123456789abcdef",
                           "SCORECLIENT00001"),
              c.replied ? reply : "");
  }
}

// A service whose reply never ends, has too long a head or drips its body ends the
// report within its deadline, with the memory bounded.
TEST_F(HashUploaderTest, HostileRepliesEndTheReportWithinItsDeadline) {
  const std::string path = test::writeRandomFile(dir.file("a.bin"), 1000, 5);
  HashUploader& uploader = HashUploader::instance();
  // Seconds: the drip (a byte every 0.5 s) never leaves the connection idle for 5.
  uploader.setTimeouts(5, 5, 2);
  for (test::ServiceFault fault : test::kEveryServiceFault) {
    SCOPED_TRACE(test::faultName(fault));
    test::HostileService hostile(fault);
    test::MemoryWatch memory;
    uploader.upload({path, "http://127.0.0.1:9/a.bin", "a.bin", 1000, false}, hostile.endpoint());
    (void)test::waitFor(
        [&] { return memory.overLimit() || (hostile.requests() == 1 && uploader.runningCount() == 0); },
        std::chrono::seconds(10));
    EXPECT_LT(memory.growth(), test::MemoryWatch::kHostileLimitBytes);
    EXPECT_EQ(uploader.runningCount(), 0u);
    EXPECT_TRUE(test::waitFor([&] { return hostile.hangUps() == 1; }, std::chrono::seconds(5)));
  }
  uploader.setTimeouts(BlockingServiceClient::kDefaultConnectSeconds, BlockingServiceClient::kDefaultReadWriteSeconds);
  ASSERT_TRUE(settled());

  // The score report takes no reply whose head has more lines than a reply may have.
  test::HostileService lines(test::ServiceFault::kTooManyHeaderLines, "score reply");
  EXPECT_EQ(reword_score("first", "second", lines.endpoint(), "0123456789abcdef", "SCORECLIENT00001"), "");
}

// The copied program's side of the test below: two reports to endpoint, then the
// module it loaded ("none") and how many log lines said it found none.
void reportFromACopiedProgram(const std::string& endpoint) {
  test::TaskLog::collect();
  test::TempDir dir;
  const std::string path = test::writeRandomFile(dir.file("a.bin"), 1000, 8);
  for (const char* name : {"first.bin", "second.bin"}) {
    HashUploader::instance().upload({path, "http://127.0.0.1:9/" + std::string(name), name, 1000, false}, endpoint);
    EXPECT_TRUE(test::waitFor([] { return HashUploader::instance().runningCount() == 0; }));
  }
  const std::string module = serviceModulePath();
  std::cout << "module: " << (module.empty() ? "none" : module) << "\n"
            << "not found: " << test::TaskLog::linesWith("libnimbrel_service_post.so is neither in") << std::endl;
}

// The module is looked for relative to the program that loads it, not where the
// build made it: a program copied elsewhere with the module beside it, or with it
// in lib/nimbrel next to its bin/, reports through that copy of the module, and
// one copied without it says so once and sends nothing. The copies are of this
// test program, which runs just this test in the copied program's part.
TEST_F(HashUploaderTest, AProgramCopiedElsewhereLoadsTheModuleOfItsOwnTree) {
  if (const char* endpoint = getenv("NIMBREL_COPIED_PROGRAM_ENDPOINT")) {
    reportFromACopiedProgram(endpoint);
    return;
  }
  // The module this program loads, with its first report.
  const std::string path = test::writeRandomFile(dir.file("a.bin"), 10, 4);
  HashUploader::instance().upload({path, "http://127.0.0.1:9/a.bin", "a.bin", 10, false}, endpoint());
  ASSERT_TRUE(test::waitFor([&] { return stub.uploadCount() == 1; }));
  ASSERT_TRUE(settled());
  const std::string module = serviceModulePath();
  ASSERT_FALSE(module.empty());
  const std::string moduleName = module.substr(module.rfind('/') + 1);
  std::error_code error;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
  ASSERT_FALSE(error) << error.message();
  const std::string testName = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                               std::string(".") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  struct Layout {
    const char* name;
    const char* programFolder;
    const char* moduleFolder;  // null: no module
  };
  const Layout layouts[] = {
      {"the module beside the program", "tree", "tree"},
      {"bin/ and lib/nimbrel/", "tree/bin", "tree/lib/nimbrel"},
      {"no module", "tree/bin", nullptr},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    test::TempDir copy;
    const std::string root = std::filesystem::canonical(copy.path()).string();
    std::filesystem::create_directories(root + "/" + layout.programFolder);
    const std::string copiedProgram = root + "/" + layout.programFolder + "/copied_program";
    std::filesystem::copy_file(program, copiedProgram);
    std::filesystem::permissions(copiedProgram, std::filesystem::perms::owner_all);
    std::string copiedModule;
    if (layout.moduleFolder) {
      std::filesystem::create_directories(root + "/" + layout.moduleFolder);
      copiedModule = root + "/" + layout.moduleFolder + "/" + moduleName;
      std::filesystem::copy_file(module, copiedModule);
    }
    const size_t before = stub.uploadCount();
    test::LineProcess run({copiedProgram, "--gtest_filter=" + testName},
                          {"NIMBREL_COPIED_PROGRAM_ENDPOINT=" + endpoint()});
    ASSERT_TRUE(run.running());
    std::string loaded, notFound, line;
    while ((loaded.empty() || notFound.empty()) && run.readLine(&line, std::chrono::seconds(60))) {
      if (line.rfind("module: ", 0) == 0) loaded = line.substr(8);
      if (line.rfind("not found: ", 0) == 0) notFound = line.substr(11);
    }
    if (layout.moduleFolder) {
      EXPECT_EQ(loaded, copiedModule);
      EXPECT_EQ(notFound, "0");
      EXPECT_EQ(stub.uploadCount(), before + 2);
    } else {
      EXPECT_EQ(loaded, "none");
      EXPECT_EQ(notFound, "1");
      EXPECT_EQ(stub.uploadCount(), before);
    }
  }
}

}  // namespace
}  // namespace nimbrel
