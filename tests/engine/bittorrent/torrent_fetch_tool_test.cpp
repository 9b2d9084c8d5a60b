// nimbrel-fetch with a .torrent: the exit status and last line say how it ended.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/engine/bittorrent/torrent_test_helpers.h"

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

}  // namespace
}  // namespace nimbrel
