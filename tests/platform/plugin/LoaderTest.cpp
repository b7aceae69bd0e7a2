/*
 * Checks that the plugin loader runs the registered plugins of one kind in name order, hands them
 * the context set on it and returns how many it ran. The fixture fills the shared registry with
 * two plugins, and its destructor empties it again, so they don't leak into later tests.
 */
#include <gtest/gtest.h>

#include "platform/plugin/Loader.h"

namespace {

class Context : public Zel::PtrInterface {
 public:
  std::vector<std::string> ran;
  U32 result = 0;
};

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    auto add = [](char const* name) {
      Plugin::Registry::instance().pluginIs("PlxPlugin", name, [name](Plugin::Impl::LoaderImpl& l) {
        auto* c = dynamic_cast<Context*>(l.context());
        // On failure this returns from the lambda alone, which keeps the lines below from using a
        // null context.
        ASSERT_NE(c, nullptr);
        c->ran.push_back(std::string(name) + "@" + l.loadingAs());
        c->result = 1;
      });
    };
    // Registered as b, then a, so the expected a, b order cannot come from registration order.
    add("b");
    add("a");
  }
  ~LoaderTest() override { Plugin::Registry::instance().pluginDelAll(); }
};

TEST_F(LoaderTest, RunsThePluginsOfAKindInNameOrderWithTheContext) {
  auto ctx = Zel::makePtr<Context>();
  Plugin::Impl::LoaderImpl& l = Plugin::Impl::LoaderImpl::defaultLoader();
  l.contextIs(ctx.ptr());
  EXPECT_EQ(l.loadPlugins(l.text(), "PlxPlugin", "", ""), 2u);
  EXPECT_EQ(ctx->ran, (std::vector<std::string>{"a@default", "b@default"}));
  EXPECT_EQ(ctx->result, 1u);

  ctx->ran.clear();
  EXPECT_EQ(l.loadPlugins(l.text(), "PlxPlugin", "", "b"), 1u);
  EXPECT_EQ(ctx->ran, std::vector<std::string>{"b@default"});
  EXPECT_EQ(l.loadPlugins(l.text(), "OtherKind", "", ""), 0u);
  // The default loader outlives this test, so the local context is taken off it.
  l.contextIs(nullptr);
}

}  // namespace
