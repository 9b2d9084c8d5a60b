#include <gtest/gtest.h>

#include "engine/download/download_resource.h"
#include "tests/engine/download/test_connection.h"

namespace nimbrel {
namespace {

// Alone in its program, so that these are the process's first connections.
TEST(BasePeerConnectionSerial, CountsFromOne) {
  DownloadResource resource;
  test::TimerRecord record;
  test::TestConnection first(&resource, RESOURCE_TYPE_HTTP, test::fakeTimersFactory(&record));
  test::TestConnection second(&resource, RESOURCE_TYPE_TARN, test::fakeTimersFactory(&record));
  EXPECT_EQ(first.getSerial(), 1u);
  EXPECT_EQ(second.getSerial(), 2u);
  // Connections built through the installed factory count on.
  BasePeerConnection::setTimersFactory(test::fakeTimersFactory(&record));
  test::TestConnection third(&resource, RESOURCE_TYPE_OVEX, {});
  BasePeerConnection::setTimersFactory({});
  EXPECT_EQ(third.getSerial(), 3u);
}

}  // namespace
}  // namespace nimbrel
