/*
 * Exercises the PCIe switch model: notification of its attributes and keyed collections, iteration
 * order, refusal of null members, enumerator text and the test builder. Most tests change a
 * configuration whose watcher turns each notification into a string, then compare the shared log
 * with the exact sequence expected. Tests that prepare data first clear the log, so that only the
 * step under test is compared. The readiness test uses a reactor of its own, and the builder test
 * reads back the finished model.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/hardware/PcieSwitch.h"
#include "support/ModelBuilder.h"

namespace {

using Hardware::Gpio::PinConfig;
using Hardware::Gpio::PinStatus;
using Hardware::PcieSwitch::BridgeConfig;
using Hardware::PcieSwitch::BridgePort;
using Hardware::PcieSwitch::BridgeStatus;
using Hardware::PcieSwitch::NonTransparentDevice;
using Hardware::PcieSwitch::PcieSsoStatus;
using Hardware::PcieSwitch::PcieSwitchConfig;
using Hardware::PcieSwitch::PcieSwitchStatus;
using TestSupport::ModelBuilder;
using TestSupport::SwitchModel;

// Logs every notification of a switch configuration as "hook" or "hook:key".
class ConfigLog : public PcieSwitchConfig::NotifieeConst {
 public:
  ConfigLog(Zel::Ptr<PcieSwitchConfig const> const& c, std::vector<std::string>* log)
      : NotifieeConst(c), log_(log) {
    hasNotificationActiveIs(true);
  }
  void onUpstreamBridge() override { add("upstreamBridge"); }
  void onSupervisorSwitch() override { add("supervisorSwitch"); }
  void onInReset() override { add("inReset"); }
  void onDiagsMode() override { add("diagsMode"); }
  void onSwitchFamily() override { add("switchFamily"); }
  void onSwitchLocation() override { add("switchLocation"); }
  void onCardName() override { add("cardName"); }
  void onConfigReady() override { add("configReady"); }
  void onStatus() override { add("status"); }
  void onOvikDesc() override { add("ovikDesc"); }
  // A keyed call logs "bridge:" and the name, the keyless overload logs "bridge", and the
  // whole-collection hook logs "bridge*", so the log tells which of the three was reached.
  void onBridge(Zel::Name n) override { add("bridge:" + n.string()); }
  void onBridge() override { add("bridge"); }
  void onBridgezelImmediate() override { add("bridge*"); }
  void onPin(Hardware::Gpio::PinId id) override { add("pin:" + std::to_string(id)); }
  void onPinzelImmediate() override { add("pin*"); }
  void onNonTransparentDevice(Zel::Name n) override { add("ntd:" + n.string()); }
  void onNonTransparentDevicezelImmediate() override { add("ntd*"); }

 private:
  void add(std::string s) { log_->push_back(std::move(s)); }
  // Not owned; the vector must outlive this reactor.
  std::vector<std::string>* log_;
};

struct PcieSwitchModelTest : ::testing::Test {
  Zel::Ptr<PcieSwitchConfig> config = Zel::makePtr<PcieSwitchConfig>("plx0");
  // Declared before the watcher, which keeps a pointer to it. Members are destroyed in reverse
  // order, so the watcher goes first.
  std::vector<std::string> log;
  Zel::Ptr<ConfigLog> watcher = Zel::makePtr<ConfigLog>(config, &log);
};

using Log = std::vector<std::string>;

// Each keyed collection of the configuration: adding, replacing by another object and
// removing a member each notify once with the member's key; storing the same object again,
// or removing an absent key, notifies nothing.
struct CollectionCase {
  char const* label;
  // The five steps run in the order declared, and each relies on the state the one before it left:
  // replace needs the member in place, and removeAbsent needs it gone.
  std::function<void(PcieSwitchConfig&)> addFirst;
  std::function<void(PcieSwitchConfig&)> addSame;
  std::function<void(PcieSwitchConfig&)> replace;
  std::function<void(PcieSwitchConfig&)> remove;
  std::function<void(PcieSwitchConfig&)> removeAbsent;
  std::string expected;  // the key's log entry
};

TEST_F(PcieSwitchModelTest, MemberChangeReachesNotifieeOnceWithItsKey) {
  // The lambdas capture these pointers by reference, so addFirst and addSame store the very same
  // object, while replace makes a new one under the same key.
  auto bridge = Zel::makePtr<BridgeConfig>("slot1");
  auto pin = Zel::makePtr<PinConfig>("led", 7);
  auto ntd = Zel::makePtr<NonTransparentDevice>("dma0");
  std::vector<CollectionCase> const cases = {
      {"bridge", [&](PcieSwitchConfig& c) { c.bridgeIs(bridge); },
       [&](PcieSwitchConfig& c) { c.bridgeIs(bridge); },
       [&](PcieSwitchConfig& c) { c.bridgeIs(Zel::makePtr<BridgeConfig>("slot1")); },
       [&](PcieSwitchConfig& c) { c.bridgeDel("slot1"); },
       [&](PcieSwitchConfig& c) { c.bridgeDel("slot1"); }, "bridge:slot1"},
      {"pin", [&](PcieSwitchConfig& c) { c.pinIs(pin); },
       [&](PcieSwitchConfig& c) { c.pinIs(pin); },
       [&](PcieSwitchConfig& c) { c.pinIs(Zel::makePtr<PinConfig>("led", 7)); },
       [&](PcieSwitchConfig& c) { c.pinDel(7); }, [&](PcieSwitchConfig& c) { c.pinDel(7); },
       "pin:7"},
      {"ntd", [&](PcieSwitchConfig& c) { c.nonTransparentDeviceIs(ntd); },
       [&](PcieSwitchConfig& c) { c.nonTransparentDeviceIs(ntd); },
       [&](PcieSwitchConfig& c) {
         c.nonTransparentDeviceIs(Zel::makePtr<NonTransparentDevice>("dma0"));
       },
       [&](PcieSwitchConfig& c) { c.nonTransparentDeviceDel("dma0"); },
       [&](PcieSwitchConfig& c) { c.nonTransparentDeviceDel("dma0"); }, "ntd:dma0"},
  };
  for (CollectionCase const& k : cases) {
    SCOPED_TRACE(k.label);
    // The configuration and log are shared by all cases. Each case works on its own collection and
    // leaves it empty, so only the log needs a reset.
    log.clear();
    k.addFirst(*config);
    EXPECT_EQ(log, Log{k.expected});
    k.addSame(*config);
    EXPECT_EQ(log, Log{k.expected}) << "the same object again is no change";
    k.replace(*config);
    EXPECT_EQ(log, (Log{k.expected, k.expected})) << "another object under the key is a change";
    k.remove(*config);
    // Three entries by now: one each for the add, the replacement and the removal.
    EXPECT_EQ(log.size(), 3u);
    k.removeAbsent(*config);
    EXPECT_EQ(log.size(), 3u) << "removing an absent key changes nothing";
  }
}

TEST_F(PcieSwitchModelTest, DelAllNotifiesEveryKeyInAscendingOrder) {
  for (char const* n : {"c", "a", "b"}) config->bridgeIs(Zel::makePtr<BridgeConfig>(n));
  // Drops the entries made by the three adds, leaving only those of the deletion.
  log.clear();
  config->bridgeDelAll();
  EXPECT_EQ(log, (Log{"bridge:a", "bridge:b", "bridge:c"}));
  EXPECT_EQ(config->bridgeSize(), 0u);
}

// Each call notifies once for the collection as a whole, however many members it has: the device
// collection is empty here and still logs "ntd*".
TEST_F(PcieSwitchModelTest, WholeCollectionNotificationCallsOnlyTheImmediateHook) {
  config->bridgeIs(Zel::makePtr<BridgeConfig>("a"));
  config->pinIs(Zel::makePtr<PinConfig>("p", 1));
  log.clear();
  config->bridgeNotifyAll();
  config->pinNotifyAll();
  config->nonTransparentDeviceNotifyAll();
  EXPECT_EQ(log, (Log{"bridge*", "pin*", "ntd*"}));
}

TEST_F(PcieSwitchModelTest, CollectionsIterateInAscendingKeyOrderAndSurviveDeletion) {
  for (char const* n : {"slot3", "upstream", "slot1", "slot2"}) {
    config->bridgeIs(Zel::makePtr<BridgeConfig>(n));
  }
  std::vector<std::string> seen;
  for (auto const& [name, b] : config->bridgeIter()) {
    seen.push_back(name.string());
    // Deletes the entry the walk is standing on. The iteration must still find its way to slot2
    // and on to the end.
    if (name == Zel::Name("slot1")) config->bridgeDel("slot1");  // the walk goes on
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"slot1", "slot2", "slot3", "upstream"}));

  auto b = Zel::makePtr<BridgeConfig>("up");
  // All four ports carry the name "p" and yet are kept apart, because this collection is keyed by
  // port number. The order is numeric too: 2 comes before 16, which as text it would not.
  for (U8 p : {8, 0, 16, 2}) b->upstreamPortIs(Zel::makePtr<BridgePort>("p", p));
  std::vector<int> ports;
  for (auto const& [port, entry] : b->upstreamPortIter()) {
    EXPECT_EQ(port, entry->port());
    ports.push_back(port);
  }
  EXPECT_EQ(ports, (std::vector<int>{0, 2, 8, 16}));
  EXPECT_EQ((*b->upstreamPortIter().first()).first, 0);
}

// Every scalar attribute of the configuration notifies its own hook once per real change.
TEST_F(PcieSwitchModelTest, AttributeNotifiesOnlyOnAChange) {
  auto status = Zel::makePtr<PcieSwitchStatus>("plx0");
  struct Case {
    // Serves both as the trace label and as the log entry expected from the setter.
    char const* hook;
    std::function<void()> set;  // sets a value different from the initial one
  };
  std::vector<Case> const cases = {
      {"upstreamBridge", [&] { config->upstreamBridgeIs("up"); }},
      {"supervisorSwitch", [&] { config->supervisorSwitchIs(true); }},
      {"inReset", [&] { config->inResetIs(true); }},
      {"diagsMode", [&] { config->diagsModeIs(true); }},
      {"switchFamily", [&] { config->switchFamilyIs(Hardware::PcieSwitch::plx8700); }},
      {"switchLocation", [&] { config->switchLocationIs(3); }},
      {"cardName", [&] { config->cardNameIs("Fabric1"); }},
      {"configReady", [&] { config->configReadyIs(true); }},
      {"status", [&] { config->statusIs(status); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.hook);
    log.clear();
    // The first call changes the value and logs the hook; the second stores an equal value, so the
    // log must still hold one entry.
    c.set();
    c.set();
    EXPECT_EQ(log, Log{c.hook}) << "the second, equal store must not notify";
  }
  log.clear();
  // The case above left inReset true, so going back to false is a real change and notifies again.
  config->inResetIs(false);
  EXPECT_EQ(log, Log{"inReset"});
}

// The check is the same at each level of the model: switch configuration, bridge, status and
// directory. A refused store must leave the collection as it was and reach no reactor.
TEST_F(PcieSwitchModelTest, NullMemberRaisesRangeException) {
  auto bridge = Zel::makePtr<BridgeConfig>("b");
  auto status = Zel::makePtr<PcieSwitchStatus>("s");
  auto dir = Zel::makePtr<Hardware::PcieSwitch::PcieSwitchConfigDir>("d");
  EXPECT_THROW(config->bridgeIs(nullptr), Zel::RangeException);
  EXPECT_THROW(config->pinIs(nullptr), Zel::RangeException);
  EXPECT_THROW(config->nonTransparentDeviceIs(nullptr), Zel::RangeException);
  EXPECT_THROW(bridge->upstreamPortIs(nullptr), Zel::RangeException);
  EXPECT_THROW(bridge->nonTransparentHamIs(nullptr), Zel::RangeException);
  EXPECT_THROW(status->bridgeIs(nullptr), Zel::RangeException);
  EXPECT_THROW(status->pinIs(nullptr), Zel::RangeException);
  EXPECT_THROW(dir->pcieSwitchConfigIs(nullptr), Zel::RangeException);
  EXPECT_EQ(config->bridgeSize(), 0u);
  EXPECT_TRUE(log.empty()) << "a refused member notifies nothing";
}

// The keyless hook is declared one level down; a reactor can still override both it and
// the keyed hook, and the collections call the keyed one.
TEST_F(PcieSwitchModelTest, ReactorOverridingTheKeylessHookStillGetsKeyedCalls) {
  config->bridgeIs(Zel::makePtr<BridgeConfig>("a"));
  config->bridgeNotifyAll();
  // The add arrives through the keyed hook and the whole-collection call through the immediate
  // one. A plain "bridge" entry would mean that the keyless overload had been called.
  EXPECT_EQ(log, (Log{"bridge:a", "bridge*"}));
}

TEST(PcieSwitchFamilyTest, EnumeratorsAtNamespaceLevelWithTextForms) {
  EXPECT_EQ(Hardware::PcieSwitch::plx8600, 0u);
  EXPECT_EQ(Hardware::PcieSwitch::plx8700, 1u);
  EXPECT_EQ(stringValue(Hardware::PcieSwitch::plx8700), "plx8700");
  using Enum = Hardware::PcieSwitch::PcieSwitchFamilyEnum;
  // The same function name takes a text or a number. 2 is one past plx8700 and is refused, so an
  // unknown number does not turn into an enumerator.
  EXPECT_EQ(Enum::PcieSwitchFamilyInstance(Zel::String8("plx8600")), Hardware::PcieSwitch::plx8600);
  EXPECT_THROW(Enum::PcieSwitchFamilyInstance(2u), Zel::RangeException);
  EXPECT_EQ(stringValue(Inventory::ntdNone_), "ntdNone_");
  // A device created with only a name starts out with this type.
  EXPECT_EQ(Zel::makePtr<NonTransparentDevice>("d")->type(), Inventory::ntdNone_);
}

// The readiness collection is a value collection: a new module or a changed value notifies
// with the module key, an equal value does not; an absent module reads as not ready.
TEST(PcieSsoStatusTest, ModuleReadinessNotifiesPerModuleOnChange) {
  struct SsoLog : PcieSsoStatus::NotifieeConst {
    explicit SsoLog(Zel::Ptr<PcieSsoStatus const> const& s) : NotifieeConst(s) {
      hasNotificationActiveIs(true);
    }
    void onPcieModuleSsoReady(Zel::String8 m) override { seen.push_back(m); }
    // The switch-wide flag has no key, so it is logged as "*" to set it apart from module names.
    void onPcieSsoReady() override { seen.push_back("*"); }
    std::vector<std::string> seen;
  };
  auto sso = Zel::makePtr<PcieSsoStatus>("ssoStatus");
  auto log = Zel::makePtr<SsoLog>(sso);
  // Reading an absent module gives false without creating an entry; otherwise the store of false
  // that follows would be no change and would not notify.
  EXPECT_FALSE(sso->pcieModuleSsoReady("Linecard3"));
  sso->pcieModuleSsoReadyIs("Linecard3", false);  // new entry, even with the default value
  sso->pcieModuleSsoReadyIs("Linecard3", false);
  sso->pcieModuleSsoReadyIs("Fabric1", true);
  sso->pcieModuleSsoReadyIs("Linecard3", true);
  sso->pcieSsoReadyIs(true);
  // Of the four module stores, the repeated false is silent. The others are Linecard3 as a new
  // entry, Fabric1 as a new entry, and Linecard3 going from false to true.
  EXPECT_EQ(log->seen, (std::vector<std::string>{"Linecard3", "Fabric1", "Linecard3", "*"}));
  // Iteration follows the key text, so Fabric1 precedes Linecard3 although it was added later.
  EXPECT_EQ((*sso->pcieModuleSsoReadyIter().first()).first, "Fabric1");

  log->seen.clear();
  sso->pcieModuleSsoReadyDelAll();
  EXPECT_EQ(log->seen, (std::vector<std::string>{"Fabric1", "Linecard3"}));
  EXPECT_EQ(sso->pcieModuleSsoReadySize(), 0u);
  // The collection is already empty, so this removal finds no key and adds nothing to the log.
  sso->pcieModuleSsoReadyDel("Linecard3");
  EXPECT_EQ(log->seen.size(), 2u);
}

TEST(ModelBuilderTest, BuildsMatchingConfigurationAndStatus) {
  // The builder makes the configuration and the status together from one chain of calls. In the
  // port lists the first number is the port: {2, 8, 2} is port 2 with link width 8 and link speed
  // 2, and the last argument of bridge() is its enabled flag.
  SwitchModel m = ModelBuilder("plx1")
                      .family(Hardware::PcieSwitch::plx8700)
                      .supervisorSwitch()
                      .upstreamBridge("up", {{0, 4}, {8, 4}})
                      .upstreamPortOwner("upDevice", {{0, 1}, {8, 2}})
                      .bridge("slot1", {{2, 8, 2}}, false)
                      .pin(3, PinConfig::output, 1, 1)
                      .ntDevice("dma0")
                      .build();
  EXPECT_EQ(m.config->status(), m.status);
  EXPECT_EQ(m.config->upstreamBridge(), Zel::Name("up"));
  EXPECT_EQ(m.config->switchFamily(), Hardware::PcieSwitch::plx8700);
  EXPECT_TRUE(m.config->supervisorSwitch());
  // The card name was not given; it is the builder's name with "Card" appended.
  EXPECT_EQ(m.config->cardName(), "plx1Card");
  ASSERT_EQ(m.bridge("up")->upstreamPortSize(), 2u);
  EXPECT_FALSE(m.bridge("slot1")->enabled());
  EXPECT_EQ(m.port("slot1", 2)->linkWidth(), 8);
  EXPECT_EQ(m.port("slot1", 2)->linkSpeed(), 2);
  // A port carries the name of the bridge it was added under.
  EXPECT_EQ(m.port("slot1", 2)->upstreamBridge(), Zel::Name("slot1"));
  // A failed ASSERT ends the test here, before the status objects are dereferenced below.
  ASSERT_TRUE(m.bridgeStatus("up"));
  ASSERT_TRUE(m.bridgeStatus("slot1"));
  auto owner = m.bridgeStatus("up")->upstreamPortOwner();
  ASSERT_TRUE(owner);
  // The pair {8, 2} given for the owner means port 8 with cell id 2.
  EXPECT_EQ(owner->port(8)->cellId(), 2);
  // The owner was attached to the upstream bridge alone, so the slot's status has none.
  EXPECT_FALSE(m.bridgeStatus("slot1")->upstreamPortOwner());
  EXPECT_EQ(m.pin(3)->activeLow(), 1u);
  // The pin's status starts without a value, whatever numbers its configuration was given.
  EXPECT_EQ(m.pinStatus(3)->value(), Hardware::Gpio::valueNotSet);
  // The chain names only the device, so the window is a default.
  EXPECT_EQ(m.ntDevice("dma0")->window(), 2);
  EXPECT_EQ(TestSupport::configDirOf({m})->pcieSwitchConfig("plx1"), m.config);
}

}  // namespace
