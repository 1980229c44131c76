// The rules by which a server weighs a master's term against the history
// it holds itself.
#pragma once

#include <cstdint>

namespace Vardent {

// Whether a master is of an earlier term than a history this server holds
// (`own_election`, its journal's election index): as far as the master
// shows it, by the election index it announced and the first index of its
// journal, its history ends before this server's. Terms begin a far flush
// distance apart and a deposed master numbers within half of that, so a
// master of the same or a later term never shows less than its slaves
// hold. A term nobody joined counts at its base, so it is given up.
bool MastersTermIsEarlier(uint64_t own_election, uint64_t master_announced, uint64_t master_first);

}  // namespace Vardent
