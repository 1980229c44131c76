/*
 * Checks the two term rules as pure functions, with tables of named cases and no servers or
 * journals. The first table feeds the comparison of election indexes directly; the second builds
 * whole answers and checks which verdict wins when several conditions hold. Each row runs under
 * its name in a trace, and a failed expectation does not end the loop, so one run reports every
 * failing row.
 */
#include "metadata_server/redundancy/term.h"

#include <gtest/gtest.h>

#include <string>

namespace Vardent {
namespace {

// Far larger than the offsets the rows add, at most 900, so no offset carries an index of one term
// into the next.
constexpr uint64_t kDistance = 1000000;

TEST(TermTest, AMasterIsLeftOnlyWhenItsHistoryEndsBeforeTheServersOwn) {
  constexpr uint64_t kBase = 5000;
  constexpr uint64_t kTerm = kBase + kDistance;  // a far flush from kBase
  // In the fourth row the announced index alone, 5000, would make the server's 1005000 look later;
  // the journal's first index, 1005000, lifts the maximum level with it, so the result is false.
  struct Case {
    std::string name;
    uint64_t own_election;
    uint64_t announced;
    uint64_t first;
    bool earlier;
  } const cases[] = {
      {"a fresh server follows anyone", 1, 1, 1, false},
      {"a slave behind the master of its term", kTerm + 10, kTerm + 40, kTerm, false},
      {"a slave level with the master of its term", kTerm + 40, kTerm + 40, kTerm, false},
      {"a joined slave of a new master whose term holds no change", kTerm, kBase, kTerm, false},
      {"a slave whose term nobody joined counts at its base", kBase, kBase - 3, kTerm, false},
      {"a slave of a later term meets a master of an earlier one", kTerm + 10, kBase + 200, kBase,
       true},
      {"a joined slave of an empty term meets that term's deposed predecessor", kTerm, kBase + 1,
       kBase - 100, true},
      {"a master whose journal begins past the server's history", kTerm + 10, kBase, kTerm + 10,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MastersTermIsEarlier(c.own_election, c.announced, c.first), c.earlier);
  }
}

TEST(TermTest, TheVerdictOnAMastersAnswer) {
  constexpr uint64_t kBase = 5000;
  constexpr uint64_t kTerm = kBase + kDistance;
  using V = AnswerVerdict;
  struct Case {
    std::string name;
    MastersAnswer answer;
    V verdict;
  };
  // The values reach MastersAnswer by position, in field order; the four indexes share one type,
  // so swapped arguments would still compile.
  auto fenced = [](uint64_t announced, uint64_t own, uint64_t next, uint64_t first,
                   bool diverges = false) {
    return MastersAnswer{true, announced, own, next, first, diverges, false};
  };
  auto following = [](uint64_t next, uint64_t first, bool replacing = false) {
    return MastersAnswer{false, kTerm + 50, kTerm + 10, next, first, false, replacing};
  };
  // The sixth row also meets the replace rule, with next 1005010 past first 5000 and diverges set,
  // yet expects kLeave because its own election index 1005010 exceeds the announced 5200.
  const Case cases[] = {
      {"no record of the master yet", fenced(0, kTerm, kTerm, kTerm), V::kWait},
      {"a master of an earlier term", fenced(kBase + 200, kTerm + 10, kTerm + 10, kBase),
       V::kLeave},
      {"the master's journal reaches back to the slave's next index",
       fenced(kTerm + 40, kTerm + 10, kTerm + 10, kTerm), V::kFollow},
      {"its own unjoined term, otherwise begun", fenced(kTerm, kBase, kTerm, kTerm, true),
       V::kReplaceState},
      {"behind the master's journal", fenced(kTerm + 900, kTerm + 10, kTerm + 10, kTerm + 500),
       V::kTakeState},
      {"a master of an earlier term is left before its journal is weighed",
       fenced(kBase + 200, kTerm + 10, kTerm + 10, kBase, true), V::kLeave},
      {"once followed, the term is not weighed again", following(kBase + 300, kBase), V::kFollow},
      {"once followed, a journal cut past the slave is taken", following(kTerm + 10, kTerm + 20),
       V::kTakeState},
      {"a state being taken is taken whatever the indexes", following(kTerm + 10, kTerm, true),
       V::kTakeState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WeighMastersAnswer(c.answer), c.verdict);
  }
}

}  // namespace
}  // namespace Vardent
