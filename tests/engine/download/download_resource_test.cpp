/*
 * Pins down the starting values of a download source record and of its helper blobs. One test
 * reads a freshly declared record, one requires 64-bit storage for times in seconds, and one ties
 * blob lengths to blob contents. The tests share no state, so their order is free.
 */
#include "engine/download/download_resource.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace nimbrel {
namespace {

TEST(DownloadResource, NewRecordIsUsableAndUntried) {
  // Declared without an initialiser, so plain members hold these values only if the struct itself
  // sets them.
  DownloadResource resource;
  EXPECT_TRUE(resource.usable);
  EXPECT_EQ(resource.state, 0);
  EXPECT_EQ(resource.activeConnections, 0);
  EXPECT_EQ(resource.attempts, 0);
  EXPECT_EQ(resource.failures, 0);
  EXPECT_EQ(resource.disabledAt, 0);
  EXPECT_EQ(resource.lastFailureTime, 0);
  EXPECT_EQ(resource.lastAttemptTime, 0);
  EXPECT_EQ(resource.lastQueryTime, 0);
  EXPECT_EQ(resource.refusedAt, 0u);
  EXPECT_EQ(resource.noInterestAt, 0u);
  EXPECT_EQ(resource.port, 0);
  EXPECT_EQ(resource.ipv4, 0u);
  for (uint8_t byte : resource.ipv6) EXPECT_EQ(byte, 0);
  EXPECT_FALSE(resource.isIPv6 || resource.fromService || resource.delivered || resource.incoming ||
               resource.rejected);
  EXPECT_EQ(resource.serviceBlobs, nullptr);
  EXPECT_FALSE(resource.hasFileId);
  EXPECT_TRUE(resource.host.empty() && resource.url.empty() && resource.headers.empty());
  EXPECT_EQ(resource.mirrorInterval, 0);
  EXPECT_EQ(resource.peerValue, 0u);
  EXPECT_EQ(resource.id, 0u);
}

TEST(DownloadResource, SecondTimesHoldDatesPast2038) {
  static_assert(sizeof(DownloadResource::lastFailureTime) == 8 && sizeof(DownloadResource::lastAttemptTime) == 8 &&
                    sizeof(DownloadResource::lastQueryTime) == 8 && sizeof(DownloadResource::disabledAt) == 8,
                "Unix-second times are 64-bit");
  DownloadResource resource;
  resource.disabledAt = 4102444800;  // 2100-01-01
  // 2147483647 is the largest signed 32-bit value, reached in January 2038; 4102444800 is nearly
  // twice that, so a signed 32-bit field could not keep it.
  EXPECT_GT(resource.disabledAt, 2147483647);
}

TEST(DownloadResource, ServiceBlobLengthsFollowTheBlobs) {
  ServiceBlobs blobs;
  EXPECT_EQ(blobs.lengthA(), 0u);
  blobs.blobB = {1, 2, 3};
  EXPECT_EQ(blobs.lengthB(), 3u);
  EXPECT_EQ(RESOURCE_TYPE_MIRROR, 3);
  EXPECT_EQ(RESOURCE_TYPE_OVEX, 4);
}

}  // namespace
}  // namespace nimbrel
