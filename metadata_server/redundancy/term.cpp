// The rules by which a server weighs a master's term.
#include "metadata_server/redundancy/term.h"

#include <algorithm>

namespace Vardent {

bool MastersTermIsEarlier(uint64_t own_election, uint64_t master_announced, uint64_t master_first) {
  return own_election > std::max(master_announced, master_first);
}

}  // namespace Vardent
