// The redundancy state queries in each state, and the changes to Initial
// and Disabled.
#include "metadata_server/redundancy/redundancy.h"

#include <gtest/gtest.h>

#include <string>

namespace Vardent {
namespace {

using State = RedundancyTraits::StateType;

// The code thrown, 0 for none.
template <class Call>
uint32_t CodeOf(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.GetCode();
  }
  return 0;
}

TEST(RedundancyTest, QueriesInEachState) {
  struct Case {
    State state;
    bool main;
    uint32_t ensure_code;
    uint32_t master_code;
    std::string master;
  } const cases[] = {
      {RedundancyTraits::Initial, false, 0x980097, 0x98002D, ""},
      {RedundancyTraits::Proposed, false, 0x980097, 0x98002D, ""},
      {RedundancyTraits::Master, true, 0, 0, "10.0.0.1:4000"},
      {RedundancyTraits::Slave, false, 0x980097, 0, "10.0.0.1:4000"},
      {RedundancyTraits::Solo, true, 0, 0x980097, ""},
      {RedundancyTraits::Disabled, false, 0x980097, 0x98002D, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.state});
    Redundancy redundancy;
    redundancy.ChangeState(c.state, "10.0.0.1:4000", {"10.0.0.2:4000"});
    EXPECT_EQ(redundancy.GetState(), c.state);
    EXPECT_EQ(redundancy.IsMain(), c.main);
    EXPECT_EQ(CodeOf([&] { redundancy.EnsureIsMain(); }), c.ensure_code);
    std::string master;
    EXPECT_EQ(CodeOf([&] { master = redundancy.GetMaster(); }), c.master_code);
    EXPECT_EQ(master, c.master);
    // Only a master replicates.
    EXPECT_EQ(redundancy.GetSlaves().size(), c.state == RedundancyTraits::Master ? 1u : 0u);
  }
}

TEST(RedundancyTest, BeforeStartItAnswersAsInitial) {
  Redundancy redundancy;
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Initial);
  EXPECT_FALSE(redundancy.IsMain());
  EXPECT_EQ(CodeOf([&] { redundancy.GetMaster(); }), 0x98002Du);
  EXPECT_TRUE(redundancy.GetSlaves().empty());
  EXPECT_EQ(Redundancy::Instance(), &redundancy);
}

TEST(RedundancyTest, GoInitialAndDisable) {
  Redundancy redundancy;
  redundancy.ChangeState(RedundancyTraits::Master, "10.0.0.1:4000", {"10.0.0.2:4000"});
  redundancy.GoInitial();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Initial);
  EXPECT_TRUE(redundancy.GetSlaves().empty());
  EXPECT_EQ(redundancy.GetOwnEntry().master, "");

  redundancy.Disable();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
  // Both do nothing on a Disabled server.
  redundancy.GoInitial();
  redundancy.Disable();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
  EXPECT_EQ(redundancy.GetOwnEntry().state, RedundancyTraits::Disabled);
  EXPECT_EQ(redundancy.GetDisableCalls(), 2u);
}

}  // namespace
}  // namespace Vardent
