// Switch models that the family tests share.
#pragma once

#include "support/ModelBuilder.h"

namespace TestSupport {

// A switch with one upstream bridge of one port (no NT port) and one slot on port 2.
inline SwitchModel singleUpstream(U8 port = 0, U8 lanes = 4) {
  return ModelBuilder("sw").upstreamBridge("up", {{port, lanes}}).bridge("slot", {{2, 4}}).build();
}

// A switch shared by two supervisors: this one (cell 1) on port up, the peer on port nt.
inline SwitchModel sharedSwitch(U8 up, U8 nt, U32 location = 0) {
  return ModelBuilder("sw")
      .switchLocation(location)
      .upstreamBridge("up", {{up, 4}, {nt, 4}})
      .upstreamPortOwner("upDevice", {{up, 1}, {nt, 2}})
      .bridge("slot", {{2, 4}})
      .build();
}

}  // namespace TestSupport
