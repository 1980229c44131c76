// The rules by which a server weighs a master's term.
#include "metadata_server/redundancy/term.h"

#include <algorithm>

namespace Vardent {

bool MastersTermIsEarlier(uint64_t own_election, uint64_t master_announced, uint64_t master_first) {
  // Strictly greater, so level histories are not earlier, and an own election index of 0 never
  // makes the master's term earlier.
  return own_election > std::max(master_announced, master_first);
}

AnswerVerdict WeighMastersAnswer(const MastersAnswer& answer) {
  if (answer.fenced) {
    if (answer.announced == 0) return AnswerVerdict::kWait;
    if (MastersTermIsEarlier(answer.own_election, answer.announced, answer.first))
      return AnswerVerdict::kLeave;
    // Tested before the follow rule, whose index condition is the same: a diverging journal would
    // otherwise end in kFollow.
    if (answer.next >= answer.first && answer.diverges) return AnswerVerdict::kReplaceState;
  }
  if (answer.next >= answer.first && !answer.replacing) return AnswerVerdict::kFollow;
  return AnswerVerdict::kTakeState;
}

}  // namespace Vardent
