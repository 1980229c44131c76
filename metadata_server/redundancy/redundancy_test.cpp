// The redundancy state queries in each state, and the changes to Initial
// and Disabled.
#include "metadata_server/redundancy/redundancy.h"

#include <gtest/gtest.h>

#include <string>

#include "metadata_server/chunk_id_generator.h"
#include "metadata_server/database/database_test_util.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {
namespace {

using State = RedundancyTraits::StateType;

// The code thrown, 0 for none.
template <class Call>
uint32_t CodeOf(Call&& call) {
  // Only an Error is turned into a code. An exception of another type passes through and fails the
  // test, so it is not taken for a plain 0.
  try {
    call();
  } catch (const Error& error) {
    return error.GetCode();
  }
  return 0;
}

// A row gives the state to set and what each query then answers. The two refusals are distinct:
// EnsureIsMain throws 0x980097 wherever the server is not main, while GetMaster throws 0x98002D in
// the states without a master and 0x980097 on Solo, which is main yet names no master.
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
    // The row is named by the state's number, so a failure inside the loop tells which state it
    // came from.
    SCOPED_TRACE(int{c.state});
    // Built anew for each row, so no state, master or slave list is left over from the row before.
    Redundancy redundancy;
    // The same master and slave are passed for every state. The rows other than Master therefore
    // show that GetSlaves stays empty although a slave was named.
    redundancy.ChangeState(c.state, "10.0.0.1:4000", {"10.0.0.2:4000"});
    EXPECT_EQ(redundancy.GetState(), c.state);
    EXPECT_EQ(redundancy.IsMain(), c.main);
    EXPECT_EQ(CodeOf([&] { redundancy.EnsureIsMain(); }), c.ensure_code);
    // Stays empty when GetMaster throws, because the assignment in the lambda is then not reached.
    // That is why each row with a nonzero master_code expects "".
    std::string master;
    EXPECT_EQ(CodeOf([&] { master = redundancy.GetMaster(); }), c.master_code);
    EXPECT_EQ(master, c.master);
    // Only a master replicates.
    EXPECT_EQ(redundancy.GetSlaves()->size(), c.state == RedundancyTraits::Master ? 1u : 0u);
  }
}

TEST(RedundancyTest, BeforeStartItAnswersAsInitial) {
  Redundancy redundancy;
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Initial);
  EXPECT_FALSE(redundancy.IsMain());
  EXPECT_EQ(CodeOf([&] { redundancy.GetMaster(); }), 0x98002Du);
  EXPECT_TRUE(redundancy.GetSlaves()->empty());
  // Constructing the object is enough for Instance() to return it: nothing was loaded or started
  // here.
  EXPECT_EQ(Redundancy::Instance(), &redundancy);
}

TEST(RedundancyTest, GoInitialAndDisable) {
  Redundancy redundancy;
  // Starts as a master with one slave, so that GoInitial has both a slave list and a master's
  // address to drop.
  redundancy.ChangeState(RedundancyTraits::Master, "10.0.0.1:4000", {"10.0.0.2:4000"});
  redundancy.GoInitial();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Initial);
  EXPECT_TRUE(redundancy.GetSlaves()->empty());
  EXPECT_EQ(redundancy.GetOwnEntry().master, "");

  redundancy.Disable();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
  // Both do nothing on a Disabled server.
  redundancy.GoInitial();
  redundancy.Disable();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
  EXPECT_EQ(redundancy.GetOwnEntry().state, RedundancyTraits::Disabled);
  // The counter counts calls, not changes of state: the first Disable changed the state, the
  // second found it Disabled already, and both count. GoInitial adds nothing.
  EXPECT_EQ(redundancy.GetDisableCalls(), 2u);
}

// Serves both as the listen address and as an entry of the server list. The own address is matched
// as text, so the two have to be the same characters.
constexpr char kOwn[] = "127.0.0.1:7001";

// Both arguments are pasted in as XML, so a caller passes a whole Seconds or Milliseconds element,
// not a bare number. The other two timeouts are fixed.
std::string RedundancySection(const std::string& send_period = "<Milliseconds>50</Milliseconds>",
                              const std::string& reset = "<Milliseconds>500</Milliseconds>") {
  return "<Redundancy><SendPeriod>" + send_period +
         "</SendPeriod><InitialStateTimeout><Seconds>1</Seconds></InitialStateTimeout>"
         "<RoundtripTimeout><Milliseconds>200</Milliseconds></RoundtripTimeout>"
         "<ResetStateTimeout>" +
         reset + "</ResetStateTimeout></Redundancy>";
}

std::string Servers(const std::vector<std::string>& items) {
  std::string text = "<MetadataServers>";
  for (const std::string& item : items) text += "<Item>" + item + "</Item>";
  return text + "<Other>10.0.0.9:1</Other></MetadataServers>";
}

// The message of the error `call` throws; "" for none.
template <class Call>
std::string MessageOfCall(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return testing::MessageOf(error);
  }
  return "";
}

// Each refused row is a complete configuration with one thing left out or set to zero, so the
// expected message names just that tag. A missing tag and a zero period are refused with different
// messages.
TEST(RedundancyTest, ConfigurationRefusals) {
  const std::string servers = Servers({kOwn});
  struct Case {
    std::string name;
    std::string section;
    std::string message;  // "" for accepted
  } const cases[] = {
      {"complete", RedundancySection() + servers, ""},
      {"no section", servers, "No such tag name: Redundancy."},
      {"no server list", RedundancySection(), "No such tag name: MetadataServers."},
      {"no send period",
       "<Redundancy><InitialStateTimeout><Seconds>1</Seconds></InitialStateTimeout>"
       "<RoundtripTimeout><Seconds>1</Seconds></RoundtripTimeout>"
       "<ResetStateTimeout><Seconds>1</Seconds></ResetStateTimeout></Redundancy>" +
           servers,
       "No such tag name: SendPeriod."},
      {"no initial state timeout",
       "<Redundancy><SendPeriod><Seconds>1</Seconds></SendPeriod>"
       "<RoundtripTimeout><Seconds>1</Seconds></RoundtripTimeout>"
       "<ResetStateTimeout><Seconds>1</Seconds></ResetStateTimeout></Redundancy>" +
           servers,
       "No such tag name: InitialStateTimeout."},
      {"no roundtrip timeout",
       "<Redundancy><SendPeriod><Seconds>1</Seconds></SendPeriod>"
       "<InitialStateTimeout><Seconds>1</Seconds></InitialStateTimeout>"
       "<ResetStateTimeout><Seconds>1</Seconds></ResetStateTimeout></Redundancy>" +
           servers,
       "No such tag name: RoundtripTimeout."},
      {"no reset state timeout",
       "<Redundancy><SendPeriod><Seconds>1</Seconds></SendPeriod>"
       "<InitialStateTimeout><Seconds>1</Seconds></InitialStateTimeout>"
       "<RoundtripTimeout><Seconds>1</Seconds></RoundtripTimeout></Redundancy>" +
           servers,
       "No such tag name: ResetStateTimeout."},
      {"zero send period", RedundancySection("<Seconds>0</Seconds>") + servers,
       "The check parameter SendPeriod ended with error."},
      {"zero reset state timeout",
       RedundancySection("<Seconds>1</Seconds>", "<Seconds>0</Seconds>") + servers,
       "The check parameter ResetStateTimeout ended with error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redundancy redundancy;
    EXPECT_EQ(
        MessageOfCall([&] { redundancy.LoadConfiguration(*testing::ServiceSection(c.section)); }),
        c.message);
  }
}

// A connection manager configured to listen on kOwn, not started.
class RedundancyStartTest : public ::testing::Test {
 protected:
  // The manager is configured before a test loads its Redundancy, because that load already
  // compares the server list with the listen address.
  RedundancyStartTest() {
    manager_.LoadConfiguration(*testing::ServiceSection(
        std::string("<ListenInterface>") + kOwn +
        "</ListenInterface><KeepConnectionTime><Seconds>1</Seconds></KeepConnectionTime>"
        "<RequestTimeout><Seconds>1</Seconds></RequestTimeout>"));
  }

  // A clock that stands still: the chunk ids start from this second, so a test can state an exact
  // id, and a reseed meets the same second again.
  static int64_t Second() { return 1000; }

  Ssl::UniversalConnectionManager manager_;
  ChunkIdGenerator generator_{&Second};
};

TEST_F(RedundancyStartTest, AloneItGoesSoloAndStopDisablesIt) {
  generator_.LoadConfiguration(
      *testing::ServiceSection("<AllocateChunksCountValue>10</AllocateChunksCountValue>"));
  uint64_t first = 0;
  uint32_t count = 0;
  generator_.Allocate(first, count);  // the counter moves off the seed

  Redundancy redundancy;
  // The own address twice: duplicates collapse.
  redundancy.LoadConfiguration(
      *testing::ServiceSection(RedundancySection() + Servers({kOwn, kOwn})));
  // Taking the own address out of the list leaves no peer, so Start makes the server main at once,
  // with nobody to agree with.
  redundancy.Start();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Solo);
  EXPECT_TRUE(redundancy.IsMain());
  EXPECT_EQ(CodeOf([&] { redundancy.GetMaster(); }), 0x980097u);
  EXPECT_EQ(redundancy.GetOwnEntry().host, kOwn);
  EXPECT_TRUE(redundancy.GetConfiguredServers().empty());
  // Reseeded at the same second: the counter did not go back.
  generator_.Allocate(first, count);
  // The first Allocate took 10 ids from 1000 << 28, which is 268435456000, so the next range
  // starts at 268435456010. Had Start set the counter back to its seed, the same ids would be
  // handed out twice.
  EXPECT_EQ(first, (uint64_t{1000} << 28) + 10);

  redundancy.Stop();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
  EXPECT_EQ(CodeOf([&] { redundancy.EnsureIsMain(); }), 0x980097u);
}

TEST_F(RedundancyStartTest, WithPeersItStaysInitial) {
  Redundancy redundancy;
  // Another text form of the own address is a peer of its own.
  redundancy.LoadConfiguration(*testing::ServiceSection(
      RedundancySection() + Servers({kOwn, "127.0.0.1:7002", "localhost:7001"})));
  redundancy.Start();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Initial);
  EXPECT_FALSE(redundancy.IsMain());
  // Of the three servers listed only kOwn is taken out. The result is a set, so the order of the
  // list does not matter.
  EXPECT_EQ(redundancy.GetConfiguredServers(),
            (std::set<std::string>{"127.0.0.1:7002", "localhost:7001"}));
  redundancy.Stop();
  EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
}

TEST_F(RedundancyStartTest, TheListMustHoldTheOwnAddress) {
  struct Case {
    std::vector<std::string> servers;
    std::string message;  // "" for accepted
  } const cases[] = {
      {{kOwn}, ""},
      {{"127.0.0.1:7002", kOwn}, ""},
      // Empty: alone, as ever.
      {{}, ""},
      {{"127.0.0.1:7002"},
       "Own address '127.0.0.1:7001' (ListenInterface) is not in MetadataServers "
       "(127.0.0.1:7002)."},
      // Another text form is another address.
      {{"localhost:7001", "127.0.0.1:7002"},
       "Own address '127.0.0.1:7001' (ListenInterface) is not in MetadataServers "
       "(127.0.0.1:7002, localhost:7001)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Redundancy redundancy;
    // Run twice on the same object below, once for the message and once for the code, so a
    // repeated load has to end the same way, accepted or refused.
    const auto load = [&] {
      redundancy.LoadConfiguration(
          *testing::ServiceSection(RedundancySection() + Servers(c.servers)));
    };
    // The refusal lists the servers sorted, not as configured: the last row gives localhost:7001
    // first, but the message names it second.
    EXPECT_EQ(MessageOfCall(load), c.message);
    EXPECT_EQ(CodeOf(load), c.message.empty() ? 0u : 0x9801FFu);
  }
}

// A wildcard listen address is not the text any peer lists: left unchecked.
TEST(RedundancyWildcardTest, AWildcardListenAddressIsNotChecked) {
  // The second text is the IPv6 wildcard "::" followed by ":7001".
  for (const std::string listen : {"0.0.0.0:7001", ":::7001"}) {
    SCOPED_TRACE(listen);
    // A host without IPv6 may resolve no such address.
    if (Network::EndPoint(listen).Empty()) continue;
    Ssl::UniversalConnectionManager manager;
    manager.LoadConfiguration(*testing::ServiceSection(
        "<ListenInterface>" + listen +
        "</ListenInterface><KeepConnectionTime><Seconds>1</Seconds></KeepConnectionTime>"
        "<RequestTimeout><Seconds>1</Seconds></RequestTimeout>"));
    Redundancy redundancy;
    redundancy.LoadConfiguration(
        *testing::ServiceSection(RedundancySection() + Servers({"127.0.0.1:7001"})));
    redundancy.Start();
    EXPECT_EQ(redundancy.GetOwnEntry().host, listen);
    EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Initial);
    redundancy.Stop();
  }
}

// The disk monitor may rate the disk too slow before the module starts.
TEST_F(RedundancyStartTest, ADisableBeforeTheStartHolds) {
  // Both ways through Start are tried: alone it would otherwise go Solo, with a peer it would stay
  // Initial. Neither may replace Disabled.
  for (const bool alone : {true, false}) {
    SCOPED_TRACE(alone ? "alone" : "with peers");
    Redundancy redundancy;
    redundancy.LoadConfiguration(*testing::ServiceSection(
        RedundancySection() + (alone ? Servers({kOwn}) : Servers({kOwn, "127.0.0.1:7002"}))));
    redundancy.Disable();
    redundancy.Start();
    EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
    EXPECT_EQ(redundancy.GetOwnEntry().state, RedundancyTraits::Disabled);
    EXPECT_FALSE(redundancy.IsMain());
    redundancy.Stop();
    EXPECT_EQ(redundancy.GetState(), RedundancyTraits::Disabled);
  }
}

}  // namespace
}  // namespace Vardent
