// The per-bridge reactors: bridge disable and reset requests, and their replay on
// entering running.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

    namespace TolvaneAgent {

  void SwitchDriver::maybeResetBridges() {}

}  // namespace TolvaneAgent
