#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fru/Ham.h"
#include "platform/zel/HostWrite.h"
#include "support/RecordingBackend.h"
#include "support/TempHostRoot.h"

namespace {

using Kind = Zel::HostWrite::Kind;

std::string contentOf(std::string const& file) {
  std::ifstream f(file);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The watch is told of each write that went out, register words and host files alike, in
// their order and with a time no earlier than the write's start; a write that did not go
// out (the device absent, the file not open) and a write with no watch set are not told.
TEST(HostWriteTest, TheWatchSeesEachWriteThatWentOut) {
  TestSupport::TempHostRoot const host;
  std::string const reset = host.path("/sys/bus/pci/devices/0000:05:00.0/fastreset");
  std::ofstream{reset};
  auto const backend = Zel::makePtr<TestSupport::RecordingBackend>();
  Zel::Ptr<Fru::HamImpl> const ham = TestSupport::recordingHamImpl(backend);

  std::vector<Zel::HostWrite> seen;
  Zel::hostWriteWatchIs([&seen](Zel::HostWrite const& w) { seen.push_back(w); });
  Zel::SleepClock::time_point const start = Zel::SleepClock::now();
  ham->write32(0x230, 1);
  Zel::HostFile file("/sys/bus/pci/devices/0000:05:00.0/fastreset");
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(file.write("1\n", 2), 2);
  file.close();
  EXPECT_EQ(file.write("1\n", 2), -1);
  Zel::HostFile missing("/sys/bus/pci/devices/0000:06:00.0/fastreset");
  EXPECT_FALSE(missing.isOpen());
  EXPECT_EQ(missing.write("1\n", 2), -1);
  ham->hardwarePresentIs(false);
  ham->write32(0x234, 2);
  ham->hardwarePresentIs(true);
  ham->write32(0x238, 3);
  Zel::hostWriteWatchIs({});
  ham->write32(0x23c, 4);
  Zel::HostFile{"/sys/bus/pci/devices/0000:05:00.0/fastreset"}.write("2\n", 2);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, Kind::registerWord);
  EXPECT_EQ(seen[1].kind, Kind::hostFile);
  EXPECT_EQ(seen[2].kind, Kind::registerWord);
  EXPECT_GE(seen[0].at, start);
  EXPECT_GE(seen[1].at, seen[0].at);
  EXPECT_GE(seen[2].at, seen[1].at);
  EXPECT_EQ(backend->writes.size(), 3u);  // the absent device's word never went out
  EXPECT_EQ(contentOf(reset), "2\n");      // each open starts at the file's beginning
}

}  // namespace
