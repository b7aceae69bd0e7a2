/*
 * Records a stop or a status request in lock-free atomics from the signal handlers and passes it
 * at once to the registered activity, if there is one. Registering an activity replays what was
 * recorded before, so the order of signal and registration does not matter.
 */
#include "runner/Signals.h"

#include <atomic>

#include "platform/zel/Activity.h"

namespace Runner {

namespace {

std::atomic<bool> stop{false};
std::atomic<bool> statusRequest{false};
std::atomic<Zel::Activity*> live{nullptr};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<Zel::Activity*>::is_always_lock_free,
              "the signal handlers use these");

extern "C" void onStop(int) {
  stop.store(true);
  if (Zel::Activity* a = live.load()) a->stopIs(true);
}

extern "C" void onStatus(int) {
  statusRequest.store(true);
  if (Zel::Activity* a = live.load()) a->wake();
}

}  // namespace

void runSignalsCatch() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  // Both handlers run with all four caught signals blocked, so neither interrupts the other.
  for (int s : stopSignals) sigaddset(&sa.sa_mask, s);
  sigaddset(&sa.sa_mask, statusSignal);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = onStop;
  for (int s : stopSignals) sigaction(s, &sa, nullptr);
  sa.sa_handler = onStatus;
  sigaction(statusSignal, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGXFSZ, &sa, nullptr);
}

void activityLiveIs(Zel::Activity* activity) {
  // Stored before the flags are read: a signal landing in between finds the pointer itself.
  live.store(activity);
  if (!activity) return;
  if (stop.load()) activity->stopIs(true);
  if (statusRequest.load()) activity->wake();
}

bool stopRequested() { return stop.load(); }

// The exchange reads and clears in one step, so no request is lost between the two.
bool statusRequestTake() { return statusRequest.exchange(false); }

}  // namespace Runner
