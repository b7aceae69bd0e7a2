// The scenario reader: a scenario file (JSON) read and checked into a Scenario, every
// fault refused before anything starts with the file, the member's path and the fault.
//
// Scenario format (every member but "switches" and the per-switch "name", "family",
// "upstreamBridge" and "bridges" is optional; an unknown member is an error):
//   {
//     "description": "...",             what the scenario shows, one line
//     "cells": [1, 2],                  cell ids of the chassis' supervisors
//     "cell": 1,                        the cell of this supervisor (one of "cells")
//     "redundancy": {"protocol": "sso", "mode": "active"},
//                                       protocol: unknownProtocol simplex rpr sso;
//                                       mode: unknownMode disabled initializing standby
//                                       switchover active
//     "smbusTransactionTime": 0.001,    seconds one register access holds a segment
//     "runFor": 60,                     simulated seconds its test run lasts
//     "etc": {"brunellOxbarrow": "", "brunellMemSize": "0x40000000\n"},
//                                       files of the chassis' own /etc, name: content
//     "switches": [{
//       "name": "supe0",                unique
//       "family": "plx8700",            plx8600 or plx8700
//       "supervisorSwitch": true,       on this supervisor's card (the per-cell agent
//                                       drives it); false: system-wide (the system agent)
//       "cardName": "Supervisor1", "switchLocation": 0,
//       "inReset": false, "diagsMode": false, "configReady": true,
//       "smbusSegment": "smbus0",       switches that name one segment share it
//       "upstreamBridge": "up",         a bridge of this switch
//       "bridges": [{
//         "name": "up", "enabled": true, "hotplugCapable": false, "slotName": "",
//         "isNtPort": false, "isNtPortWhenEndpoint": false,
//         "pciAddress": "0000:02:00.0",  assigned when absent
//         "ports": [{"port": 0, "linkWidth": 4, "linkSpeed": 0, "serDesDriveLevel": 0,
//                    "txDeEmphasis": 0, "rxEqualization": 0,
//                    "cell": 1}]        the supervisor on this port (upstream bridge of a
//                                       switch shared by both supervisors: two ports)
//       }],
//       "pins": [{"id": 3, "name": "ledAmber", "direction": "output", "value": 1,
//                 "activeLow": false, "setToInputIfInactive": false,
//                 "setToInputIfActive": false}],
//       "ntDevices": [{"name": "dma0", "window": 2, "bar": 2, "type": "ntdDma"}],
//       "chip": {"trainingTime": 0.1, "absent": false,
//                "ports": [{"port": 2, "cardPresent": false, "linkWidth": 4}],
//                "registers": {"0x1dc": "0x00000000"}}
//     }],
//     "events": [{"at": 20, "action": "cardRemoved", "switch": "supe0", "port": 2}],
//                                       the timeline: the actions and their parameters are
//                                       the table of sim/Timeline.cpp (README lists them)
//     "expect": [{"at": 25, "switch": "supe0", "state": "running", "inService": true,
//                 "registerAccessErrors": [0, 3], "ntConfigured": true,
//                 "gpio": {"ledAmber": 1}, "bridges": {"up": {"disabled": false,
//                 "resetBridge": 0}}, "links": {"2": false},
//                 "registers": [{"offset": "0x1dc", "mask": "0xff", "value": 0}],
//                 "logs": {"HARDWARE_PCIE_COMM_ERROR": [0, 0]}},
//                {"exitStatus": 0}]    checked at "at", or at the end without it
//   }
// Ports are 0..21 (0..15 on the 8600 family); every bridge names at least one port and a
// port belongs to one bridge. Behind every configured port a card is present unless the
// chip's "ports" say otherwise.
//
// TYPICAL USAGE
//   Sim::Scenario s = Sim::Scenario::fromFile("sim/scenarios/default.json");  // or throws
//   Sim::Chassis chassis(s);                                                // sim/Chassis.h
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/hardware/PciDevice.h"
#include "platform/hardware/PcieSwitch.h"
#include "platform/redundancy/RedundancyStatus.h"
#include "sim/SmbusSegment.h"
#include "sim/Timeline.h"

namespace Sim {

// A scenario that cannot be used: the text says where (file and line:column, or file and
// the member's path) and what.
class ScenarioError : public std::runtime_error {
 public:
  explicit ScenarioError(Zel::String8 const& what) : std::runtime_error(what) {}
};

struct ScenarioPort {
  U8 port = 0;
  U8 linkWidth = 4;
  U8 linkSpeed = 0;
  U8 serDesDriveLevel = 0;
  U8 txDeEmphasis = 0;
  U8 rxEqualization = 0;
  U16 cell = 0;  // 0: not given
};

struct ScenarioBridge {
  Zel::Name name;
  bool enabled = true;
  bool hotplugCapable = false;
  Zel::String8 slotName;
  bool isNtPort = false;
  bool isNtPortWhenEndpoint = false;
  std::optional<Hardware::PciDeviceAddr> pciAddress;
  std::vector<ScenarioPort> ports;
};

struct ScenarioPin {
  Hardware::Gpio::PinId id = 0;
  Zel::String8 name;
  Hardware::Gpio::PinConfig::Direction direction = Hardware::Gpio::PinConfig::input;
  U32 value = Hardware::Gpio::valueNotSet;
  bool activeLow = false;
  bool setToInputIfInactive = false;
  bool setToInputIfActive = false;
};

struct ScenarioNtDevice {
  Zel::Name name;
  U8 window = 0;
  U8 bar = 0;
  Inventory::NonTransparentDeviceType type = Inventory::ntdNone_;
};

struct ScenarioChipPort {
  U8 port = 0;
  std::optional<bool> cardPresent;
  std::optional<U8> linkWidth;
};

struct ScenarioChip {
  double trainingTime = 0.1;
  bool absent = false;
  std::vector<ScenarioChipPort> ports;
  std::map<U32, U32> registers;  // offset -> initial value
};

struct ScenarioSwitch {
  Zel::Name name;
  Hardware::PcieSwitch::PcieSwitchFamily family = Hardware::PcieSwitch::plx8600;
  bool supervisorSwitch = false;
  Zel::String8 cardName;
  U32 switchLocation = 0;
  bool inReset = false;
  bool diagsMode = false;
  bool configReady = true;
  Zel::Name smbusSegment = "smbus0";
  Zel::Name upstreamBridge;
  std::vector<ScenarioBridge> bridges;
  std::vector<ScenarioPin> pins;
  std::vector<ScenarioNtDevice> ntDevices;
  ScenarioChip chip;

  ScenarioBridge const* bridge(Zel::Name const& n) const;
  // The port through which this supervisor (cell) reaches the switch: the upstream
  // bridge's only port, or the one of its two that names the cell.
  U8 upstreamPortOf(U16 cell) const;
};

// An inclusive range of counts; [n, n] for exactly n.
struct CountRange {
  U64 min = 0;
  U64 max = ~U64{0};
  bool has(U64 n) const { return min <= n && n <= max; }
  Zel::String8 text() const;
};

// What a run must show: of one switch (its driver, its published status, its chip), of
// the lines and log messages of the run, and of what the agents publish, at a time, all
// through a window, or at the end of the run.
struct Expectation {
  std::optional<double> at;  // seconds from the start; the end of the run when absent
  // [from, to]: the values hold at every check from "from" to "to" (each millisecond);
  // the counts are those of the window alone.
  std::optional<std::pair<double, double>> during;
  Zel::String8 where;                 // "expect[2]", for messages
  Zel::Name switchName;               // empty: no switch checks
  std::optional<Zel::String8> state;  // the driver state as the runner follows it
  std::optional<Zel::String8> inResetStep;  // the in-reset step as the runner follows it
  std::optional<bool> inService;
  std::optional<bool> ntConfigured;
  std::optional<CountRange> registerAccessErrors;
  std::optional<CountRange> writes;  // register writes that reached the chip, either path
  std::optional<CountRange> reads;   // register reads that reached the chip, either path
  std::map<Zel::String8, U32> gpio;  // published pin value (32 bits) by pin name
  struct Bridge {
    std::optional<bool> disabled;        // BridgeStatus disableDownstreamPort
    std::optional<U32> resetBridge;      // BridgeStatus resetBridge (the resets acknowledged)
    std::optional<bool> disabledAtInit;  // BridgeStatus disabledAtInit
  };
  std::map<Zel::Name, Bridge> bridges;
  std::map<U8, bool> links;  // the chip's link up by port
  struct Register {
    U32 offset = 0;
    U32 mask = 0xffffffffu;
    U32 value = 0;
  };
  std::vector<Register> registers;  // the chip's register store, masked
  // Log messages raised, by name; with args, those whose arguments are these (an absent
  // one matches any); with a switch, those with an argument that is its name.
  struct Log {
    Zel::String8 name;
    std::vector<std::optional<Zel::String8>> args;
    CountRange count;
  };
  std::vector<Log> logs;
  // Lines of the run that contain a text, or match a regular expression (ECMAScript,
  // anywhere in the line); with a switch, only those that name it.
  struct Line {
    enum class Kind { trace, console, log };
    Kind kind = Kind::console;
    Zel::String8 pattern;
    bool regex = false;
    CountRange count{1, ~U64{0}};
  };
  std::vector<Line> lines;
  // What the agents publish.
  std::map<Zel::String8, bool> powerCycleRequested;  // the power fuse's, by card name
  std::optional<CountRange> peerPowerOns;            // requests to power the peer on
  std::map<Zel::String8, bool> stagesComplete;       // stage event completed, by stage
  std::optional<bool> ssoReady;                      // PcieSsoStatus as a whole
  std::map<Zel::String8, bool> moduleSsoReady;       // PcieSsoStatus by module
  // The result of the last call of each operation so far (on the switch, with one).
  std::map<Zel::String8, Zel::String8> callResults;

  // Whether it checks anything of the run (one that only names the exit status does not).
  bool checks() const;
};

struct Scenario {
  static constexpr U8 maxPort = 21;
  // No scenario file is read past this size; no real chassis comes near it.
  static constexpr std::size_t maxFileSize = 16u << 20;
  // An SMBus transaction holds its segment for at least a few microseconds; nothing a
  // chip does takes longer than seconds.
  static constexpr double minTransactionTime = 1e-5;
  static constexpr double maxTransactionTime = 1.0;
  static constexpr double maxTrainingTime = 10.0;
  // The longest file name of the chassis' /etc: what every Linux file system takes.
  static constexpr std::size_t maxEtcNameLength = 255;
  // No JSON value of a scenario nests deeper than this; no real chassis comes near it.
  static constexpr std::size_t maxDepth = 64;
  // No event or expectation lies further out than this (seconds).
  static constexpr double maxEventTime = 1e6;

  Zel::String8 source;       // the file name, for messages
  Zel::String8 description;  // what the scenario shows, one line
  std::vector<U16> cells{1, 2};
  U16 cell = 1;
  Redundancy::RedundancyProtocol protocol = Redundancy::RedundancyProtocol::sso;
  Redundancy::RedundancyMode mode = Redundancy::RedundancyMode::active;
  double smbusTransactionTime = SmbusSegment::defaultTransactionTime;
  std::vector<ScenarioSwitch> switches;
  // Files of the chassis' own /etc (the host root the runner gives the agents): name
  // -> content.
  std::map<Zel::String8, Zel::String8> etcFiles;
  // In time order (events of one time keep their order in the file).
  std::vector<Event> events;
  std::vector<Expectation> expectations;
  // The platform's stage names beyond those the agents take part in ("stages"): what a
  // switchoverStage event may name.
  std::vector<Zel::String8> stages;
  // The exit status the run must end with, when given.
  std::optional<int> exitStatus;
  // Seconds of simulated time a test run of the scenario lasts (the runner is told).
  std::optional<double> runFor;

  // A bridge of the switch in the scenario, or one an event so far adds.
  bool bridgeKnown(ScenarioSwitch const& sw, Zel::String8 const& bridge) const;
  // A port a bridge of the switch uses in the scenario, or one an event so far adds.
  bool portKnown(ScenarioSwitch const& sw, U32 port) const;

  // Reads and checks a scenario; raises ScenarioError on any fault.
  static Scenario fromFile(Zel::String8 const& path);
  static Scenario fromText(Zel::String8 const& text, Zel::String8 const& source);
};

// "dddd:bb:dd.f" in hexadecimal, as lspci writes it.
std::optional<Hardware::PciDeviceAddr> pciAddressOf(Zel::String8 const& text);

// "line:column" (both from 1) of the character at a 0-based byte offset of text; an
// offset at or past the end names the position just after the last character.
Zel::String8 lineColumnOf(Zel::String8 const& text, std::size_t offset);

}  // namespace Sim
