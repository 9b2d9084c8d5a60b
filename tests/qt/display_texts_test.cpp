/*
 * Compares the texts for speeds, sizes and remaining times with exact expected strings, one table
 * of inputs for each formatter, and names the input that fails.
 */
#include "qt/display_texts.h"

#include <gtest/gtest.h>

namespace nimbrel {
namespace {

TEST(DisplayTexts, Speeds) {
  // The unit is chosen before rounding: 1048575 is below 1024 * 1024, so it stays in K and rounds
  // up to 1024.0.
  const struct {
    uint32_t speed;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},          {1023, "1023 B/s"},       {1024, "1.0 K/s"},
      {1536, "1.5 K/s"},     {1048575, "1024.0 K/s"},  {1048576, "1.0 M/s"},
      {1073741824, "1.0 GB/s"}, {4294967295u, "4.0 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSpeed(c.speed), c.text) << c.speed;
}

TEST(DisplayTexts, Sizes) {
  const struct {
    uint64_t size;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 K"},
      {1048576, "1.0 M"},
      {1073741823, "1024.0 M"},
      {1073741824, "1.0 GB"},
      {5368709120ull, "5.0 GB"},
      {9223372036854775808ull, "8589934592.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSize(c.size), c.text) << c.size;
}

TEST(DisplayTexts, RemainingTimes) {
  // At most two units appear and zero ones are skipped: 90061 is 1 day, 1 hour, 1 minute and 1
  // second, and the last two are dropped.
  const struct {
    int32_t seconds;
    const char* text;
  } cases[] = {
      {59, "59秒"},       {60, "1分"},         {61, "1分1秒"},      {3600, "1小时"},
      {3661, "1小时1分"}, {86400, "1天"},      {86401, "1天1秒"},   {86460, "1天1分"},
      {90061, "1天1小时"}, {0, ""},            {-5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRemainTime(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace nimbrel
