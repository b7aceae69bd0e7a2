/*
 * Drives the log outputs directly: doWrite only gathers text, and handleWritableCount sends it to
 * the descriptor. The manager keeps plain and socket outputs together under their names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/zel/NboAttrLog.h"

namespace {

TEST(NboAttrLogTest, SocketOutputPushesOutWhatItHolds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto out = Zel::makePtr<Zel::NboAttrLog::SocketOutSm>("peer", fds[1]);
  out->doWrite("stage ");
  out->doWrite("complete\n");
  // Zero-filled so that the bytes read end in a terminator for the string comparison.
  char buf[64] = {};
  out->handleWritableCount();
  EXPECT_TRUE(out->pending().empty());
  // Both writes arrive joined: 6 + 9 = 15 bytes.
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "stage complete\n");
  close(fds[0]);
  close(fds[1]);

  // Without a socket the output keeps its text.
  auto none = Zel::makePtr<Zel::NboAttrLog::SocketOutSm>("none", -1);
  none->doWrite("x");
  none->handleWritableCount();
  EXPECT_EQ(none->pending(), "x");
  // The attempt counts as a flush even though nothing could be sent.
  EXPECT_EQ(none->flushes(), 1u);
}

TEST(NboAttrLogTest, ManagerHoldsOutputsOfBothKindsByName) {
  auto w = Zel::makePtr<Zel::NboAttrLog::OutManagerSmWrapper>();
  EXPECT_EQ(w->name(), "OutManagerSm");
  w->outManagerSm()->outSmIs(Zel::makePtr<Zel::NboAttrLog::SocketOutSm>("b", -1));
  w->outManagerSm()->outSmIs(Zel::makePtr<Zel::NboAttrLog::OutSm>("a"));
  std::vector<std::string> sockets;
  for (auto const& [name, sm] : w->outManagerSm()->outSmIter()) {
    // The cast gives null for the plain output "a", which leaves "b".
    if (Zel::dynamicCast<Zel::NboAttrLog::SocketOutSm>(sm)) sockets.push_back(name.string());
  }
  EXPECT_EQ(sockets, std::vector<std::string>{"b"});
}

}  // namespace
