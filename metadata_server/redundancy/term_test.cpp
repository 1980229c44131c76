#include "metadata_server/redundancy/term.h"

#include <gtest/gtest.h>

#include <string>

namespace Vardent {
namespace {

constexpr uint64_t kDistance = 1000000;

TEST(TermTest, AMasterIsLeftOnlyWhenItsHistoryEndsBeforeTheServersOwn) {
  constexpr uint64_t kBase = 5000;
  constexpr uint64_t kTerm = kBase + kDistance;  // a far flush from kBase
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

}  // namespace
}  // namespace Vardent
