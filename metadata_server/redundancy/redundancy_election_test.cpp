// The election over constructed peer lists, and the records a server takes
// or ignores.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata_server/database/database_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

using State = RedundancyTraits::StateType;
using RedundancyTraits::Disabled;
using RedundancyTraits::Initial;
using RedundancyTraits::Master;
using RedundancyTraits::Proposed;
using RedundancyTraits::Slave;

std::atomic<int64_t> test_now{1'000'000'000'000};
Clock::time_point TestClock() { return Clock::time_point(Clock::duration(test_now.load())); }
void Advance(std::chrono::nanoseconds by) { test_now += by.count(); }

constexpr auto kInitialTimeout = std::chrono::seconds(1);
constexpr auto kRoundtripTimeout = std::chrono::seconds(1);
constexpr auto kResetTimeout = std::chrono::seconds(10);

std::string Host(int n) { return "10.0.0." + std::to_string(n) + ":1"; }

// A started module with servers 1..n, own number `own`, driven by a test
// clock; it records what it sends.
class Group {
 public:
  Group(int n, int own) {
    std::string section =
        "<Redundancy><SendPeriod><Milliseconds>100</Milliseconds></SendPeriod>"
        "<InitialStateTimeout><Seconds>1</Seconds></InitialStateTimeout>"
        "<RoundtripTimeout><Seconds>1</Seconds></RoundtripTimeout>"
        "<ResetStateTimeout><Seconds>10</Seconds></ResetStateTimeout></Redundancy>"
        "<MetadataServers>";
    for (int i = 1; i <= n; ++i) section += "<Item>" + Host(i) + "</Item>";
    section += "</MetadataServers>";
    redundancy_.LoadConfiguration(*testing::ServiceSection(section));
    redundancy_.SetClock(&TestClock);
    redundancy_.SetInfoSender(
        [this](const std::string& address, const RedundancyTraits::Info& info) {
          sent_.push_back({address, info});
        });
    redundancy_.Start(Host(own));
  }
  ~Group() { redundancy_.Stop(); }

  void Hear(int n, State state, int master = 0, uint64_t transaction = 0) {
    RedundancyTraits::Info info;
    info.state = state;
    info.master = master == 0 ? "" : Host(master);
    info.election_index = transaction;
    info.time = static_cast<uint64_t>(test_now.load());
    info.host = Host(n);
    last_[n] = info;
    redundancy_.Receive(info);
  }
  // Runs the expiry check after the initial-state deadline.
  void PassDeadline() {
    Advance(kInitialTimeout);
    redundancy_.CheckTimeouts();
  }
  // Peer n falls silent: the others are heard again meanwhile.
  void Silence(int n) {
    for (int round = 0; round < 2; ++round) {
      Advance(kResetTimeout / 2 + std::chrono::milliseconds(1));
      for (const auto& [peer, info] : last_) {
        if (peer == n) continue;
        RedundancyTraits::Info again = info;
        again.time = static_cast<uint64_t>(test_now.load());
        redundancy_.Receive(again);
      }
      redundancy_.CheckTimeouts();
    }
    last_.erase(n);
  }

  Redundancy redundancy_;

  testing::ScopedServerRole redundancy_wired_{&redundancy_};
  std::vector<std::pair<std::string, RedundancyTraits::Info>> sent_;
  std::map<int, RedundancyTraits::Info> last_;
};

// One step of a scenario and the own state expected after it.
struct Step {
  enum Kind { kHear, kDeadline, kSilence } kind;
  int peer = 0;
  State state = Initial;
  int master = 0;
  uint64_t transaction = 0;
  State expected = Initial;
};

Step Hear(int peer, State state, int master, State expected, uint64_t transaction = 0) {
  return {Step::kHear, peer, state, master, transaction, expected};
}
Step Deadline(State expected) { return {Step::kDeadline, 0, Initial, 0, 0, expected}; }
Step Silence(int peer, State expected) { return {Step::kSilence, peer, Initial, 0, 0, expected}; }

TEST(RedundancyElectionTest, CheckStateTable) {
  struct Case {
    std::string name;
    int servers;
    int own;
    std::vector<Step> steps;
  } const cases[] = {
      {"two: the smaller host proposes and a slave makes it master",
       2,
       1,
       {Hear(2, Initial, 0, Initial), Deadline(Proposed), Hear(2, Slave, 1, Master),
        Silence(2, Initial)}},
      {"two: the larger host follows the proposer",
       2,
       2,
       {Hear(1, Initial, 0, Initial), Deadline(Initial), Hear(1, Proposed, 1, Slave),
        Hear(1, Master, 1, Slave), Silence(1, Initial)}},
      {"alone in its list it never proposes", 3, 1, {Deadline(Initial), Deadline(Initial)}},
      {"three waiting servers elect after two send periods",
       3,
       1,
       {Hear(2, Initial, 0, Initial), Hear(3, Initial, 0, Initial), Deadline(Proposed),
        Hear(2, Slave, 1, Master), Hear(3, Slave, 1, Master), Silence(2, Master),
        Silence(3, Initial)}},
      {"a lagging server never proposes",
       3,
       1,
       {Hear(2, Initial, 0, Initial, 7), Hear(3, Initial, 0, Initial), Deadline(Initial),
        Hear(2, Proposed, 2, Slave, 7)}},
      {"a Disabled peer is ignored by the proposal",
       3,
       2,
       {Hear(1, Disabled, 0, Initial), Hear(3, Initial, 0, Initial), Deadline(Proposed),
        Hear(3, Slave, 2, Master)}},
      {"a proposer whose peer count changes starts over",
       3,
       1,
       {Hear(2, Initial, 0, Initial), Deadline(Proposed), Hear(3, Initial, 0, Initial),
        Deadline(Proposed)}},
      {"another master sends a proposer back",
       3,
       1,
       {Hear(2, Initial, 0, Initial), Hear(3, Initial, 0, Initial), Deadline(Proposed),
        Hear(3, Slave, 2, Initial)}},
      {"a master conflict sends a slave back",
       3,
       3,
       {Hear(1, Proposed, 1, Initial), Deadline(Slave), Hear(2, Slave, 2, Initial)}},
      {"four servers split two and two: neither half proposes",
       4,
       1,
       {Hear(2, Initial, 0, Initial), Deadline(Initial), Deadline(Initial)}},
      {"four servers split two and two: nor does the other half",
       4,
       3,
       {Hear(4, Initial, 0, Initial), Deadline(Initial)}},
      {"four servers: master with two slaves, left when one goes",
       4,
       1,
       {Hear(2, Initial, 0, Initial), Hear(3, Initial, 0, Initial), Hear(4, Initial, 0, Initial),
        Deadline(Proposed), Hear(2, Slave, 1, Proposed), Hear(3, Slave, 1, Master),
        Hear(4, Slave, 1, Master), Silence(4, Master), Silence(3, Initial)}},
      {"five servers: three make a quorum",
       5,
       1,
       {Hear(2, Initial, 0, Initial), Deadline(Initial), Hear(3, Initial, 0, Proposed),
        Hear(2, Slave, 1, Proposed), Hear(3, Slave, 1, Master), Silence(2, Initial)}},
      {"a master is followed once a record shows its quorum, before the initial deadline",
       3,
       1,
       {Hear(2, Master, 2, Initial), Hear(3, Slave, 2, Slave), Deadline(Slave)}},
      {"a master no record shows holding its quorum waits for the initial deadline",
       3,
       3,
       {Hear(1, Master, 1, Initial), Hear(2, Initial, 0, Initial), Deadline(Slave)}},
      {"of two masters neither is followed",
       3,
       3,
       {Hear(1, Master, 1, Initial), Hear(2, Master, 2, Initial), Deadline(Initial)}},
      {"five servers: a master with one slave of two has no quorum yet",
       5,
       5,
       {Hear(1, Master, 1, Initial), Hear(2, Slave, 1, Initial), Hear(3, Slave, 1, Slave)}},
      {"a server ahead of the master still follows it",
       3,
       3,
       {Hear(1, Master, 1, Initial, 0), Hear(2, Slave, 1, Slave, 0), Deadline(Slave)}},
      {"a proposer is followed only after the initial deadline",
       3,
       3,
       {Hear(1, Proposed, 1, Initial), Hear(2, Initial, 0, Initial), Deadline(Slave)}},
      {"five servers: a lagging one follows",
       5,
       4,
       {Hear(1, Initial, 0, Initial, 3), Hear(2, Initial, 0, Initial), Deadline(Initial),
        Hear(1, Master, 1, Slave, 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group group(c.servers, c.own);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::kHear:
          group.Hear(step.peer, step.state, step.master, step.transaction);
          break;
        case Step::kDeadline:
          group.PassDeadline();
          break;
        case Step::kSilence:
          group.Silence(step.peer);
          break;
      }
      ASSERT_EQ(StateName(group.redundancy_.GetState()), std::string(StateName(step.expected)));
    }
  }
}

TEST(RedundancyElectionTest, MasterReplicatesToEveryPeerAndNeedsAQuorum) {
  Group group(5, 1);
  EXPECT_EQ(group.redundancy_.GetRequiredSlaves(), 2u);
  group.Hear(2, Initial);
  group.Hear(3, Disabled);
  group.Hear(4, Initial);
  group.PassDeadline();
  group.Hear(2, Slave, 1);
  group.Hear(4, Slave, 1);
  ASSERT_EQ(group.redundancy_.GetState(), Master);
  EXPECT_EQ(group.redundancy_.GetMaster(), Host(1));
  // Disabled peers too: the slaves set is every peer heard from.
  EXPECT_EQ(*group.redundancy_.GetSlaves(), (std::set<std::string>{Host(2), Host(3), Host(4)}));
  // A slave's journal as its record says; none for a peer that follows no one.
  group.Hear(2, Slave, 1, 42);
  EXPECT_EQ(group.redundancy_.GetSlaveIndex(Host(2)), std::optional<uint64_t>(42));
  EXPECT_EQ(group.redundancy_.GetSlaveIndex(Host(3)), std::optional<uint64_t>(0));
  EXPECT_EQ(group.redundancy_.GetSlaveIndex(Host(5)), std::optional<uint64_t>(0));
  EXPECT_TRUE(group.redundancy_.IsPeerAddress("10.0.0.5"));
  EXPECT_FALSE(group.redundancy_.IsPeerAddress("10.0.0.6"));
}

TEST(RedundancyElectionTest, AMasterWithoutAQuorumOfSlavesNumbersNothing) {
  TransactionQueue queue;
  Group group(5, 1);
  group.redundancy_.SetRoleFollower(&queue);
  auto push = [] {
    auto transaction = std::make_shared<MkDirTransaction>();
    transaction->path = "name";
    std::string message = "not completed";
    transaction->Execute([&message](const Error& result) { message = testing::MessageOf(result); });
    return message;
  };
  // Entering Master starts the queue.
  group.redundancy_.ChangeState(Master, Host(1), {Host(2)});
  EXPECT_EQ(push(), "Slaves disappeared.");
  EXPECT_EQ(queue.GetNextIndex(), 0u);
  group.redundancy_.GoInitial();
  group.redundancy_.ChangeState(Master, Host(1), {Host(2), Host(3)});
  // Past the quorum check, the test has no database to apply it to.
  EXPECT_EQ(push(), "Database is not running.");
}

// An elected master keeps the changes it is given until a slave's record
// shows it joined the term, then numbers them in order.
TEST(RedundancyElectionTest, AnElectedMasterNumbersNothingUntilASlaveJoined) {
  TransactionQueue queue;
  Group group(3, 1);
  group.redundancy_.SetRoleFollower(&queue);
  auto push = [](const std::string& name) {
    auto message = std::make_shared<std::string>("not completed");
    auto transaction = std::make_shared<MkDirTransaction>();
    transaction->path = name;
    transaction->Execute([message](const Error& result) { *message = testing::MessageOf(result); });
    return message;
  };
  group.Hear(2, Initial);
  group.Hear(3, Initial);
  group.PassDeadline();
  group.Hear(2, Slave, 1);
  ASSERT_EQ(group.redundancy_.GetState(), Master);
  EXPECT_TRUE(queue.AwaitsJoin());
  const auto first = push("first");
  const auto second = push("second");
  EXPECT_EQ(*first, "not completed");
  EXPECT_EQ(*second, "not completed");
  // Without a journal the term begins at 0: the slave's next record joins it.
  group.Hear(2, Slave, 1);
  EXPECT_FALSE(queue.AwaitsJoin());
  // Past the gate, the test has no database to apply them to.
  EXPECT_EQ(*first, "Database is not running.");
  EXPECT_EQ(*second, "Database is not running.");
  // A new term waits again; stepping down refuses what waited, unnumbered.
  group.redundancy_.GoInitial();
  group.PassDeadline();
  ASSERT_EQ(group.redundancy_.GetState(), Proposed);
  group.Hear(3, Slave, 1);
  ASSERT_EQ(group.redundancy_.GetState(), Master);
  const auto third = push("third");
  EXPECT_EQ(*third, "not completed");
  group.redundancy_.GoInitial();
  EXPECT_EQ(*third, "Slaves disappeared.");
  EXPECT_EQ(queue.GetNextIndex(), 0u);
}

TEST(RedundancyElectionTest, SendsItsRecordToEveryPeerWithTheEcho) {
  Group group(3, 2);
  // The first pass at start, in ascending address order, with no echo.
  ASSERT_EQ(group.sent_.size(), 2u);
  EXPECT_EQ(group.sent_[0].first, Host(1));
  EXPECT_EQ(group.sent_[1].first, Host(3));
  EXPECT_EQ(group.sent_[0].second.host, Host(2));
  EXPECT_EQ(group.sent_[0].second.roundtrip, 0u);
  group.Hear(1, Initial);
  const uint64_t heard = group.last_[1].time;
  Advance(std::chrono::milliseconds(5));
  group.sent_.clear();
  group.redundancy_.SendNow();
  ASSERT_EQ(group.sent_.size(), 2u);
  EXPECT_EQ(group.sent_[0].second.roundtrip, heard);
  EXPECT_EQ(group.sent_[1].second.roundtrip, 0u);
  EXPECT_EQ(group.sent_[0].second.time, static_cast<uint64_t>(test_now.load()));
  // Stop sends one Disabled record to each, then nothing more.
  group.sent_.clear();
  group.redundancy_.Stop();
  ASSERT_EQ(group.sent_.size(), 2u);
  EXPECT_EQ(group.sent_[0].second.state, Disabled);
  EXPECT_EQ(group.sent_[0].second.master, "");
  group.redundancy_.SendNow();
  EXPECT_EQ(group.sent_.size(), 2u);
}

// After a stall of either side longer than RoundtripTimeout, the record
// refused as too late still gives the echo of the next one sent: the two
// take each other's records again at once, long before the peer would be
// dropped.
TEST(RedundancyElectionTest, ARecordTooLateIsStillEchoed) {
  Group group(3, 1);
  group.Hear(2, Initial);
  group.sent_.clear();
  group.redundancy_.SendNow();
  const uint64_t sent = group.sent_.front().second.time;
  // This server stalled: the peer's record echoes a stamp now too old.
  Advance(kRoundtripTimeout + std::chrono::milliseconds(1));
  RedundancyTraits::Info late;
  late.state = Initial;
  late.host = Host(2);
  late.time = static_cast<uint64_t>(test_now.load());
  late.roundtrip = sent;
  group.redundancy_.Receive(late);
  EXPECT_NE(group.redundancy_.GetPeers().front().time, late.time);
  group.sent_.clear();
  group.redundancy_.SendNow();
  ASSERT_EQ(group.sent_.front().first, Host(2));
  EXPECT_EQ(group.sent_.front().second.roundtrip, late.time);
  // The peer's answer echoes a fresh stamp and is taken.
  Advance(std::chrono::milliseconds(5));
  RedundancyTraits::Info again = late;
  again.time = static_cast<uint64_t>(test_now.load());
  again.roundtrip = group.sent_.front().second.time;
  group.redundancy_.Receive(again);
  EXPECT_EQ(group.redundancy_.GetPeers().front().time, again.time);
}

TEST(RedundancyElectionTest, RecordsTakenOrIgnored) {
  testing::LogCapture log;
  Group group(3, 1);
  auto record = [](int n, uint64_t roundtrip) {
    RedundancyTraits::Info info;
    info.state = Initial;
    info.time = 42;
    info.roundtrip = roundtrip;
    info.host = n == 9 ? "10.0.0.9:1" : Host(n);
    return info;
  };
  const int64_t timeout = std::chrono::nanoseconds(kRoundtripTimeout).count();
  constexpr int64_t kNoEcho = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    int host;
    int64_t echo_age;    // how long before the receipt the echoed stamp was
    uint64_t roundtrip;  // taken as it is when echo_age is kNoEcho
    bool taken;
  } const cases[] = {
      {"unconfigured host", 9, kNoEcho, 0, false},
      {"roundtrip 0", 2, kNoEcho, 0, true},
      {"answering a recent record", 3, timeout - 1, 0, true},
      {"too late", 2, timeout, 0, false},
      {"an echo from the future", 2, -1, 0, false},
      {"roundtrip near 2^63", 2, kNoEcho, uint64_t{1} << 63, false},
      {"roundtrip 2^64 - 1", 2, kNoEcho, std::numeric_limits<uint64_t>::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PeerInfo> before = group.redundancy_.GetPeers();
    Advance(std::chrono::milliseconds(1));
    const int64_t now = test_now.load();
    RedundancyTraits::Info info = record(
        c.host, c.echo_age == kNoEcho ? c.roundtrip : static_cast<uint64_t>(now - c.echo_age));
    info.time = static_cast<uint64_t>(now);
    group.redundancy_.Receive(info);
    const std::vector<PeerInfo> after = group.redundancy_.GetPeers();
    EXPECT_EQ(after.front().host == info.host && after.front().time == info.time, c.taken);
    if (!c.taken) {
      EXPECT_EQ(after.size(), before.size());
    }
  }
  // A second record of .2 moves its entry to the front; the own entry
  // stays last.
  group.Hear(2, Initial);
  std::vector<PeerInfo> peers = group.redundancy_.GetPeers();
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].host, Host(2));
  EXPECT_EQ(peers[1].host, Host(3));
  EXPECT_EQ(peers[2].host, Host(1));
  group.Hear(3, Initial);
  peers = group.redundancy_.GetPeers();
  EXPECT_EQ(peers[0].host, Host(3));
  EXPECT_EQ(peers[1].host, Host(2));

  const std::string text = log.Text();
  EXPECT_NE(text.find("Peer 10.0.0.9:1 not found in MDS list."), std::string::npos);
  EXPECT_NE(text.find("Redundancy info from 10.0.0.2:1 is received too late. Deadline: " +
                      std::to_string(std::numeric_limits<int64_t>::max())),
            std::string::npos);
}

// A follower that reports the stall a test sets and nothing else.
class StalledFollower : public RoleFollower {
 public:
  void SetExchange(StateExchange*) override {}
  void Start(StateType, const std::string&) override {}
  void StopProcessing() override {}
  void OnMasterAnnounced(const std::string&, uint64_t) override {}
  void InquireTransactions(uint64_t, uint64_t, const std::string&) override {}
  void NumberHeld() override {}
  void RefuseHeldBefore(Clock::time_point) override {}
  Clock::time_point StalledSince() override {
    // Asked by the exchange under its mutex: the resends' reader of a
    // slave's journal must not wait for it.
    if (role != nullptr) busy_index = role->GetSlaveIndex(Host(2));
    return since;
  }
  void InquireAgain() override { ++asked_again; }

  Clock::time_point since;
  int asked_again = 0;
  ServerRole* role = nullptr;
  std::optional<uint64_t> busy_index = 7;
};

// A slave's record never keeps it counted for longer than ResetStateTimeout
// while it takes none of its master's replays: it leaves that master.
// Halfway there it asks its master once more.
TEST(RedundancyElectionTest, ASlaveThatTakesNoReplayForResetStateTimeoutLeavesItsMaster) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds stalled;  // negative: not stalled
    State expected;
    int asked_again;  // after two send passes
  } const cases[] = {
      {"not stalled", std::chrono::seconds(-1), Slave, 0},
      {"stalled for less than half", kResetTimeout / 2 - std::chrono::seconds(1), Slave, 0},
      {"stalled for more than half", kResetTimeout - std::chrono::seconds(1), Slave, 1},
      {"stalled for longer", kResetTimeout + std::chrono::seconds(1), Initial, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    StalledFollower follower;
    Group group(3, 2);
    group.redundancy_.SetRoleFollower(&follower);
    group.redundancy_.ChangeState(Slave, Host(1));
    follower.role = &group.redundancy_;
    follower.since = c.stalled.count() < 0 ? Clock::time_point{} : Clock::now() - c.stalled;
    group.sent_.clear();
    group.redundancy_.SendNow();
    group.redundancy_.SendNow();
    EXPECT_EQ(follower.asked_again, c.asked_again);
    EXPECT_EQ(follower.busy_index, std::nullopt);
    EXPECT_EQ(group.redundancy_.GetState(), c.expected);
    ASSERT_FALSE(group.sent_.empty());
    EXPECT_EQ(group.sent_.back().second.state, c.expected);
    EXPECT_EQ(log.Text().find("Took no replay of master 10.0.0.1:1") != std::string::npos,
              c.expected == Initial);
  }
}

}  // namespace
}  // namespace Vardent
