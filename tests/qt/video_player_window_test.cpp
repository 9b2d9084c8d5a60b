// The player's own window on a virtual X display (Xvfb with openbox): it appears
// with the media title, shows the clip, and closing it through the window manager
// ends the player. NIMBREL_SCREENSHOT_DIR, when set, receives player_window.png.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

#include "tests/qt/player_test_support.h"
#include "tests/support/qt/xwd_image.h"
#include "tests/support/xvfb_display.h"

namespace nimbrel::test {
namespace {

std::string firstLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  return line;
}

TEST(VideoPlayerWindowTest, WindowAppearsWithTheMediaTitleAndClosingItEndsThePlayer) {
  XvfbDisplay screen(680, 400);
  ASSERT_TRUE(screen.started()) << "Xvfb or openbox did not start";
  TempDir folder;
  const std::string clip = makeClip(folder.file("clip.mp4"), 10, "", "640x360");
  ASSERT_FALSE(clip.empty()) << "ffmpeg could not make the test clip";

  // The player opens its window on the display named by DISPLAY.
  setenv("DISPLAY", screen.name().c_str(), 1);
  VideoPlayerService::Options options;
  options.configPath = QString::fromStdString(folder.file("Config.ini"));
  options.playerOptions = {{"vo", "x11"}, {"ao", "null"}, {"config-dir", folder.path()}};
  VideoPlayerService service(options);
  ASSERT_TRUE(service.isPlayPluginLoaded());

  const std::string url = "http://127.0.0.1:9/movies/sample.mp4";
  const std::string title = "样片 Sample movie ${path} 50%.mp4";
  service.play(url, url, clip, title);
  ASSERT_TRUE(service.isPlaying());

  const std::string window = firstLine(screen.run("timeout 30 xdotool search --sync --name 'Sample movie' 2>/dev/null"));
  ASSERT_FALSE(window.empty()) << "no player window appeared";
  // The title is shown as it is: no property of the player is expanded in it.
  EXPECT_EQ(firstLine(screen.run("xdotool getwindowname " + window)), title);
  ASSERT_TRUE(waitFor([&] { return service.playbackTime() >= 1; }));

  ASSERT_TRUE(waitFor([&] { return service.playbackTime() >= 2; }));
  // The on-screen controller shows while the pointer moves over the window.
  screen.run("xdotool mousemove --window " + window + " 300 250 sleep 0.2 mousemove --window " + window +
             " 320 300 sleep 0.3");
  const char* shotFolder = std::getenv("NIMBREL_SCREENSHOT_DIR");
  const std::string shot = (shotFolder && *shotFolder ? std::string(shotFolder) : folder.path()) + "/player_window.png";
  const QImage image = imageFromXwd(screen.screenshot());
  ASSERT_FALSE(image.isNull()) << "no screenshot";
  // The clip's picture fills the window: its colour bars are on the screen.
  EXPECT_EQ(image.pixel(image.width() / 2, image.height() / 2) & 0xffffff, 0xffff00u);
  ASSERT_TRUE(image.save(QString::fromStdString(shot)));

  // The window manager closes the window the way a user's close button does. On a
  // loaded machine the key may reach the display before the window is active: it
  // is pressed again, as a user would.
  bool ended = false;
  for (int press = 0; press < 3 && !ended; ++press) {
    screen.run("xdotool windowactivate --sync " + window + " key --clearmodifiers alt+F4");
    ended = waitFor([&] { return !service.isPlaying(); }, std::chrono::seconds(10));
  }
  EXPECT_TRUE(ended) << "the player did not end with its window";
  EXPECT_TRUE(firstLine(screen.run("xdotool search --name 'Sample movie' 2>/dev/null")).empty());
  std::optional<VideoPlayHistory> saved = service.readPlayHistory(url);
  ASSERT_TRUE(saved);
  EXPECT_GE(saved->position, 2u);
  service.stop();
}

}  // namespace
}  // namespace nimbrel::test
