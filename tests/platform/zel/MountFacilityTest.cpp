/*
 * Registers an entity in the mount directory and looks it up by name and type; a wrong type or an
 * unknown name gives null.
 */
#include <gtest/gtest.h>

#include "platform/zel/MountFacility.h"
#include "platform/zel/NboAttrLog.h"

namespace {

TEST(MountFacilityTest, EntityRefFindsByNameAndChecksTheType) {
  Zel::Ptr<Zel::Dir> const& dir = Zel::MountFacility::dir();
  EXPECT_EQ(dir, Zel::MountFacility::dir());
  auto w = Zel::makePtr<Zel::NboAttrLog::OutManagerSmWrapper>();
  dir->entityIs(w);
  EXPECT_EQ(dir->entityRef<Zel::NboAttrLog::OutManagerSmWrapper>("OutManagerSm"), w);
  EXPECT_FALSE(dir->entityRef<Zel::NboAttrLog::OutSm>("OutManagerSm"));
  EXPECT_FALSE(dir->entityRef<Zel::NboAttrLog::OutManagerSmWrapper>("absent"));
  // The directory is shared across calls, so the entry is removed again.
  dir->entityDel("OutManagerSm");
  EXPECT_FALSE(dir->entity("OutManagerSm"));
}

}  // namespace
