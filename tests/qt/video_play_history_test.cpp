// The stored form of a play-history record and the credential-free history keys.
#include <gtest/gtest.h>

#include "qt/video_play_history.h"

namespace nimbrel::test {
namespace {

TEST(VideoPlayHistoryTest, StoredFormIsOneLineJsonInFixedOrder) {
  VideoPlayHistory record;
  record.downloadUrl = "http://127.0.0.1/a.torrent@@3";
  record.parrentDownUrl = "http://127.0.0.1/a.torrent";
  record.title = "片 \"one\"";
  record.position = 754;
  record.duration = 5400;
  EXPECT_EQ(playHistoryToJson(record),
            "{\"downloadUrl\":\"http://127.0.0.1/a.torrent@@3\",\"title\":\"片 \\\"one\\\"\","
            "\"parrentDownUrl\":\"http://127.0.0.1/a.torrent\",\"position\":754,\"duration\":5400,\"isComplete\":0}");
  record.isComplete = true;
  std::optional<VideoPlayHistory> back = playHistoryFromJson(playHistoryToJson(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->downloadUrl, record.downloadUrl);
  EXPECT_EQ(back->parrentDownUrl, record.parrentDownUrl);
  EXPECT_EQ(back->title, record.title);
  EXPECT_EQ(back->position, 754u);
  EXPECT_EQ(back->duration, 5400u);
  EXPECT_TRUE(back->isComplete);
}

TEST(VideoPlayHistoryTest, ReadingToleratesMissingAndWrongMembers) {
  struct Case {
    const char* text;
    bool present;
    const char* title;
    uint64_t position;
    uint64_t duration;
    bool isComplete;
  };
  const Case cases[] = {
      {"", false, "", 0, 0, false},
      {"not json", false, "", 0, 0, false},
      {"[1,2]", false, "", 0, 0, false},
      {"\"text\"", false, "", 0, 0, false},
      {"{}", true, "", 0, 0, false},
      {"{\"title\":7,\"position\":\"754\",\"duration\":null,\"isComplete\":\"1\"}", true, "", 0, 0, false},
      {"{\"title\":\"t\",\"position\":754.9,\"duration\":1e3,\"isComplete\":2}", true, "t", 754, 1000, true},
      {"{\"position\":-5,\"duration\":0.5,\"isComplete\":true}", true, "", 0, 0, true},
      {"{\"position\":1e300,\"isComplete\":0}", true, "", UINT64_MAX, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<VideoPlayHistory> record = playHistoryFromJson(c.text);
    ASSERT_EQ(record.has_value(), c.present);
    if (!record) continue;
    EXPECT_EQ(record->title, c.title);
    EXPECT_EQ(record->position, c.position);
    EXPECT_EQ(record->duration, c.duration);
    EXPECT_EQ(record->isComplete, c.isComplete);
  }
}

TEST(VideoPlayHistoryTest, CredentialsLeaveHostLinksOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@127.0.0.1:8080/v.mp4", "http://127.0.0.1:8080/v.mp4"},
      {"HTTPS://user@host/v.mp4?a=b@c", "HTTPS://host/v.mp4?a=b@c"},
      {"ftp://u:p@w@host", "ftp://host"},
      {"http://host/path@x/v.mp4", "http://host/path@x/v.mp4"},
      {"http://host?mail=a@b", "http://host?mail=a@b"},
      {"http://u:p@host/a.torrent@@2", "http://host/a.torrent@@2"},
      {"http://u:p@host@@12", "http://host@@12"},
      {"http://host@@x", "http://x"},
      {"ed2k://|file|me@home.avi|100|ABCDEF|/", "ed2k://|file|me@home.avi|100|ABCDEF|/"},
      {"magnet:?xt=urn:btih:abc&tr=http://u:p@t/announce", "magnet:?xt=urn:btih:abc&tr=http://u:p@t/announce"},
      {"/home/user/Videos/a@b.mp4", "/home/user/Videos/a@b.mp4"},
      {"", ""},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(withoutCredentials(url), expected) << url;
}

}  // namespace
}  // namespace nimbrel::test
