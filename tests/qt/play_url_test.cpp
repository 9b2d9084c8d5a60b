/*
 * Compares the local play address built for a task with the expected text, character by character.
 */
#include "qt/play_url.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel {
namespace {

TEST(PlayUrlTest, Forms) {
  struct Case {
    int port;
    int32_t taskId;
    bool isSingle;
    int32_t index;
    std::string path;
    std::string url;
  };
  // A single-file task gives index=-1 whatever index is passed, as the 5 in the first row shows.
  // Slashes in the path stay, while characters with a meaning in a query are percent-encoded. A
  // port outside 1 to 65535 gives an empty address.
  const std::vector<Case> cases = {
      {41506, 1000, true, 5, "/home/u/a.mkv", "http://127.0.0.1:41506/play?id=1000&index=-1&file=/home/u/a.mkv"},
      {41507, 1003, false, 2, "/d/set/b.mp4", "http://127.0.0.1:41507/play?id=1003&index=2&file=/d/set/b.mp4"},
      {41506, 1001, false, 0, "/d/a b&c=d?#%.mkv",
       "http://127.0.0.1:41506/play?id=1001&index=0&file=/d/a%20b%26c%3Dd%3F%23%25.mkv"},
      {41506, 1002, true, 0, "/d/\xE4\xB8\xAD.mp4", "http://127.0.0.1:41506/play?id=1002&index=-1&file=/d/%E4%B8%AD.mp4"},
      {0, 1000, true, 0, "/a.mkv", ""},  // the local server has no port yet
      {-1, 1000, true, 0, "/a.mkv", ""},
      {70000, 1000, true, 0, "/a.mkv", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildPlayUrl(c.port, c.taskId, c.isSingle, c.index, c.path), c.url) << c.path;
  }
}

}  // namespace
}  // namespace nimbrel
