// nimbrel-fetch with a .torrent: the exit status and last line say how it ended,
// and its trackers hear of its completion and of its end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "engine/bittorrent/http_tracker.h"
#include "tests/engine/bittorrent/torrent_test_helpers.h"
#include "tests/support/open_tracker.h"
#include "tests/support/recording_relay.h"

namespace nimbrel {
namespace {

using test::fetchProgram;

struct Outcome {
  int exitStatus = -1;
  std::string lastLine;
};

// Runs the driver with arguments (no quoting needed) and waits for it.
Outcome fetch(const std::string& arguments) {
  std::string command = "NIMBREL_LISTEN_PORT=0 '" + fetchProgram() + "' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  Outcome outcome;
  if (!pipe) return outcome;
  char line[4096];
  while (fgets(line, sizeof line, pipe)) {
    outcome.lastLine = line;
    if (!outcome.lastLine.empty() && outcome.lastLine.back() == '\n') outcome.lastLine.pop_back();
  }
  int status = pclose(pipe);
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST(TorrentFetchToolTest, DownloadsATorrentFromTheGivenPeer) {
  ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::LibtorrentPeer seeder(test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2"));
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  test::TempDir out;
  Outcome outcome = fetch("--timeout 60 --peer 127.0.0.2:" + std::to_string(seeder.port()) + " " + fixture.torrent +
                          " " + out.path());
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.lastLine;
  EXPECT_EQ(outcome.lastLine.rfind("state 2, 400001 of 400001 bytes", 0), 0u) << outcome.lastLine;
  // A multi-file torrent lands in a folder of its name.
  EXPECT_TRUE(fixture.matches(out.path() + "/multi"));
}

TEST(TorrentFetchToolTest, SaysWhyItDidNotComplete) {
  ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
  test::TempDir folder;
  std::string junk = folder.file("junk.torrent");
  fclose(fopen(junk.c_str(), "w"));
  test::MetainfoOptions options;
  options.files = {{{"a.bin"}, 50000}};
  std::string good = test::writeMetainfo(folder.file("good.torrent"), options);
  options.pieceLength = 20000;  // not made of 16 KiB blocks: the task fails at its start
  std::string odd = test::writeMetainfo(folder.file("odd.torrent"), options);
  struct Case {
    std::string arguments;
    int exitStatus;
    const char* lastLine;
  } cases[] = {
      {junk + " " + folder.file("out"), 3, "not accepted: "},
      {"--peer nowhere " + good + " " + folder.file("out"), 2, ""},
      {odd + " " + folder.file("out"), 1, "state 3, "},
      // No peer answers: the time-out ends it.
      {"--timeout 1 " + good + " " + folder.file("out"), 4, "timed out after "},
  };
  for (const Case& c : cases) {
    Outcome outcome = fetch(c.arguments);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.arguments;
    EXPECT_EQ(outcome.lastLine.rfind(c.lastLine, 0), 0u) << c.arguments << ": " << outcome.lastLine;
  }
}

// A copy of the torrent at from whose only tracker is url.
void withTracker(const std::string& from, const std::string& to, const std::string& url) {
  std::ifstream in(from, std::ios::binary);
  BDict dict = BValue::decode(in).getDict();
  dict.erase("announce");
  dict["announce-list"] = BValue::fromList({BValue::fromList({BValue::fromString(url)})});
  std::ofstream(to, std::ios::binary) << BValue::fromDict(dict).encode();
}

// The 20 bytes of a .torrent's info-hash.
std::string binaryInfoHash(const std::string& torrent) {
  std::string hex = test::infoHashHex(torrent), bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The "event" of each announce of the torrent (20-byte info-hash) that passed the
// relay, in order ("" for an announce without one).
std::vector<std::string> announceEvents(test::RecordingRelay& relay, const std::string& hash) {
  const std::string named = "info_hash=" + url_escape_hash(reinterpret_cast<const uint8_t*>(hash.data())) + "&";
  std::vector<std::string> events;
  for (const auto& request : relay.requests()) {
    if (request.line.find(named) == std::string::npos) continue;
    size_t at = request.line.find("&event=");
    events.push_back(at == std::string::npos ? "" : request.line.substr(at + 7, request.line.find_first_of("& ", at + 7) - at - 7));
  }
  return events;
}

// A tracker that answered hears "completed" when the download is done and
// "stopped" as the program ends, also when its time-out ends it: the engine's end
// waits for the last announces.
TEST(TorrentFetchToolTest, TellsItsTrackerOfTheCompletionAndOfItsEnd) {
  ASSERT_EQ(access(fetchProgram().c_str(), X_OK), 0) << fetchProgram() << " is not built";
  test::MultiFileFixture fixture;
  ASSERT_TRUE(fixture.ok);
  test::SingleFileFixture unseeded(100000, 15);
  ASSERT_TRUE(unseeded.ok);
  const std::string hash = binaryInfoHash(fixture.torrent), lonely = binaryInfoHash(unseeded.torrent);
  test::OpenTracker tracker({hash, lonely});
  ASSERT_TRUE(tracker.waitReady());
  test::RecordingRelay relay(tracker.port());
  ASSERT_TRUE(relay.started());
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/announce";
  test::TempDir folder;
  const std::string tracked = folder.file("tracked.torrent"), alone = folder.file("alone.torrent");
  withTracker(fixture.torrent, tracked, url);
  withTracker(unseeded.torrent, alone, url);

  // 400,001 bytes at 150,000 bytes a second: the first announce, a second after the
  // start, is answered while bytes are still missing.
  test::LibtorrentPeer::Options slow = test::LibtorrentPeer::seeder(fixture.torrent, fixture.data, "127.0.0.2");
  slow.uploadLimit = 150000;
  test::LibtorrentPeer seeder(slow);
  ASSERT_TRUE(seeder.waitReady()) << seeder.output();
  Outcome done = fetch("--timeout 60 --peer 127.0.0.2:" + std::to_string(seeder.port()) + " " + tracked + " " +
                       folder.file("out"));
  ASSERT_EQ(done.exitStatus, 0) << done.lastLine;
  EXPECT_EQ(announceEvents(relay, hash), (std::vector<std::string>{"started", "completed", "stopped"}));

  Outcome timedOut = fetch("--timeout 3 " + alone + " " + folder.file("out2"));
  ASSERT_EQ(timedOut.exitStatus, 4) << timedOut.lastLine;
  EXPECT_EQ(announceEvents(relay, lonely), (std::vector<std::string>{"started", "stopped"}));
}

}  // namespace
}  // namespace nimbrel
