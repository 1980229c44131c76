// The transaction queue over a real database and journal: numbering on a
// master, strict order and catch-up on a slave, refusals and drops.
#include "metadata_server/transaction_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file_test_util.h"
#include "common/thread_pool.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transactions_journal/journal_test_util.h"

namespace Vardent {
namespace {

using testing::HasRecord;
using testing::JournalModules;
using testing::ServiceSection;
using testing::TempDir;
using testing::TestTransaction;
using testing::TextHas;

constexpr char kMaster[] = "127.0.0.1:7001";
constexpr char kNoSnapshots[] = "1000000000";

// A test transaction that can leave the database unchanged or fail.
class QueueTransaction : public TestTransaction {
 public:
  enum Outcome { kChanged, kUnchanged, kFails };
  Outcome outcome = kChanged;

 protected:
  void DoApply() override {
    if (outcome == kFails) VARDENT_THROW(0x980002, "test", 1, "DoApply", "Refused.");
    if (outcome == kUnchanged) {
      SetUnchanged();
      return;
    }
    Database& database = *Database::Instance();
    const Database::Lock lock = database.GetLock();
    testing::PutRecord(database, path, testing::MakeFile(lock_id, 0, {}, 0, 0, 0));
  }
};

// Each completion of the tests' transactions, by name.
class Completions {
 public:
  Transaction::Handler For(const std::string& name) {
    return [this, name](const Error& result) {
      std::lock_guard lock(mutex_);
      ++calls_[name];
      results_.insert_or_assign(name, result);
      changed_.notify_all();
    };
  }
  bool Wait(const std::string& name) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return results_.count(name) != 0; });
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mutex_);
    return results_.count(name) != 0;
  }
  Error Get(const std::string& name) {
    Wait(name);
    std::lock_guard lock(mutex_);
    return results_.at(name);
  }
  int Calls(const std::string& name) {
    std::lock_guard lock(mutex_);
    return calls_[name];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> calls_;
  std::map<std::string, Error> results_;
};

class TransactionQueueTest : public ::testing::Test {
 protected:
  TransactionQueueTest() {
    std::ofstream(dir_ / "journal");
    modules_.Restart();
    pool_.Start();
    queue_.LoadConfiguration(*ServiceSection(
        "<TransactionQueue><InquireTimeout><Milliseconds>20</Milliseconds></InquireTimeout>"
        "</TransactionQueue>"));
    // Every slave takes every replay.
    Transaction::SetRequestSender(
        [](const std::string&, std::shared_ptr<BasicRequest>, Transaction::Handler handler) {
          handler(Success());
        });
    queue_.SetInquirySender([this](const std::string& host, uint64_t from, uint64_t to) {
      std::lock_guard lock(inquiries_mutex_);
      inquiries_.emplace_back(host, from, to);
    });
  }
  ~TransactionQueueTest() override {
    queue_.Stop();
    pool_.Stop();
    modules_.Stop();
    Transaction::SetRequestSender(nullptr);
  }

  void BecomeMaster() {
    redundancy_.ChangeState(RedundancyTraits::Master, kMaster, {"127.0.0.1:7002"});
    queue_.Start();
  }
  void BecomeSlave() {
    redundancy_.ChangeState(RedundancyTraits::Slave, kMaster);
    queue_.Start(RedundancyTraits::Slave, kMaster);
  }

  std::shared_ptr<QueueTransaction> Make(const std::string& name,
                                         QueueTransaction::Outcome outcome =
                                             QueueTransaction::kChanged) {
    auto transaction = std::make_shared<QueueTransaction>();
    transaction->path = "/" + name;
    transaction->outcome = outcome;
    return transaction;
  }
  // A replay carrying `index`, executed as a served request would be.
  std::shared_ptr<QueueTransaction> Replay(const std::string& name, uint64_t index) {
    auto transaction = Make(name);
    transaction->SetIndex(index);
    transaction->Execute(done_.For(name));
    return transaction;
  }

  std::vector<std::tuple<std::string, uint64_t, uint64_t>> Inquiries() {
    std::lock_guard lock(inquiries_mutex_);
    return inquiries_;
  }

  TempDir dir_;
  JournalModules modules_{dir_.Path(), kNoSnapshots};
  ThreadPool pool_;
  Redundancy redundancy_;
  TransactionQueue queue_;
  Completions done_;
  std::mutex inquiries_mutex_;
  std::vector<std::tuple<std::string, uint64_t, uint64_t>> inquiries_;
};

TEST_F(TransactionQueueTest, MasterNumbersOnlyAppliedChanges) {
  BecomeMaster();
  const uint64_t n = queue_.GetNextIndex();
  EXPECT_EQ(n, modules_.Journal().GetNextIndex());
  struct Row {
    std::string name;
    QueueTransaction::Outcome outcome;
    uint64_t index;  // relative to n
    bool ok;
  };
  const std::vector<Row> rows = {{"a", QueueTransaction::kChanged, 0, true},
                                 {"b", QueueTransaction::kUnchanged, 1, true},
                                 {"c", QueueTransaction::kFails, 1, false},
                                 {"d", QueueTransaction::kChanged, 1, true}};
  for (const Row& row : rows) {
    auto transaction = Make(row.name, row.outcome);
    transaction->Execute(done_.For(row.name));
    EXPECT_EQ(transaction->GetIndex(), n + row.index) << row.name;
    EXPECT_EQ(done_.Get(row.name).GetCode() == 0, row.ok) << row.name;
    EXPECT_EQ(transaction->GetState(), RedundancyTraits::Master);
  }
  EXPECT_EQ(queue_.GetNextIndex(), n + 2);
  EXPECT_EQ(modules_.Journal().GetNextIndex(), n + 2);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/a"));
  EXPECT_TRUE(HasRecord(modules_.Db(), "/d"));
  for (const Row& row : rows) EXPECT_EQ(done_.Calls(row.name), 1) << row.name;

  // The journal holds exactly the two changes, in order.
  std::vector<uint64_t> journaled;
  modules_.Journal().Read([&](Transaction& t) { journaled.push_back(t.GetIndex()); }, {});
  EXPECT_EQ(journaled, (std::vector<uint64_t>{n, n + 1}));
}

// The redundancy module starts the queue on entering Solo and stops it on
// entering Disabled (a fatal journal error, a slow disk).
TEST_F(TransactionQueueTest, SoloStartsTheQueueAndDisableStopsIt) {
  redundancy_.ChangeState(RedundancyTraits::Solo);
  auto solo = Make("solo");
  solo->Execute(done_.For("solo"));
  EXPECT_EQ(done_.Get("solo").GetCode(), 0u);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/solo"));

  redundancy_.Disable();
  auto late = Make("late");
  late->SetState(RedundancyTraits::Solo);  // seen as Solo just before
  late->AddHandler(done_.For("late"));
  queue_.PushToMaster(late);
  EXPECT_TRUE(TextHas(done_.Get("late"), "Stopping processing transactions."));
  EXPECT_FALSE(HasRecord(modules_.Db(), "/late"));
}

TEST_F(TransactionQueueTest, RefusalsApplyNothing) {
  // Initial: the state refuses.
  auto initial = Make("initial");
  initial->Execute(done_.For("initial"));
  EXPECT_TRUE(TextHas(done_.Get("initial"), "Wrong MDS state."));

  // A master without slaves refuses before numbering.
  redundancy_.ChangeState(RedundancyTraits::Master, kMaster);
  queue_.Start();
  const uint64_t n = queue_.GetNextIndex();
  auto alone = Make("alone");
  alone->Execute(done_.For("alone"));
  EXPECT_TRUE(TextHas(done_.Get("alone"), "Slaves disappeared."));
  EXPECT_EQ(alone->GetIndex(), 0u);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/alone"));
  EXPECT_EQ(queue_.GetNextIndex(), n);

  // An indexed transaction on the master.
  redundancy_.ChangeState(RedundancyTraits::Master, kMaster, {"127.0.0.1:7002"});
  auto indexed = Make("indexed");
  indexed->SetIndex(5);
  indexed->Execute(done_.For("indexed"));
  EXPECT_EQ(done_.Get("indexed").GetCode(), 0x98004Du);

  // Seen as master, reaching a queue restarted as slave: never numbered.
  BecomeSlave();
  auto late = Make("late");
  late->SetState(RedundancyTraits::Master);
  late->AddHandler(done_.For("late"));
  queue_.PushToMaster(late);
  EXPECT_TRUE(TextHas(done_.Get("late"), "Wrong MDS state."));
  EXPECT_EQ(late->GetIndex(), 0u);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/late"));

  // Not processing.
  queue_.StopProcessing();
  redundancy_.ChangeState(RedundancyTraits::Slave, kMaster);
  auto stopped = Make("stopped");
  stopped->SetIndex(7);
  stopped->Execute(done_.For("stopped"));
  EXPECT_TRUE(TextHas(done_.Get("stopped"), "Stopping processing transactions."));
}

TEST_F(TransactionQueueTest, SlaveAppliesInIndexOrderAfterItsMasterAnswered) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  // Fenced: even the due one waits for the master's first answer.
  Replay("first", n);
  EXPECT_EQ(queue_.GetHeldCount(), 1u);
  queue_.OnTransactionsInquired("127.0.0.1:9999", SnapshotDigest{}, n);
  EXPECT_FALSE(done_.Has("first"));
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
  EXPECT_EQ(done_.Get("first").GetCode(), 0u);

  // n+2 then n+1: n+2 waits for n+1, and is answered only after.
  Replay("third", n + 2);
  EXPECT_EQ(queue_.GetHeldCount(), 1u);
  EXPECT_FALSE(done_.Has("third"));
  Replay("second", n + 1);
  EXPECT_EQ(done_.Get("second").GetCode(), 0u);
  EXPECT_EQ(done_.Get("third").GetCode(), 0u);
  EXPECT_EQ(queue_.GetNextIndex(), n + 3);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/third"));

  // An index already applied.
  Replay("old", n + 1);
  const Error old = done_.Get("old");
  EXPECT_EQ(old.GetCode(), 0x980097u);
  std::ostringstream expected;
  expected << "Received existent transaction #" << std::hex << std::uppercase << n + 1
           << ". Expected #" << n + 3 << ".";
  EXPECT_TRUE(TextHas(old, expected.str())) << expected.str();
  for (const char* name : {"first", "second", "third", "old"}) EXPECT_EQ(done_.Calls(name), 1);
}

TEST_F(TransactionQueueTest, GapIsInquiredAgainOnlyWithoutProgress) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
  Replay("far", n + 5);
  for (int i = 0; i < 500 && Inquiries().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto inquiries = Inquiries();
  ASSERT_GE(inquiries.size(), 2u);
  for (const auto& inquiry : inquiries)
    EXPECT_EQ(inquiry, std::make_tuple(std::string(kMaster), n, n + 5));

  // Filling the gap ends the inquiries and answers the held one.
  for (uint64_t i = 0; i < 5; ++i) Replay("fill" + std::to_string(i), n + i);
  EXPECT_EQ(done_.Get("far").GetCode(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t settled = Inquiries().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(Inquiries().size(), settled);
}

TEST_F(TransactionQueueTest, StateChangeDropsHeldTransactions) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  Replay("held1", n + 3);
  Replay("held2", n + 4);
  queue_.StopProcessing();
  for (const char* name : {"held1", "held2"}) {
    const Error result = done_.Get(name);
    EXPECT_EQ(result.GetCode(), 0x98004Cu);
    EXPECT_TRUE(TextHas(result, "Stopping processing transactions."));
    EXPECT_EQ(done_.Calls(name), 1);
  }
  EXPECT_EQ(queue_.GetHeldCount(), 0u);
}

TEST_F(TransactionQueueTest, HeldReplaysAreCapped) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  for (size_t i = 0; i < TransactionQueue::kMaxHeld; ++i) Replay("h" + std::to_string(i), n + 1 + i);
  Replay("over", n + 1 + TransactionQueue::kMaxHeld);
  EXPECT_TRUE(TextHas(done_.Get("over"), "Wrong MDS state."));
  EXPECT_EQ(queue_.GetHeldCount(), TransactionQueue::kMaxHeld);
}

TEST_F(TransactionQueueTest, FailedSnapshotDownloadIsUnlinkedAndRetried) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  int downloads = 0;
  std::string path;
  queue_.SetSnapshotDownloader([&](const std::string& host, const SnapshotDigest&,
                                   std::shared_ptr<File> file, Transaction::Handler done) {
    ++downloads;
    EXPECT_EQ(host, kMaster);
    const std::string junk = "not a snapshot";
    file->Write(0, ConstBuffer(junk.data(), junk.size()));
    done(Success());
  });
  SnapshotDigest unknown{};
  unknown[0] = 1;
  queue_.OnTransactionsInquired(kMaster, unknown, n + 100);
  queue_.OnTransactionsInquired(kMaster, unknown, n + 100);
  EXPECT_EQ(downloads, 2);  // the first ended before the second answer
  EXPECT_EQ(queue_.GetNextIndex(), n);
  // No temporary snapshot is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(TransactionQueueConfiguration, ZeroInquireTimeoutIsRefused) {
  TransactionQueue queue;
  try {
    queue.LoadConfiguration(*ServiceSection(
        "<TransactionQueue><InquireTimeout><Seconds>0</Seconds></InquireTimeout>"
        "</TransactionQueue>"));
    FAIL() << "accepted";
  } catch (const Error& error) {
    EXPECT_TRUE(TextHas(error, "The check parameter"));
  }
}

}  // namespace
}  // namespace Vardent
