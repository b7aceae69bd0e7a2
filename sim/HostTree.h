// The chassis' own stand-in for the host's /sys and /etc: a temporary directory (in
// /dev/shm unless TMPDIR is set) holding what the agents open: each switch's upstream
// bridge's PCI configuration-space file, the fast-reset file of each device on an
// upstream port, and the /etc files the scenario gives. The agents reach it once it is made
// the process's host root (Zel::ScopedHostRoot); it is removed with the object. A device's
// directory and files are made the first time a host path names the device
// (Zel::hostPath), so that a run pays for those its agents open only; the /etc files are
// there from the start.
//
// TYPICAL USAGE
//   Sim::HostTree host(chassis);                   // filled from the chassis' scenario
//   Zel::ScopedHostRoot root(host.root());         // before the agents start
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/Chassis.h"

namespace Sim {

class HostTree {
 public:
  // Raises Zel::ErrnoException when the directory or an /etc file cannot be made. rootMade
  // is told the directory as soon as it exists, before anything is written into it (for a
  // watcher that removes it should this process end, or fail to, first). A device's
  // configuration-space file holds the chip's as it is now, whenever the file is made. One tree
  // at a time makes what its paths name: the last made, until it goes.
  explicit HostTree(Chassis const& chassis,
                    std::function<void(Zel::String8 const& root)> const& rootMade = {});
  ~HostTree();
  HostTree(HostTree const&) = delete;
  HostTree& operator=(HostTree const&) = delete;

  Zel::String8 const& root() const { return root_; }

  // The fast resets written since the last call, one per upstream device whose
  // "fastreset" file holds something: the file is emptied and the link of the chip port
  // below the device is reset.
  struct FastReset {
    Zel::Name switchName;
    U8 port = 0;
  };
  std::vector<FastReset> fastResetsTake(Chassis const& chassis) const;
  // Removes the directory and everything under it holding one descriptor at a time, so
  // that it goes also when the process has few left. "" when it is gone (or was never
  // there), else why not: "cannot remove DIR: Too many open files".
  static std::string removeTree(std::string const& root);
  // Where a host tree goes: a TMPDIR given is honoured, else the shared-memory file system
  // when there is one (making and removing the tree then writes nothing to disk), else the
  // system's temporary directory.
  static std::string baseDirectory();
  // "/sys/bus/pci/devices/dddd:bb:dd.f", the device's directory as the host names it.
  static Zel::String8 pciDevicePath(Hardware::PciDeviceAddr const& a);
  // Makes the fast-reset file at path (a full path) empty, made if need be, with room for
  // its next write held where the file system can (its size stays 0): that write then
  // finds its page ready, as a sysfs attribute takes a write without a page of its own.
  // False when the file cannot be opened.
  static bool fastResetFileEmptied(std::string const& path);

 private:
  // A device the agents may reach under the devices' directory: the configuration space
  // of an upstream bridge, the fast-reset file of a device on an upstream port, or both.
  struct Device {
    Zel::String8 config;  // the file's bytes; empty: no configuration-space file
    bool fastReset = false;
    bool made = false;
  };
  // Makes the directory and files of the device a host path names, once; a path of no
  // device of the tree makes nothing. A failure is left for the agent's open to find.
  void reached(Zel::String8 const& path);
  void deviceMake(std::string const& name, Device const& d);
  // Writes the file (full path), whose directory exists.
  void fileIs(std::string const& path, Zel::String8 const& content);
  // Makes the directory (full path), whose parent exists; one already there will do.
  void dirIs(std::string const& path);
  // Removes what was made, by name, and then anything else under the root; closes the
  // devices' directory.
  void removeMade();
  // Where a call on path (a full path) starts: the devices' directory and the name below
  // it for what is under it, else the path itself.
  struct At {
    int dir;
    char const* name;
  };
  At at(std::string const& path) const;
  // Makes or empties a fast-reset file, path taken from dir (openat's way).
  static bool fastResetFileEmptied(int dir, char const* path);
  static Zel::String8 fastResetPath(Hardware::PciDeviceAddr const& a);
  // The directory of a device's fast-reset file, the device's directory given.
  static Zel::String8 fastResetDir(Zel::String8 const& device);

  Zel::String8 root_;
  // The devices' directory ("ROOT/sys/bus/pci/devices/"), held open while the tree exists.
  std::string devices_;
  int devicesFd_ = -1;
  // By the device's name ("dddd:bb:dd.f").
  std::unordered_map<std::string, Device> reachable_;
  // Who was told of reached paths before this tree; told again once it goes.
  std::function<void(Zel::String8 const&)> reachedBefore_;
  // Every file and directory (true) made, in the order made.
  std::vector<std::pair<std::string, bool>> made_;
};

}  // namespace Sim
