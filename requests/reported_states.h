// The one-byte states that replies carry: a metadata server's redundancy state and a storage
// server's state.
#pragma once

#include <cstdint>

namespace Vardent {

namespace RedundancyTraits {

// One byte on the wire and in memory. Master and Solo are "main".
enum StateType : uint8_t {
  Initial = 0,   // no master known yet
  Proposed = 1,  // proposed itself, waits for a slave
  Master = 2,
  Slave = 3,
  Solo = 4,      // the only configured server
  Disabled = 5,  // out of the election
};

}  // namespace RedundancyTraits

// What a storage server reports of itself in its chunk-table reply; one byte.
enum NodeState : uint8_t {
  kNodeNotReported = 0,
  kNodeUsable = 1,
  kNodeNoNewData = 2,  // still listed to clients, takes no new data
  kNodeDecommissioning = 4,
};

}  // namespace Vardent
