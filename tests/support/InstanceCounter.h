// Counts live objects of a class, so a test can prove that nothing leaks.
//   struct Probe : Zel::PtrInterface, InstanceCounter<Probe> {};
//   EXPECT_EQ(InstanceCounter<Probe>::live(), 0);
#pragma once

template <typename T>
class InstanceCounter {
 public:
  InstanceCounter() { ++live_; }
  InstanceCounter(InstanceCounter const&) { ++live_; }
  ~InstanceCounter() { --live_; }
  static int live() { return live_; }

 private:
  static inline int live_ = 0;
};
