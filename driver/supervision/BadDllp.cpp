// The bad DLLP counters, read after a failed link-up check.
#include "TolvaneAgent.h"
#include "driver/SwitchDriver.h"

namespace TolvaneAgent {

void SwitchDriver::handleBadDLLPCountOvik() { completion(badDLLPCountOvik(), __func__); }

}  // namespace TolvaneAgent
