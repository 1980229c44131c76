// The servers monitor against real datagrams and storage-server doubles on
// loopback, with the real database, client transport and thread pool.
#include "metadata_server/storage/servers_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/storage/storage_server_double_test_util.h"
#include "network/async_stream.h"
#include "network/free_port_test_util.h"
#include "network/multiplexer.h"
#include "network/socket_test_util.h"
#include "requests/server_role_test_util.h"

namespace Vardent::testing {
namespace {

using std::chrono::milliseconds;
using Fault = StorageServerDouble::Fault;

constexpr int64_t kTestMilliseconds = 5000;  // the clock at the first registration

Clock::time_point TestNow() {
  return Clock::time_point(std::chrono::milliseconds(kTestMilliseconds));
}

std::string MonitorSection(uint16_t port,
                           const std::string& period = "<Milliseconds>100</Milliseconds>") {
  return "<StorageRegistrationInterface>127.0.0.1:" + std::to_string(port) +
         "</StorageRegistrationInterface><ChunksTableUpdatePeriod>" + period +
         "</ChunksTableUpdatePeriod><RestorationsPerServerLimit>2</RestorationsPerServerLimit>"
         "<DataBalancer><Latency><Seconds>3</Seconds></Latency><Sensitivity>0.25</Sensitivity>"
         "<SimultaneousMovements>8</SimultaneousMovements></DataBalancer>";
}

TEST(ServersMonitorConfigurationTest, ReadsInOrderAndKeepsWhatEarlierStepsStored) {
  ServersMonitor monitor;
  monitor.LoadConfiguration(*ServiceSection(MonitorSection(4000)));
  EXPECT_EQ(monitor.GetLatency(), std::chrono::seconds(3));
  EXPECT_EQ(monitor.GetChunksTableUpdatePeriod(), milliseconds(100));
  EXPECT_EQ(monitor.GetBalancerSettings(), (std::pair<double, uint32_t>(0.25, 8)));
  EXPECT_EQ(Server::GetRestorationsLimit(), 2u);
  struct Case {
    const char* name;
    std::string section;
    const char* message;
    int64_t latency_seconds;  // after the failure
    std::pair<double, uint32_t> pair;
  };
  const std::string balancer_7 =
      "<DataBalancer><Latency><Seconds>7</Seconds></Latency><Sensitivity>0.5</Sensitivity>"
      "<SimultaneousMovements>9</SimultaneousMovements></DataBalancer>";
  const Case cases[] = {
      {"no DataBalancer",
       "<ChunksTableUpdatePeriod><Seconds>1</Seconds></ChunksTableUpdatePeriod>",
       "No such tag name: DataBalancer.",
       3,
       {0.25, 8}},
      {"no period", balancer_7, "No such tag name: ChunksTableUpdatePeriod.", 7, {0.25, 8}},
      {"sensitivity above 1",
       "<DataBalancer><Latency><Seconds>9</Seconds></Latency><Sensitivity>1.5</Sensitivity>"
       "<SimultaneousMovements>9</SimultaneousMovements></DataBalancer>"
       "<ChunksTableUpdatePeriod><Seconds>1</Seconds></ChunksTableUpdatePeriod>",
       "The check parameter Sensitivity ended with error.",
       9,
       {0.25, 8}},
      {"negative sensitivity",
       "<DataBalancer><Latency><Seconds>9</Seconds></Latency><Sensitivity>-0.1</Sensitivity>"
       "<SimultaneousMovements>9</SimultaneousMovements></DataBalancer>",
       "The check parameter Sensitivity ended with error.",
       9,
       {0.25, 8}},
      {"no limit",
       balancer_7 + "<ChunksTableUpdatePeriod><Seconds>1</Seconds></ChunksTableUpdatePeriod>",
       "No such tag name: RestorationsPerServerLimit.",
       7,
       {0.5, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      monitor.UpdateConfiguration(*ServiceSection(c.section));
      ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
      EXPECT_EQ(MessageOf(error), c.message);
    }
    EXPECT_EQ(monitor.GetLatency(), std::chrono::seconds(c.latency_seconds));
    EXPECT_EQ(monitor.GetBalancerSettings(), c.pair);
  }
  try {
    monitor.LoadConfiguration(*ServiceSection(MonitorSection(4000).substr(
        MonitorSection(4000).find("</StorageRegistrationInterface>") + 31)));
    ADD_FAILURE() << "accepted";
  } catch (const Error& error) {
    EXPECT_EQ(MessageOf(error), "No such tag name: StorageRegistrationInterface.");
  }
}

// A snapshot of one record, taken under the database mutex.
struct Record {
  uint64_t id;
  std::string address;
  uint64_t session;
  uint8_t state;
  uint64_t chunks;
};

class ServersMonitorTest : public ::testing::Test {
 protected:
  ServersMonitorTest() {
    EXPECT_TRUE(Network::testing::kSigpipeBlocked);
    ServersMonitor::ResetIds();
    Network::AsyncStream::SetDefaultTimeout(kWaitBound);
    pool_.LoadConfiguration(*ServiceSection("<ThreadCount>4</ThreadCount>"));
    pool_.Start();
    std::string text =
        "<MetadataServer><NetworkOptions><ThreadCount>1</ThreadCount><InterruptTimeout>"
        "<Milliseconds>20</Milliseconds></InterruptTimeout></NetworkOptions></MetadataServer>";
    text.append(2, '\0');
    multiplexer_.LoadConfiguration(
        *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
    multiplexer_.Start();
    client_.RegisterInstance();
    monitor_->SetClock(&TestNow);
    port_ = Network::testing::UnusedLoopbackPort();
  }
  ~ServersMonitorTest() override {
    monitor_->Stop();
    client_.Stop();
    multiplexer_.Stop();
    pool_.Stop();
  }

  // `extra`: more keys of the section.
  void StartMonitor(const std::string& period = "<Milliseconds>100</Milliseconds>",
                    const std::string& extra = "") {
    monitor_->LoadConfiguration(*ServiceSection(MonitorSection(port_, period) + extra));
    monitor_->Start();
  }

  // A double at 127.0.0.<host> announcing itself every `period` (0: only
  // when told).
  std::unique_ptr<StorageServerDouble> MakeDouble(int host, milliseconds period = milliseconds(0)) {
    auto made = std::make_unique<StorageServerDouble>(
        "127.0.0." + std::to_string(host), Network::testing::UnusedLoopbackPort(), port_, period);
    EXPECT_TRUE(made->Bound());
    return made;
  }

  std::vector<Record> Records() {
    Database::Lock lock = database_->GetLock();
    std::vector<Record> records;
    for (auto const& [id, server] : monitor_->GetServers()) {
      records.push_back({id, server->GetAddress(), server->GetSession(), server->GetState(),
                         server->GetChunksCount()});
    }
    std::sort(records.begin(), records.end(),
              [](Record const& a, Record const& b) { return a.id < b.id; });
    return records;
  }
  // Waits until the records satisfy `done`; their last state.
  template <class Predicate>
  std::vector<Record> WaitRecords(Predicate done) {
    std::vector<Record> records;
    WaitFor([&] {
      records = Records();
      return done(records);
    });
    return records;
  }
  // The holder's address of chunk `index` of `fragment`, "" for none.
  std::string Holder(uint64_t fragment, uint8_t index) {
    Database::Lock lock = database_->GetLock();
    FragmentChunks* entry = database_->FindFragment(fragment);
    Server const* server = entry == nullptr ? nullptr : entry->GetServer(index);
    return server == nullptr ? "" : server->GetAddress();
  }

  LogCapture log_;
  ThreadPool pool_;
  Network::Multiplexer multiplexer_;
  ClientConnectionManagerImpl client_;
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
  std::unique_ptr<ServersMonitor> monitor_ = std::make_unique<ServersMonitor>();
  Redundancy redundancy_;
  testing::ScopedServerRole redundancy_wired_{&redundancy_};
  uint16_t port_ = 0;
};

TEST_F(ServersMonitorTest, ANotMainServerOnlyLogsDatagrams) {
  StartMonitor();
  auto storage = MakeDouble(2);
  storage->Announce(0);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(Records().empty());
  redundancy_.ChangeState(RedundancyTraits::Solo);
  storage->Announce(0);
  EXPECT_EQ(WaitRecords([](auto const& r) { return r.size() == 1; }).size(), 1u);
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Received session id: 0x0 from " + storage->Address() + "."),
            std::string::npos)
      << text;
}

// Each case of registration, in one life of the monitor.
TEST_F(ServersMonitorTest, SessionsAndIds) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Seconds>60</Seconds>");
  auto a = MakeDouble(2);
  auto b = MakeDouble(3);
  const uint64_t first = (static_cast<uint64_t>(kTestMilliseconds) << 20) + 1;

  // The first id, polled at once with the datagram's session.
  a->Announce(0x4d);
  auto records = WaitRecords([&](auto const& r) { return r.size() == 1 && r[0].session == first; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, first);
  EXPECT_EQ(records[0].address, a->Address());
  ASSERT_TRUE(WaitFor([&] { return a->PollCount() == 1; }));
  EXPECT_EQ(a->Polls()[0].session, 0x4du);
  EXPECT_EQ(a->Polls()[0].server_id, first);

  // The same session again: ignored, no new poll.
  a->Announce(0x4d);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(a->PollCount(), 1u);

  // A restart with a new session replaces the record; that session is then
  // the one remembered.
  a->Announce(0x58);
  records = WaitRecords([&](auto const& r) { return r.size() == 1 && r[0].id == first + 1; });
  ASSERT_EQ(records.size(), 1u);
  {
    Database::Lock lock = database_->GetLock();
    EXPECT_EQ(monitor_->GetRememberedSession(a->Address()), 0x58u);
  }
  a->Announce(0x58);
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Records()[0].id, first + 1);

  // Its own id: nothing changes.
  a->Announce(first + 1);
  std::this_thread::sleep_for(milliseconds(100));
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, first + 1);

  // Another server announcing that id takes it away from the first.
  b->Announce(first + 1);
  records = WaitRecords([&](auto const& r) { return r.size() == 1 && r[0].id == first + 2; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, b->Address());

  // Session 0 registers anew every time.
  b->Announce(0);
  WaitRecords([&](auto const& r) { return r.size() == 1 && r[0].id == first + 3; });
  b->Announce(0);
  records = WaitRecords([&](auto const& r) { return r.size() == 1 && r[0].id == first + 4; });
  ASSERT_EQ(records.size(), 1u);

  const std::string text = log_.Text();
  const std::string A = a->Address(), B = b->Address();
  auto id = [&](uint64_t offset) {
    std::ostringstream hex;
    hex << "0x" << std::hex << std::uppercase << first + offset;
    return hex.str();
  };
  for (const std::string& line : {
           "New server " + A + " registered with id: " + id(0) + ".",
           "Ignore server " + A + " old session id: 0x4D.",
           "Remove server " + A + " old session id: 0x4D.",
           "Remove server address " + A + " session " + id(0) + " beacuse replaced by session " +
               id(1) + ".",
           "Ignore server " + A + " old session id: 0x58.",
           "Remove session " + id(1) + " because address changed from " + A + " to " + B + ".",
           "New server " + B + " registered with id: " + id(2) + ".",
           "Get chunks table sent to " + A + ", session: " + id(0) + ".",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST_F(ServersMonitorTest, ARemainingReplyIsFollowedByThenNextPollAtOnce) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Seconds>60</Seconds>");
  auto storage = MakeDouble(2);
  storage->SetPage(2);
  storage->AddChunks({0x10, 0x20, 0x30, 0x40, 0x50});
  storage->SetReport(1, 4200, 0, 0);
  storage->Announce(0);
  auto records = WaitRecords([](auto const& r) { return r.size() == 1 && r[0].chunks == 5; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, 1);
  std::this_thread::sleep_for(milliseconds(200));
  const auto polls = storage->Polls();
  ASSERT_EQ(polls.size(), 3u);  // 2 + 2 + 1, then the long period
  EXPECT_LT(polls[2].when - polls[0].when, std::chrono::seconds(60));  // not the period
  EXPECT_EQ(polls[1].session, records[0].id);
}

TEST_F(ServersMonitorTest, AFailedPollRemovesTheServerWhichReturnsWithANewId) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Milliseconds>50</Milliseconds>");
  {
    Database::Lock lock = database_->GetLock();
    database_->MakeFragment(7, true, 2, 1, 2, 100);
  }
  // It announces only when told: a session-0 datagram sent before its first
  // reply and read after it would register it again, and that record's
  // unpolled chunks would pass for the failed poll's removal below.
  auto storage = MakeDouble(2);
  storage->AddChunks({0x71});
  storage->Announce(0);
  ASSERT_TRUE(WaitFor([&] { return Holder(7, 1) == storage->Address(); }));
  const uint64_t first = Records().at(0).id;

  storage->SetFault(Fault::kRefusing);
  ASSERT_TRUE(WaitFor([&] { return Holder(7, 1).empty(); }));
  storage->SetFault(Fault::kNone);
  // Announcing the id it knew, as it does every period, it is registered anew.
  auto records = WaitRecords([&](auto const& r) {
    storage->Announce(storage->Id());
    return r.size() == 1 && r[0].id > first;
  });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(WaitFor([&] { return Holder(7, 1) == storage->Address(); }));
  EXPECT_NE(log_.Text().find("Get chunks table on session: 0x"), std::string::npos);
}

TEST_F(ServersMonitorTest, ALateReplyForAReplacedRecordIsIgnored) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Milliseconds>50</Milliseconds>");
  auto storage = MakeDouble(2);
  storage->AddChunks({0x10});
  storage->SetFault(Fault::kSlow, milliseconds(300));
  storage->Announce(0);
  ASSERT_TRUE(WaitFor([&] { return storage->PollCount() == 1; }));
  const uint64_t first = storage->Polls()[0].server_id;
  storage->Announce(0);  // replaces the record while its reply is on the way
  auto records = WaitRecords([&](auto const& r) { return r.size() == 1 && r[0].chunks == 1; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, first + 1);
  std::this_thread::sleep_for(milliseconds(800));
  size_t first_polls = 0;
  for (const auto& poll : storage->Polls()) first_polls += poll.server_id == first;
  EXPECT_EQ(first_polls, 1u);
}

TEST_F(ServersMonitorTest, NoPollAfterStop) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Milliseconds>30</Milliseconds>");
  auto storage = MakeDouble(2);
  storage->Announce(0);
  ASSERT_TRUE(WaitFor([&] { return storage->PollCount() >= 3; }));
  monitor_->Stop();
  std::this_thread::sleep_for(milliseconds(100));  // one poll may be on its way
  const size_t polls = storage->PollCount();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(storage->PollCount(), polls);
  EXPECT_NE(log_.Text().find("Error on receiving datagramm."), std::string::npos);
}

TEST_F(ServersMonitorTest, AReplyOfThreeMillionIdsIsApplied) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Seconds>60</Seconds>");
  auto storage = MakeDouble(2);
  constexpr uint64_t kCount = 3'000'000;
  storage->AddManyChunks(0x10, kCount);  // fragment 1 up, index 0..15 in turn
  storage->Announce(0);
  // Much work for one wait: twice the bound.
  std::vector<Record> records;
  WaitFor(
      [&] {
        records = Records();
        return records.size() == 1 && records[0].chunks != 0;
      },
      2 * kWaitBound);
  ASSERT_EQ(records.size(), 1u);
  // Consecutive ids share fragments: one chunk per fragment is kept.
  EXPECT_EQ(records[0].chunks, kCount / 16);
}

// Datagrams from many addresses while the server leaves the main role: the
// records made before are removed, and none is made after.
TEST_F(ServersMonitorTest, LeavingTheMainRoleDuringAFloodLeavesNoRecord) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Seconds>60</Seconds>");
  std::vector<std::unique_ptr<StorageServerDouble>> storages;
  for (int host = 2; host < 6; ++host) storages.push_back(MakeDouble(host));
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      for (auto& storage : storages) storage->Announce(0);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  WaitRecords([](auto const& r) { return r.size() >= 2; });
  redundancy_.ChangeState(RedundancyTraits::Initial);
  std::this_thread::sleep_for(milliseconds(100));
  flooding = false;
  flood.join();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_TRUE(Records().empty());
}

TEST_F(ServersMonitorTest, StopDuringAFloodRegistersNothingAfter) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Seconds>60</Seconds>");
  auto storage = MakeDouble(2);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      storage->Announce(0);
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  WaitRecords([](auto const& r) { return !r.empty() && r[0].id > 10; });
  monitor_->Stop();
  std::this_thread::sleep_for(milliseconds(100));
  const auto records = Records();
  std::this_thread::sleep_for(milliseconds(200));
  flooding = false;
  flood.join();
  const auto later = Records();
  ASSERT_EQ(later.size(), records.size());
  if (!later.empty()) {
    EXPECT_EQ(later[0].id, records[0].id);
  }
}

// Beyond the bound a datagram from a new address is refused, one line at
// the start of the episode and one with the count at its end; a known
// address is still replaced.
TEST_F(ServersMonitorTest, RegistrationsBeyondTheBoundAreRefusedWithALineAtEachEndOfTheEpisode) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Milliseconds>100</Milliseconds>", "<MaxStorageServers>2</MaxStorageServers>");
  auto a = MakeDouble(2);
  auto b = MakeDouble(3);
  auto c = MakeDouble(4);
  a->Announce(0x4d);
  b->Announce(0x4e);
  auto records = WaitRecords([](auto const& r) { return r.size() == 2; });
  ASSERT_EQ(records.size(), 2u);
  const uint64_t old_a = records[0].id;

  constexpr int kRefused = 5;
  for (int i = 0; i < kRefused; ++i) c->Announce(0);
  // A restart of a registered server replaces its record. Datagrams are
  // taken in turn, so c's were seen before.
  a->Announce(0x58);
  records = WaitRecords([&](auto const& r) {
    return r.size() == 2 &&
           std::none_of(r.begin(), r.end(), [&](auto const& record) { return record.id == old_a; });
  });
  ASSERT_EQ(records.size(), 2u);
  for (Record const& record : records) EXPECT_NE(record.address, c->Address());

  // b's failed poll frees a place; after a quiet time c takes it and the
  // episode ends.
  b->SetFault(Fault::kRefusing);
  ASSERT_EQ(WaitRecords([](auto const& r) { return r.size() == 1; }).size(), 1u);
  std::this_thread::sleep_for(ServersMonitor::kRefusalEpisodeQuiet);
  c->Announce(0);
  records = WaitRecords([&](auto const& r) {
    return r.size() == 2 && (r[0].address == c->Address() || r[1].address == c->Address());
  });
  ASSERT_EQ(records.size(), 2u);
  const std::string text = log_.Text();
  auto count = [&text](const std::string& line) {
    size_t found = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++found;
    }
    return found;
  };
  EXPECT_EQ(count("Refusing storage server registrations: 2 servers are registered"), 1u) << text;
  EXPECT_EQ(count("Registering storage servers again; " + std::to_string(kRefused) +
                  " registrations were refused."),
            1u)
      << text;
}

// Servers that never answer hold only half the polls in flight: a server
// known to answer is polled every period meanwhile, and a poll that ends
// lets a waiting one go.
TEST_F(ServersMonitorTest, PollsOfServersThatNeverAnswerDoNotHoldUpTheOthers) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Milliseconds>50</Milliseconds>", "<MaxChunksTablePolls>2</MaxChunksTablePolls>");
  auto good = MakeDouble(2);
  good->Announce(0);
  ASSERT_TRUE(WaitFor([&] { return good->PollCount() >= 2; }));

  std::vector<std::unique_ptr<StorageServerDouble>> silent;
  for (int host = 3; host < 6; ++host) {
    silent.push_back(MakeDouble(host));
    silent.back()->SetFault(Fault::kSilent);
    silent.back()->Announce(0);
  }
  auto silent_polls = [&] {
    size_t polls = 0;
    for (auto const& storage : silent) polls += storage ? storage->PollCount() : 0;
    return polls;
  };
  ASSERT_TRUE(WaitFor([&] { return silent_polls() == 1; }));
  const size_t before = good->PollCount();
  ASSERT_TRUE(WaitFor([&] { return good->PollCount() >= before + 5; }));
  EXPECT_EQ(silent_polls(), 1u);
  EXPECT_EQ(Records().size(), 4u);

  // The polled one goes away: its poll fails, and the next waiting one is
  // sent.
  for (auto& storage : silent) {
    if (storage->PollCount() != 0) storage.reset();
  }
  ASSERT_TRUE(WaitFor([&] { return silent_polls() == 1; }));
  EXPECT_EQ(WaitRecords([](auto const& r) { return r.size() == 3; }).size(), 3u);
}

// An address whose poll failed is not registered again on its next
// datagram: its back-off lasts a polling period.
TEST_F(ServersMonitorTest, AnAddressWhosePollFailedIsIgnoredDuringItsBackOff) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  StartMonitor("<Seconds>60</Seconds>");
  auto storage = MakeDouble(2);
  auto marker = MakeDouble(3);
  storage->SetFault(Fault::kRefusing);
  storage->Announce(0);
  ASSERT_TRUE(WaitFor([&] { return storage->PollCount() == 1 && Records().empty(); }));
  storage->Announce(0);
  // Datagrams are taken in turn: the marker's record comes after the other
  // datagram was seen.
  marker->Announce(0);
  auto const records = WaitRecords([](auto const& r) { return !r.empty(); });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].address, marker->Address());
  EXPECT_EQ(storage->PollCount(), 1u);
}

// The services the database asks for, on records made without datagrams.
TEST_F(ServersMonitorTest, ServerListChunkUpdatesAndReapplication) {
  StartMonitor("<Milliseconds>2500</Milliseconds>");
  Database::Lock lock = database_->GetLock();
  Server* usable = monitor_->AddServer("10.0.0.1:1", kNodeUsable);
  monitor_->AddServer("10.0.0.2:1", kNodeNoNewData);
  monitor_->AddServer("10.0.0.3:1", kNodeNotReported);
  monitor_->AddServer("10.0.0.4:1", kNodeDecommissioning);
  std::vector<std::string> list = {"stale"};
  EXPECT_EQ(monitor_->GetServerList(list), 2u);
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1:1", "10.0.0.2:1"}));

  database_->MakeFragment(3, true, 2, 1, 2, 100);
  monitor_->UpdateChunks({{"10.0.0.1:1", 0x30}, {"10.0.0.1:1", 0x31}, {"10.9.9.9:1", 0x31}});
  EXPECT_EQ(usable->GetChunksCount(), 1u);  // 0x31 is of a held fragment
  EXPECT_EQ(database_->FindFragment(3)->GetServer(0), usable);
  EXPECT_EQ(database_->FindFragment(3)->GetServer(1), nullptr);

  database_->RemoveChunk(0x30, usable);  // as a rebuilt index would lack it
  EXPECT_EQ(database_->FindFragment(3)->GetServer(0), nullptr);
  monitor_->ApplyAllChunks();
  EXPECT_EQ(database_->FindFragment(3)->GetServer(0), usable);

  monitor_->RemoveAllServers();
  EXPECT_EQ(monitor_->GetServerCount(), 0u);
  EXPECT_EQ(database_->FindFragment(3)->GetServer(0), nullptr);
}

}  // namespace
}  // namespace Vardent::testing
