/*
 * Checks that the directory object is created on first request, shared by later calls and gone
 * after deletion.
 */
#include <gtest/gtest.h>

#include "platform/smbusclient/SmbusDir.h"

namespace {

TEST(SmbusDirTest, OneDirectoryPerProcessMadeOnDemand) {
  // Clears what an earlier test may have left; it must also work when there is none.
  SmbusClient::SmbusDir::singletonDel();
  EXPECT_FALSE(SmbusClient::SmbusDir::singletonExists());
  auto d = SmbusClient::SmbusDir::singletonIs();
  ASSERT_TRUE(d);
  d->sysnameIs("chassis");
  d->clientBaseNameIs("Tolvane");
  EXPECT_EQ(SmbusClient::SmbusDir::singletonExists(), d);
  EXPECT_EQ(SmbusClient::SmbusDir::singletonIs(), d);
  EXPECT_EQ(d->sysname(), "chassis");
  EXPECT_EQ(d->clientBaseName(), "Tolvane");
  SmbusClient::SmbusDir::singletonDel();
  EXPECT_FALSE(SmbusClient::SmbusDir::singletonExists());
}

}  // namespace
