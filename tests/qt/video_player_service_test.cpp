// The video player service on the real player library with null outputs, playing a
// short clip made by ffmpeg: history records, resume, closing and replacing
// players, and the library missing or unfit.
#include <QFile>
#include <clocale>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/qt/player_test_support.h"

namespace nimbrel::test {
namespace {

using namespace std::chrono_literals;

class VideoPlayerServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    clipFolder = new TempDir;
    clip = makeClip(clipFolder->file("clip.mp4"), 30);
  }
  static void TearDownTestSuite() {
    delete clipFolder;
    clipFolder = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the test clip"; }

  std::string configText() { return readFile(folder.file("Config.ini")); }

  static TempDir* clipFolder;
  static std::string clip;
  TempDir folder;
};
TempDir* VideoPlayerServiceTest::clipFolder = nullptr;
std::string VideoPlayerServiceTest::clip;

TEST_F(VideoPlayerServiceTest, FirstPlayRecordsZeroProgressIsSavedAndTheNextPlayResumes) {
  auto service = makeNullPlayerService(folder);
  ASSERT_TRUE(service->isPlayPluginLoaded());
  const std::string url = "http://127.0.0.1:9/movie.mp4";

  service->play(url, url, clip, "Movie");
  // Saved at once, before the player has told anything.
  std::optional<VideoPlayHistory> first = service->readPlayHistory(url);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->title, "Movie");
  EXPECT_EQ(first->parrentDownUrl, url);
  EXPECT_TRUE(service->isPlaying());

  // Progress reaches Config.ini while the clip plays.
  ASSERT_TRUE(waitFor([&] {
    std::optional<VideoPlayHistory> saved = service->readPlayHistory(url);
    return saved && saved->duration == 30 && saved->position >= 2;
  }));
  const uint64_t watched = service->readPlayHistory(url)->position;

  // Closing the window (the player quits) ends this player; the thread waits for
  // the next play, and the record stays.
  EXPECT_GE(service->playerCommand({"quit"}), 0);
  ASSERT_TRUE(waitFor([&] { return !service->isPlaying(); }));
  std::optional<VideoPlayHistory> closed = service->readPlayHistory(url);
  ASSERT_TRUE(closed);
  EXPECT_GE(closed->position, watched);

  // The next play starts where the last one stopped, not at 0.
  service->play(url, url, clip, "Movie");
  double resumedAt = -1;
  ASSERT_TRUE(waitFor([&] { return (resumedAt = service->playbackTime()) >= 0; }));
  EXPECT_GE(resumedAt, static_cast<double>(closed->position) - 0.5);
  EXPECT_LT(resumedAt, static_cast<double>(closed->position) + 5);
  service->stop();
  EXPECT_FALSE(service->isPlaying());
}

TEST_F(VideoPlayerServiceTest, ANewPlayClosesTheFirstPlayerAndKeepsItsRecord) {
  auto service = makeNullPlayerService(folder);
  const std::string first = "http://127.0.0.1:9/a.mp4", second = "http://127.0.0.1:9/b.mp4";
  service->play(first, first, clip, "A");
  ASSERT_TRUE(waitFor([&] {
    std::optional<VideoPlayHistory> saved = service->readPlayHistory(first);
    return saved && saved->position >= 1;
  }));
  service->play(second, second, clip, "B");
  // A's player is gone once play returns: nothing saves A's record any more.
  const uint64_t firstPosition = service->readPlayHistory(first)->position;
  std::optional<VideoPlayHistory> fresh = service->readPlayHistory(second);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->title, "B");
  EXPECT_EQ(fresh->position, 0u);
  // B plays from its own start, and A's record no longer moves.
  ASSERT_TRUE(waitFor([&] { return service->readPlayHistory(second)->position >= 1; }));
  EXPECT_EQ(service->readPlayHistory(first)->position, firstPosition);
}

// The position kept is where playback was when the player closed, however it
// closed. At 20 times the normal speed playback runs up to 20 s ahead of a reading
// taken in the second before.
TEST_F(VideoPlayerServiceTest, ThePositionKeptIsWherePlaybackWasWhenThePlayerClosed) {
  struct Case {
    const char* how;
    std::function<void(VideoPlayerService&)> close;
  };
  const std::string other = "http://127.0.0.1:9/other.mp4";
  const Case cases[] = {
      // What the player does when its window is closed.
      {"window closed", [](VideoPlayerService& service) { service.playerCommand({"quit"}); }},
      {"another video played", [&](VideoPlayerService& service) { service.play(other, other, clip, "Other"); }},
      {"service stopped", [](VideoPlayerService& service) { service.stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    TempDir configFolder;
    VideoPlayerService::Options options;
    options.configPath = QString::fromStdString(configFolder.file("Config.ini"));
    options.playerOptions = {{"vo", "null"}, {"ao", "null"}, {"config-dir", configFolder.path()}, {"speed", "20"}};
    VideoPlayerService service(options);
    const std::string url = "http://127.0.0.1:9/fast.mp4";
    service.play(url, url, clip, "Fast");
    double reached = -1;
    ASSERT_TRUE(waitFor([&] { return (reached = service.playbackTime()) >= 8; }));
    c.close(service);
    EXPECT_TRUE(waitFor([&] {
      std::optional<VideoPlayHistory> saved = service.readPlayHistory(url);
      return saved && saved->position >= static_cast<uint64_t>(reached);
    })) << "reached " << reached << " s, kept " << service.readPlayHistory(url).value_or(VideoPlayHistory{}).position
        << " s";
    service.stop();
  }
}

TEST_F(VideoPlayerServiceTest, HistoryKeysCarryNoCredentialsAndConfigStaysPrivate) {
  auto service = makeNullPlayerService(folder);
  const std::string url = "http://viewer:s3cret@127.0.0.1:9/dir/movie%20one.mp4";
  service->play(url, url, clip, "Movie");
  ASSERT_TRUE(waitFor([&] {
    std::optional<VideoPlayHistory> saved = service->readPlayHistory(url);
    return saved && saved->position >= 1;
  }));
  service->stop();
  const std::string text = configText();
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("viewer"), std::string::npos) << text;
  std::optional<VideoPlayHistory> saved = service->readPlayHistory("http://127.0.0.1:9/dir/movie%20one.mp4");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->downloadUrl, "http://127.0.0.1:9/dir/movie%20one.mp4");
  EXPECT_EQ(saved->parrentDownUrl, "http://127.0.0.1:9/dir/movie%20one.mp4");
  struct stat info {};
  ASSERT_EQ(stat(folder.file("Config.ini").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(VideoPlayerServiceTest, StoredPositionIsWhereTheFirstFrameIsShown) {
  auto service = makeNullPlayerService(folder);
  const std::string url = "http://127.0.0.1:9/watched.mp4";
  service->savePlayHistory(watchedRecord(url, "Stored title", 21, 30));
  // The application object may have set the numeric locale from the environment.
  // "C.utf8" is the name the player library refuses on every Debian system.
  ASSERT_NE(std::setlocale(LC_NUMERIC, "C.utf8"), nullptr);
  service->play(url, url, clip, "Watched");
  ASSERT_TRUE(service->isPlaying()) << "the player library refused to start";
  double at = -1;
  ASSERT_TRUE(waitFor([&] { return (at = service->playbackTime()) >= 0; }));
  EXPECT_GE(at, 20.5);
  EXPECT_EQ(service->readPlayHistory(url)->title, "Stored title");
}

TEST_F(VideoPlayerServiceTest, DestroyingWhilePlayingStopsFirst) {
  auto service = makeNullPlayerService(folder);
  service->play("http://127.0.0.1:9/x.mp4", "http://127.0.0.1:9/x.mp4", clip, "X");
  ASSERT_TRUE(waitFor([&] { return service->playbackTime() >= 0; }));
  service.reset();  // no stop(): the destructor ends the thread and the player
  // A stopped service plays nothing more.
  auto stopped = makeNullPlayerService(folder);
  stopped->stop();
  stopped->play("http://127.0.0.1:9/y.mp4", "http://127.0.0.1:9/y.mp4", clip, "Y");
  EXPECT_FALSE(stopped->isPlaying());
  stopped->stop();
}

// Captures what f writes to standard output.
template <typename F>
std::string captureStdout(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

TEST_F(VideoPlayerServiceTest, MissingLibraryInstallsFallbacksAndALaterLoadSucceeds) {
  const std::string system = systemPlayerLibraryPath();
  ASSERT_FALSE(system.empty());
  const std::string placed = folder.file("libmpv.so.2");
  std::unique_ptr<VideoPlayerService> service;
  const std::string printed = captureStdout([&] { service = makeNullPlayerService(folder, {QString::fromStdString(placed)}); });
  EXPECT_EQ(printed.rfind("error:", 0), 0u) << printed;
  EXPECT_NE(printed.find(placed), std::string::npos) << printed;
  EXPECT_FALSE(service->isPlayPluginLoaded());
  const PlayerEntryPoints& table = service->playerLibrary().entries();
  const PlayerEntryPoints& fallbacks = fallbackPlayerEntryPoints();
  EXPECT_EQ(table.create, fallbacks.create);
  EXPECT_EQ(table.waitEvent, fallbacks.waitEvent);
  EXPECT_EQ(table.getProperty, fallbacks.getProperty);

  // A play on the stand-ins records the video and makes no player.
  service->play("http://127.0.0.1:9/m.mp4", "http://127.0.0.1:9/m.mp4", clip, "M");
  EXPECT_FALSE(service->isPlaying());
  EXPECT_TRUE(service->readPlayHistory("http://127.0.0.1:9/m.mp4"));

  // The settings page places the library in the data folder: the next load takes it.
  ASSERT_TRUE(QFile::link(QString::fromStdString(system), QString::fromStdString(placed)));
  EXPECT_TRUE(service->loadPlayPlugin());
  EXPECT_TRUE(service->isPlayPluginLoaded());
  EXPECT_NE(service->playerLibrary().entries().create, fallbacks.create);
  service->play("http://127.0.0.1:9/m.mp4", "http://127.0.0.1:9/m.mp4", clip, "M");
  EXPECT_TRUE(service->isPlaying());
}

TEST_F(VideoPlayerServiceTest, LibraryWithoutThePlayerEntryPointsIsRefused) {
  // Any shared library of the system that is not the player: the C library.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::strlen), &info), 0);
  std::unique_ptr<VideoPlayerService> service;
  const std::string printed =
      captureStdout([&] { service = makeNullPlayerService(folder, {QString::fromLocal8Bit(info.dli_fname)}); });
  EXPECT_NE(printed.find("lacks mpv_create"), std::string::npos) << printed;
  EXPECT_FALSE(service->isPlayPluginLoaded());
  EXPECT_EQ(service->playerLibrary().entries().create, fallbackPlayerEntryPoints().create);
}

}  // namespace
}  // namespace nimbrel::test
