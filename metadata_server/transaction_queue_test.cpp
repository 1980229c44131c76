// The transaction queue over a real database and journal: numbering on a
// master, strict order and catch-up on a slave, refusals and drops.
#include "metadata_server/transaction_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/file_test_util.h"
#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/server_wiring.h"
#include "metadata_server/slave_catch_up.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent {
namespace {

using testing::HasRecord;
using testing::JournalModules;
using testing::kWaitBound;
using testing::ReadFile;
using testing::ServiceSection;
using testing::TempDir;
using testing::TestTransaction;
using testing::TextHas;
using testing::WaitFor;

constexpr char kMaster[] = "127.0.0.1:7001";
constexpr char kNoSnapshots[] = "1000000000";

// A test transaction that can leave the database unchanged or fail.
class QueueTransaction : public TestTransaction {
 public:
  enum Outcome { kChanged, kUnchanged, kFails, kThrowsStandard };
  Outcome outcome = kChanged;
  // Where applied indices are appended, when set.
  std::function<void(uint64_t)> on_applied;

 protected:
  void DoApply() override {
    if (outcome == kFails) VARDENT_THROW(0x980002, "test", 1, "DoApply", "Refused.");
    if (outcome == kThrowsStandard) throw std::runtime_error("broken");
    if (outcome == kUnchanged) {
      SetUnchanged();
      return;
    }
    Database& database = *Database::Instance();
    const Database::Lock lock = database.GetLock();
    testing::PutRecord(database, path, testing::MakeFile(lock_id, 0, {}, 0, 0, 0));
    if (on_applied) on_applied(GetIndex());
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
    return changed_.wait_for(lock, kWaitBound, [&] { return results_.count(name) != 0; });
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
    Transaction::SetRequestSender([](const std::string&, std::shared_ptr<BasicRequest>,
                                     Transaction::Handler handler) { handler(Success()); });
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

  // The redundancy module starts the queue on each change of state.
  void BecomeMaster() {
    redundancy_.ChangeState(RedundancyTraits::Master, kMaster, {"127.0.0.1:7002"});
  }
  // A slave again when it is one already is a restart in the same role,
  // its journal flushed as the redundancy module does. The master's
  // record, which the exchange hands on before it inquires, announces an
  // index no journal starts below.
  void BecomeSlave() {
    if (redundancy_.GetState() == RedundancyTraits::Slave) {
      modules_.Journal().Flush();
      queue_.Start(RedundancyTraits::Slave, kMaster);
    } else {
      redundancy_.ChangeState(RedundancyTraits::Slave, kMaster);
    }
    queue_.OnMasterAnnounced(kMaster, 1);
  }

  // A slave whose master's journal starts at its next index, returned.
  uint64_t SlaveInStep() {
    BecomeSlave();
    const uint64_t n = queue_.GetNextIndex();
    queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
    return n;
  }

  // The replay "held" of index `n`, applied on a thread of its own, waits
  // in its apply with the queue's mutex held (as a growth snapshot holds
  // it) until Release.
  class HeldApply {
   public:
    HeldApply(TransactionQueueTest& test, uint64_t n) : resumed_(resume_.get_future().share()) {
      auto held = test.Make("held");
      held->SetIndex(n);
      held->on_applied = [this, resumed = resumed_](uint64_t) {
        entered_.set_value();
        resumed.wait();
      };
      applying_ = std::thread([&test, held] { held->Execute(test.done_.For("held")); });
    }
    ~HeldApply() { Release(); }
    bool Entered() {
      return entered_.get_future().wait_for(kWaitBound) == std::future_status::ready;
    }
    void Release() {
      if (!applying_.joinable()) return;
      resume_.set_value();
      applying_.join();
    }

   private:
    std::promise<void> entered_;
    std::promise<void> resume_;
    std::shared_future<void> resumed_;
    std::thread applying_;
  };

  std::shared_ptr<QueueTransaction> Make(
      const std::string& name, QueueTransaction::Outcome outcome = QueueTransaction::kChanged) {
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

  // A second copy of `original`, as the master's resend decodes it.
  std::shared_ptr<QueueTransaction> CopyOf(const QueueTransaction& original,
                                           const std::string& name) {
    std::string body(original.GetSize(), '\0');
    MutableBuffer out(body.data(), body.size());
    original.Serialize(out, TransactionSerializationTraits());
    auto copy = Make(name);
    ConstBuffer in(body.data(), body.size());
    copy->Deserialize(in, TransactionSerializationTraits());
    copy->Execute(done_.For(name));
    return copy;
  }

  // A slave in step with its master that applied the replays `first` and
  // `second`; returns the index of `first`.
  uint64_t FollowAndApply(const std::string& first, const std::string& second) {
    BecomeSlave();
    const uint64_t n = queue_.GetNextIndex();
    queue_.OnTransactionsInquired(kMaster, CurrentDigest(), n);
    Replay(first, n);
    Replay(second, n + 1);
    EXPECT_EQ(done_.Get(second).GetCode(), 0u);
    return n;
  }

  SnapshotDigest CurrentDigest() {
    const TransactionsJournalFormat::DatabaseState state = modules_.Journal().GetDatabaseState();
    SnapshotDigest digest{};
    std::copy(state.data.begin(), state.data.end(), digest.begin());
    return digest;
  }

  // Pushes changes from many threads, their names led by `prefix`, each
  // applied in at least `apply`, and checks their answers, their order and
  // the journal's records from the first of them on.
  void CheckConcurrentPushes(const std::string& prefix, std::chrono::microseconds apply) {
    const uint64_t first = queue_.GetNextIndex();
    constexpr int kThreads = 8;
    constexpr int kPushes = 60;
    const std::vector<QueueTransaction::Outcome> mix = {
        QueueTransaction::kChanged, QueueTransaction::kUnchanged,
        QueueTransaction::kChanged, QueueTransaction::kFails,
        QueueTransaction::kChanged, QueueTransaction::kThrowsStandard};
    std::mutex applied_mutex;
    std::vector<uint64_t> applied;  // guarded by applied_mutex
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&, t] {
        for (int i = 0; i < kPushes; ++i) {
          const std::string name = prefix + std::to_string(t) + "-" + std::to_string(i);
          auto transaction = Make(name, mix[i % mix.size()]);
          transaction->on_applied = [&](uint64_t index) {
            std::this_thread::sleep_for(apply);
            std::lock_guard lock(applied_mutex);
            applied.push_back(index);
          };
          transaction->Execute(done_.For(name));
        }
      });
    }
    for (std::thread& pusher : pushers) pusher.join();
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kPushes; ++i) {
        const std::string name = prefix + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(done_.Wait(name)) << name;
        EXPECT_EQ(done_.Calls(name), 1) << name;
        const QueueTransaction::Outcome outcome = mix[i % mix.size()];
        const bool ok =
            outcome == QueueTransaction::kChanged || outcome == QueueTransaction::kUnchanged;
        EXPECT_EQ(done_.Get(name).GetCode() == 0, ok) << name;
        EXPECT_EQ(HasRecord(modules_.Db(), "/" + name), outcome == QueueTransaction::kChanged)
            << name;
      }
    }
    std::vector<uint64_t> journaled;
    modules_.Journal().Read(
        [&](JournalRecord& t) {
          if (t.GetIndex() >= first) journaled.push_back(t.GetIndex());
        },
        {});
    std::lock_guard lock(applied_mutex);
    EXPECT_EQ(applied.size(), static_cast<size_t>(kThreads * kPushes / 2));
    for (size_t i = 1; i < applied.size(); ++i) EXPECT_EQ(applied[i], applied[i - 1] + 1);
    EXPECT_EQ(journaled, applied);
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
  ServerWiring wiring_;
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
  modules_.Journal().Read([&](JournalRecord& t) { journaled.push_back(t.GetIndex()); }, {});
  EXPECT_EQ(journaled, (std::vector<uint64_t>{n, n + 1}));
}

// Pushed from many threads at once, changes are applied, journaled and
// numbered in one order and each answered once, whichever thread numbers
// them; one whose apply throws fails alone. A Solo thread writes an idle
// journal itself; a master's numbering thread leaves it to a journal
// thread. Applied slowly, a master's changes find the journal idle again
// within one take, so the take's end is what wakes it for them.
TEST_F(TransactionQueueTest, ConcurrentPushesKeepOneOrderAndEachIsAnsweredOnce) {
  for (const bool master : {false, true}) {
    SCOPED_TRACE(master ? "master" : "solo");
    if (master) {
      BecomeMaster();
    } else {
      redundancy_.ChangeState(RedundancyTraits::Solo);
    }
    CheckConcurrentPushes(master ? "m" : "s", std::chrono::microseconds(master ? 2000 : 0));
    if (HasFatalFailure()) return;
  }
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

// A replay pushed while another one holds the queue, as a growth snapshot
// does for seconds, returns at once: the thread applying takes it next, in
// index order, and the pusher's connection goes on meanwhile.
TEST_F(TransactionQueueTest, AReplayNeverWaitsForTheOneBeingApplied) {
  const uint64_t n = SlaveInStep();
  HeldApply held(*this, n);
  ASSERT_TRUE(held.Entered());
  std::future<void> pushed = std::async(std::launch::async, [&] { Replay("next", n + 1); });
  EXPECT_EQ(pushed.wait_for(kWaitBound), std::future_status::ready);
  EXPECT_FALSE(done_.Has("next"));
  held.Release();
  pushed.wait();
  EXPECT_EQ(done_.Get("held").GetCode(), 0u);
  EXPECT_EQ(done_.Get("next").GetCode(), 0u);
  EXPECT_EQ(queue_.GetNextIndex(), n + 2);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/next"));
}

// What the state exchange calls, with the redundancy mutex held, returns
// while the queue's mutex is held for a long apply (a snapshot, say): the
// exchange never waits for the queue.
TEST_F(TransactionQueueTest, TheExchangesCallsNeverWaitForTheQueue) {
  const uint64_t n = SlaveInStep();
  HeldApply held(*this, n);
  ASSERT_TRUE(held.Entered());
  std::future<void> called = std::async(std::launch::async, [&] {
    queue_.OnMasterAnnounced(kMaster, n + 5);
    queue_.NumberHeld();
    queue_.RefuseHeldBefore(Clock::now());
  });
  EXPECT_EQ(called.wait_for(kWaitBound), std::future_status::ready);
  held.Release();
  called.wait();
  EXPECT_EQ(done_.Get("held").GetCode(), 0u);
}

// The answer that lifts a slave's fence weighs its master by that master's
// own record: another master's, say the one followed before a restart, is
// no record of it.
TEST_F(TransactionQueueTest, OnlyTheFollowedMastersRecordLetsItsAnswerLiftTheFence) {
  redundancy_.ChangeState(RedundancyTraits::Slave, kMaster);
  const uint64_t n = queue_.GetNextIndex();
  queue_.OnMasterAnnounced("127.0.0.1:7003", n);
  Replay("due", n);
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
  EXPECT_FALSE(done_.Has("due"));
  queue_.OnMasterAnnounced(kMaster, n);
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
  EXPECT_EQ(done_.Get("due").GetCode(), 0u);
}

// A slave that cannot take its master's replays says since when: the
// stamp stays while nothing moves and begins anew when the next index moves;
// it is zero while nothing is missing, while the queue is busy and while a
// download runs.
TEST_F(TransactionQueueTest, AStallIsDatedFromTheLastMoveOfTheNextIndex) {
  const Clock::time_point none{};
  // Fenced behind a candidate, which answers nothing before it is master.
  redundancy_.ChangeState(RedundancyTraits::Slave, kMaster);
  EXPECT_EQ(queue_.StalledSince(), none);
  queue_.OnMasterAnnounced(kMaster, 1);
  const Clock::time_point fenced = queue_.StalledSince();
  EXPECT_NE(fenced, none);
  const uint64_t n = queue_.GetNextIndex();
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
  EXPECT_EQ(queue_.StalledSince(), none);

  // Behind a gap: stalled once the gap was asked for, and the same stamp
  // while nothing moves.
  Replay("beyond", n + 2);
  queue_.InquireTransactions(n, n + 2, kMaster);
  const Clock::time_point gap = queue_.StalledSince();
  ASSERT_NE(gap, none);
  EXPECT_EQ(queue_.StalledSince(), gap);
  // The next index moved, the gap is still there: a stall of its own.
  Replay("first", n);
  ASSERT_EQ(done_.Get("first").GetCode(), 0u);
  const Clock::time_point moved = queue_.StalledSince();
  EXPECT_GT(moved, gap);
  EXPECT_EQ(queue_.StalledSince(), moved);
  {
    // A queue busy in an apply (a snapshot) is not stalled, and the
    // exchange's call to ask again does not wait for it either.
    HeldApply held(*this, n + 1);
    ASSERT_TRUE(held.Entered());
    EXPECT_EQ(queue_.StalledSince(), none);
    queue_.InquireAgain();
  }
  ASSERT_EQ(done_.Get("beyond").GetCode(), 0u);
  EXPECT_EQ(queue_.StalledSince(), none);

  // A download of the master's state moves on by itself.
  queue_.SetSnapshotDownloader([](const std::string&, const SnapshotDigest&, std::shared_ptr<File>,
                                  Transaction::Handler) {});
  Replay("far", n + 100);
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{1}, n + 50);
  EXPECT_EQ(queue_.StalledSince(), none);
}

TEST_F(TransactionQueueTest, ASecondCopyOfAnAppliedReplayIsConfirmedAndAnotherChangeRefused) {
  const uint64_t n = SlaveInStep();
  auto a = Replay("a", n);
  auto b = Replay("b", n + 1);
  ASSERT_EQ(done_.Get("b").GetCode(), 0u);

  // A resend that raced the original: the same record is answered success.
  CopyOf(*a, "a again");
  EXPECT_EQ(done_.Get("a again").GetCode(), 0u);
  // Another record under an applied index is a conflict.
  auto other = Make("other");
  other->SetIndex(n);
  other->Execute(done_.For("other"));
  EXPECT_TRUE(TextHas(done_.Get("other"), "Received existent transaction"));
  // The master's journal cut after it by a snapshot: an original that its
  // resend overtook is still the change applied.
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n + 1);
  CopyOf(*a, "a late");
  EXPECT_EQ(done_.Get("a late").GetCode(), 0u);
  CopyOf(*b, "b again");
  EXPECT_EQ(done_.Get("b again").GetCode(), 0u);

  EXPECT_EQ(queue_.GetNextIndex(), n + 2);
  std::vector<uint64_t> journaled;
  modules_.Journal().Read([&](JournalRecord& t) { journaled.push_back(t.GetIndex()); }, {});
  EXPECT_EQ(journaled, (std::vector<uint64_t>{n, n + 1}));
  for (const char* name : {"a", "b", "a again", "other", "a late", "b again"})
    EXPECT_EQ(done_.Calls(name), 1) << name;
}

TEST_F(TransactionQueueTest, SnapshotInstallSkipsAheadAndConfirmsTheHeldReplaysItHolds) {
  const uint64_t n = SlaveInStep();
  Replay("x", n);
  ASSERT_EQ(done_.Get("x").GetCode(), 0u);
  modules_.Journal().Flush();
  const SnapshotDigest withX = CurrentDigest();
  Replay("y", n + 1);
  ASSERT_EQ(done_.Get("y").GetCode(), 0u);
  modules_.Journal().Flush();
  const SnapshotDigest withXY = CurrentDigest();
  const std::string bytesXY = ReadFile(SnapshotDigestName(modules_.Path("snapshot"), withXY));

  // The master's journal begins at n+20 after a snapshot this slave has on
  // disk: installed without a download. The replay held for n+15, of the
  // term this slave joined at n, is a change that snapshot holds: done.
  Replay("held", n + 15);
  queue_.OnTransactionsInquired(kMaster, withX, n + 20);
  EXPECT_EQ(queue_.GetNextIndex(), n + 20);
  EXPECT_EQ(done_.Get("held").GetCode(), 0u);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/x"));
  EXPECT_FALSE(HasRecord(modules_.Db(), "/y"));

  // A snapshot it lacks is downloaded, once, however often the master answers.
  modules_.Journal().DropSnapshot(withXY);
  std::vector<std::pair<std::shared_ptr<File>, Transaction::Handler>> downloads;
  queue_.SetSnapshotDownloader([&](const std::string&, const SnapshotDigest& digest,
                                   std::shared_ptr<File> file, Transaction::Handler done) {
    EXPECT_EQ(digest, withXY);
    downloads.emplace_back(std::move(file), std::move(done));
  });
  queue_.OnTransactionsInquired(kMaster, withXY, n + 40);
  queue_.OnTransactionsInquired(kMaster, withXY, n + 40);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(queue_.GetNextIndex(), n + 20);
  // Past an inquiry that the state lands beyond, it holds a replay behind
  // a gap: asked for as the state is installed, not InquireTimeout later.
  queue_.UpdateConfiguration(
      *ServiceSection("<TransactionQueue><InquireTimeout><Seconds>3600</Seconds></InquireTimeout>"
                      "</TransactionQueue>"));
  queue_.InquireTransactions(n + 20, n + 25, kMaster);
  Replay("beyond", n + 45);
  const size_t asked = Inquiries().size();
  downloads[0].first->Write(0, ConstBuffer(bytesXY.data(), bytesXY.size()));
  downloads[0].second(Success());
  EXPECT_EQ(queue_.GetNextIndex(), n + 40);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/y"));
  EXPECT_EQ(CurrentDigest(), withXY);
  ASSERT_EQ(Inquiries().size(), asked + 1);
  EXPECT_EQ(Inquiries().back(), std::make_tuple(std::string(kMaster), n + 40, n + 45));
  Replay("next", n + 40);
  EXPECT_EQ(done_.Get("next").GetCode(), 0u);
}

// A new term numbers nothing until its slaves have joined: what comes
// meanwhile waits unnumbered and is then numbered in arrival order, or, if
// the master steps down first, refused without being applied.
TEST_F(TransactionQueueTest, ANewTermNumbersNothingUntilItsSlavesJoined) {
  BecomeMaster();
  // A term of its own, not joined yet.
  modules_.Journal().FarFlush();
  queue_.Start(RedundancyTraits::Master, "");
  ASSERT_TRUE(queue_.AwaitsJoin());
  const uint64_t n = queue_.GetNextIndex();
  auto a = Make("a");
  a->Execute(done_.For("a"));
  auto b = Make("b");
  b->Execute(done_.For("b"));
  EXPECT_EQ(done_.Calls("a") + done_.Calls("b"), 0);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/a"));
  queue_.NumberHeld();
  EXPECT_EQ(done_.Get("a").GetCode(), 0u);
  EXPECT_EQ(done_.Get("b").GetCode(), 0u);
  EXPECT_EQ(a->GetIndex(), n);
  EXPECT_EQ(b->GetIndex(), n + 1);
  EXPECT_FALSE(queue_.AwaitsJoin());

  modules_.Journal().FarFlush();
  queue_.Start(RedundancyTraits::Master, "");
  auto c = Make("c");
  c->Execute(done_.For("c"));
  queue_.StopProcessing();
  EXPECT_TRUE(TextHas(done_.Get("c"), "Slaves disappeared."));
  EXPECT_EQ(c->GetIndex(), 0u);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/c"));
  EXPECT_EQ(done_.Calls("c"), 1);

  // A join that never comes: a change is refused, unnumbered, once it
  // waited the join wait; the term goes on.
  queue_.Start(RedundancyTraits::Master, "");
  auto d = Make("d");
  d->Execute(done_.For("d"));
  auto e = Make("e");
  e->Execute(done_.For("e"));
  EXPECT_EQ(done_.Calls("d"), 0);
  queue_.RefuseHeldBefore(Clock::now());
  EXPECT_TRUE(TextHas(done_.Get("d"), "Slaves disappeared."));
  EXPECT_TRUE(TextHas(done_.Get("e"), "Slaves disappeared."));
  EXPECT_EQ(d->GetIndex(), 0u);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/d"));
  EXPECT_TRUE(queue_.AwaitsJoin());
  EXPECT_EQ(done_.Calls("d"), 1);
}

// Replays still on their way when the slave installed its master's
// snapshot are the changes it holds, as far back as the term it joined:
// confirmed, so that the master keeps its term. Older ones are not.
TEST_F(TransactionQueueTest, ReplaysTheInstalledSnapshotHoldsAreConfirmed) {
  const uint64_t n = FollowAndApply("a", "b");
  // Following the master again, from n + 2 on.
  BecomeSlave();
  queue_.OnTransactionsInquired(kMaster, CurrentDigest(), n + 2);
  modules_.Journal().Flush();
  const SnapshotDigest growth = CurrentDigest();
  Replay("held", n + 7);
  // The master's growth snapshot at n + 10.
  queue_.OnTransactionsInquired(kMaster, growth, n + 10);
  ASSERT_EQ(queue_.GetNextIndex(), n + 10);
  Replay("late", n + 4);
  Replay("older", n + 1);
  EXPECT_EQ(done_.Get("held").GetCode(), 0u);
  EXPECT_EQ(done_.Get("late").GetCode(), 0u);
  EXPECT_TRUE(TextHas(done_.Get("older"), "Received existent transaction"));
  EXPECT_FALSE(HasRecord(modules_.Db(), "/held"));
  EXPECT_FALSE(HasRecord(modules_.Db(), "/late"));
  Replay("next", n + 10);
  EXPECT_EQ(done_.Get("next").GetCode(), 0u);
}

// A slave whose journal is its own far flush's, still empty, follows a
// master by records only when the master's journal is that very one, and
// has then joined the master's term; from any other master it takes the
// state, whatever the indexes say.
TEST_F(TransactionQueueTest, AnUnjoinedTermTakesTheMastersStateInstead) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  queue_.OnTransactionsInquired(kMaster, CurrentDigest(), n);
  Replay("x", n);
  ASSERT_EQ(done_.Get("x").GetCode(), 0u);
  modules_.Journal().Flush();
  const SnapshotDigest withX = CurrentDigest();
  Replay("z", n + 1);
  ASSERT_EQ(done_.Get("z").GetCode(), 0u);
  // Elected from n + 2 and never joined: the far flush is its own.
  modules_.Journal().FarFlush();
  const uint64_t far = modules_.Journal().GetNextIndex();
  ASSERT_EQ(modules_.Journal().GetElectionIndex(), n + 2);

  // Another master elected from n + 1, below this journal's first index.
  BecomeSlave();
  queue_.OnTransactionsInquired(kMaster, withX, far - 1);
  EXPECT_EQ(queue_.GetNextIndex(), far - 1);
  EXPECT_EQ(CurrentDigest(), withX);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/z"));
  Replay("next", far - 1);
  EXPECT_EQ(done_.Get("next").GetCode(), 0u);

  // Elected again and never joined; then a master that far flushed from the
  // same state: its journal is this very one, which is kept and counts as
  // the master's term from then on.
  modules_.Journal().FarFlush();
  const uint64_t again = modules_.Journal().GetNextIndex();
  const SnapshotDigest withNext = CurrentDigest();
  ASSERT_EQ(modules_.Journal().GetElectionIndex(), far);
  BecomeSlave();
  queue_.OnTransactionsInquired(kMaster, withNext, again);
  EXPECT_EQ(queue_.GetNextIndex(), again);
  EXPECT_TRUE(HasRecord(modules_.Db(), "/next"));
  EXPECT_EQ(CurrentDigest(), withNext);
  EXPECT_EQ(modules_.Journal().GetElectionIndex(), again);
  EXPECT_FALSE(modules_.Journal().DivergesFrom(withX, again));
  Replay("after", again);
  EXPECT_EQ(done_.Get("after").GetCode(), 0u);
}

TEST_F(TransactionQueueTest, ASlaveLeavesAMasterOfAnEarlierTermAndKeepsItsHistory) {
  const uint64_t n = FollowAndApply("x", "y");

  // Followed again by a master that holds what it holds: in step.
  BecomeSlave();
  queue_.OnMasterAnnounced(kMaster, n + 2);
  queue_.OnTransactionsInquired(kMaster, CurrentDigest(), n);
  Replay("z", n + 2);
  ASSERT_EQ(done_.Get("z").GetCode(), 0u);

  // A master whose history ends before this server's: it is left, and
  // nothing of it is applied or taken.
  BecomeSlave();
  queue_.OnMasterAnnounced(kMaster, n + 2);
  const SnapshotDigest before = CurrentDigest();
  queue_.OnTransactionsInquired(kMaster, before, n);
  Replay("stale", n + 3);
  EXPECT_TRUE(
      testing::WaitFor([&] { return redundancy_.GetState() == RedundancyTraits::Initial; }));
  EXPECT_TRUE(done_.Wait("stale"));
  EXPECT_NE(done_.Get("stale").GetCode(), 0u);
  EXPECT_FALSE(HasRecord(modules_.Db(), "/stale"));
  EXPECT_TRUE(HasRecord(modules_.Db(), "/z"));
  EXPECT_EQ(modules_.Journal().GetNextIndex(), n + 3);
}

TEST_F(TransactionQueueTest, ADownloadBelongsToTheStartThatBeganIt) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  std::vector<Transaction::Handler> downloads;
  queue_.SetSnapshotDownloader([&](const std::string&, const SnapshotDigest&,
                                   std::shared_ptr<File> file, Transaction::Handler done) {
    const std::string junk = "not a snapshot";
    file->Write(0, ConstBuffer(junk.data(), junk.size()));
    downloads.push_back(std::move(done));
  });
  SnapshotDigest unknown{};
  unknown[0] = 1;
  queue_.OnTransactionsInquired(kMaster, unknown, n + 100);
  ASSERT_EQ(downloads.size(), 1u);

  // A new start, say for another master, while that download hangs: its
  // master's answer is taken at once.
  BecomeSlave();
  queue_.OnTransactionsInquired(kMaster, unknown, n + 100);
  ASSERT_EQ(downloads.size(), 2u);
  // The old download ends: dropped unread, its file gone.
  downloads[0](Success());
  downloads[1](VARDENT_ERROR(0x980097, "test", 1, "test", "Master gone."));
  EXPECT_EQ(queue_.GetNextIndex(), n);
  queue_.OnTransactionsInquired(kMaster, CurrentDigest(), n);
  Replay("after", n);
  EXPECT_EQ(done_.Get("after").GetCode(), 0u);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.Path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

// The timer asks for a gap again only once the inquiry out has been
// answered or failed: before, asking again would queue a second copy of
// the answer behind the first.
TEST_F(TransactionQueueTest, GapIsInquiredAgainOnlyWithoutProgress) {
  const uint64_t n = SlaveInStep();
  Replay("far", n + 5);
  WaitFor([&] { return !Inquiries().empty(); });
  // Ten timeouts (20 ms) with the inquiry unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Inquiries().size(), 1u);
  queue_.OnInquiryEnded();
  WaitFor([&] { return Inquiries().size() >= 2; });
  queue_.OnInquiryEnded();
  WaitFor([&] { return Inquiries().size() >= 3; });
  const auto inquiries = Inquiries();
  ASSERT_GE(inquiries.size(), 3u);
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

// A slave far behind asks for the next window as soon as one has landed,
// and for a refused replay as soon as it is due: never waits for the timer.
TEST_F(TransactionQueueTest, FarBehindSlaveInquiresAgainWithoutTheTimer) {
  const uint64_t n = SlaveInStep();
  queue_.UpdateConfiguration(
      *ServiceSection("<TransactionQueue><InquireTimeout><Seconds>3600</Seconds></InquireTimeout>"
                      "</TransactionQueue>"));
  const uint64_t far = n + 3000;
  Replay("far", far);
  queue_.InquireTransactions(n, n + 10, kMaster);
  for (uint64_t i = 0; i < 10; ++i) Replay("a" + std::to_string(i), n + i);
  const uint64_t window = SlaveCatchUp::kInquiryWindow;
  EXPECT_EQ(Inquiries().back(), std::make_tuple(std::string(kMaster), n + 10, n + 10 + window));

  // A replay refused beyond the cap is asked for again once it is next.
  for (size_t i = 1; i < SlaveCatchUp::kMaxHeld; ++i) Replay("h" + std::to_string(i), far + i);
  Replay("refused", n + 20);
  EXPECT_TRUE(TextHas(done_.Get("refused"), "E:98004C"));
  const size_t asked = Inquiries().size();
  for (uint64_t i = 10; i < 20; ++i) Replay("b" + std::to_string(i), n + i);
  ASSERT_EQ(Inquiries().size(), asked + 1);
  EXPECT_EQ(Inquiries().back(), std::make_tuple(std::string(kMaster), n + 20, n + 20 + window));
}

// A replay dropped beyond the cap is one the master sends no more unasked:
// the slave asks for the gap at once, and only once while that is out.
TEST_F(TransactionQueueTest, ADropBeyondTheCapAsksForTheGapAtOnce) {
  // Before the start: its timer would ask in the test's place.
  queue_.UpdateConfiguration(
      *ServiceSection("<TransactionQueue><InquireTimeout><Seconds>3600</Seconds></InquireTimeout>"
                      "</TransactionQueue>"));
  const uint64_t n = SlaveInStep();
  const uint64_t cap = SlaveCatchUp::GetHeldCap();
  for (uint64_t i = 1; i <= cap; ++i) Replay("h" + std::to_string(i), n + i);
  EXPECT_TRUE(Inquiries().empty());
  Replay("dropped", n + cap + 1);
  EXPECT_TRUE(TextHas(done_.Get("dropped"), "E:98004C"));
  ASSERT_EQ(Inquiries().size(), 1u);
  EXPECT_EQ(Inquiries().back(), std::make_tuple(std::string(kMaster), n, n + cap + 2));
  Replay("again", n + cap + 2);
  EXPECT_EQ(Inquiries().size(), 1u);
  // Its master answered that inquiry and sent nothing (it was writing a
  // snapshot): asked again when the exchange finds it stalled.
  queue_.InquireAgain();
  ASSERT_TRUE(WaitFor([&] { return Inquiries().size() == 2; }));
  EXPECT_EQ(Inquiries().back(), std::make_tuple(std::string(kMaster), n, n + cap + 3));
}

// Replays dropped far beyond a window asked for meanwhile are asked for
// once the slave reaches them, however many windows came between.
TEST_F(TransactionQueueTest, DropsBeyondTheWindowAskedForAreAskedForLater) {
  // Before the start: its timer would ask in the test's place.
  queue_.UpdateConfiguration(
      *ServiceSection("<TransactionQueue><InquireTimeout><Seconds>3600</Seconds></InquireTimeout>"
                      "</TransactionQueue>"));
  const uint64_t n = SlaveInStep();
  const uint64_t window = SlaveCatchUp::kInquiryWindow;
  const uint64_t cap = SlaveCatchUp::GetHeldCap();
  const uint64_t far = n + 2 * window;
  queue_.InquireTransactions(n, n + 10, kMaster);
  for (uint64_t i = 0; i < cap; ++i) Replay("h" + std::to_string(i), far + i);
  for (uint64_t i = 0; i < 5; ++i) Replay("d" + std::to_string(i), far + cap + i);
  EXPECT_TRUE(TextHas(done_.Get("d0"), "E:98004C"));
  // The windows that fill the gap up to what it holds.
  for (uint64_t i = n; i < far; ++i) Replay("f" + std::to_string(i), i);
  EXPECT_EQ(queue_.GetNextIndex(), far + cap);
  EXPECT_EQ(Inquiries().back(), std::make_tuple(std::string(kMaster), far + cap, far + cap + 5));
}

// The master's state records tell a slave how far it is: a slave short of
// that which does not move for InquireTimeout asks for the rest, held
// replays or not; one level with it asks nothing.
TEST_F(TransactionQueueTest, SlaveBehindTheAnnouncedIndexInquiresTheRest) {
  struct Case {
    const char* name;
    uint64_t held;       // offset of a held replay, 0 for none
    uint64_t announced;  // offset of the announced next index
    const char* host;
    uint64_t to;  // offset of the inquiry's end, 0 for none
  };
  const uint64_t window = SlaveCatchUp::kInquiryWindow;
  // The cases that ask nothing come first: an earlier case's timer, once it
  // has let go of the queue, may still send that case's inquiry after the
  // restart. Each case that asks names a range of its own.
  for (const Case& c : std::vector<Case>{{"level", 0, 0, kMaster, 0},
                                         {"another master", 0, 5, "127.0.0.1:7003", 0},
                                         {"behind", 0, 5, kMaster, 5},
                                         {"far behind", 0, 3 * window, kMaster, window},
                                         {"holding a later one", 3, 10, kMaster, 3}}) {
    SCOPED_TRACE(c.name);
    const uint64_t n = SlaveInStep();
    const size_t asked = Inquiries().size();
    if (c.held != 0) Replay(std::string("held-") + c.name, n + c.held);
    queue_.OnMasterAnnounced(c.host, n + c.announced);
    if (c.to == 0) {
      // Several inquiry periods.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(Inquiries().size(), asked);
      continue;
    }
    const auto expected = std::make_tuple(std::string(kMaster), n, n + c.to);
    ASSERT_TRUE(testing::WaitFor([&] {
      const auto inquiries = Inquiries();
      return std::find(inquiries.begin() + asked, inquiries.end(), expected) != inquiries.end();
    }));
  }
}

// A slave whose first inquiry got no answer still holds the replays behind
// its fence: it asks again, even for nothing, so that an answer lifts it.
TEST_F(TransactionQueueTest, FencedSlaveAsksAgainUntilAnswered) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  Replay("next", n);
  queue_.OnMasterAnnounced(kMaster, n + 1);
  ASSERT_TRUE(testing::WaitFor([&] { return !Inquiries().empty(); }));
  EXPECT_EQ(Inquiries().front(), std::make_tuple(std::string(kMaster), n, n));
  EXPECT_FALSE(done_.Has("next"));
  queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, n);
  EXPECT_EQ(done_.Get("next").GetCode(), 0u);
  EXPECT_EQ(queue_.GetNextIndex(), n + 1);
}

// A stopping server answers its held replays at once: the connection
// manager's stop, which follows, waits for every accepted request.
TEST_F(TransactionQueueTest, RedundancyStopAnswersHeldReplays) {
  BecomeSlave();
  const uint64_t n = queue_.GetNextIndex();
  Replay("fenced", n);
  Replay("gap", n + 2);
  redundancy_.Stop();
  for (const char* name : {"fenced", "gap"}) {
    EXPECT_EQ(done_.Get(name).GetCode(), 0x98004Cu) << name;
  }
  EXPECT_EQ(queue_.GetHeldCount(), 0u);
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

// Held replays leave at least half of what the master's connection can
// have unanswered and still be read (its slots, and the answer bytes
// expected of them) to the replays that fill the gap.
TEST_F(TransactionQueueTest, HeldReplaysAreCapped) {
  struct Case {
    const char* limit;    // MaxParallelRequests, empty for no connection manager
    const char* answers;  // MaxUnsentAnswerBytes, empty for the default (4 MiB)
    size_t cap;
  };
  for (const Case& c : std::vector<Case>{{"", "", SlaveCatchUp::kMaxHeld},
                                         {"8", "", 4},
                                         {"1000", "", 32},
                                         {"0", "", 32},
                                         {"1000", "0", SlaveCatchUp::kMaxHeld},
                                         {"100", "0", 50}}) {
    SCOPED_TRACE(std::string(c.limit) + " " + c.answers);
    std::optional<Ssl::UniversalConnectionManager> manager;
    if (*c.limit != '\0') {
      manager.emplace();
      std::string section =
          std::string("<MaxParallelRequests>") + c.limit + "</MaxParallelRequests>";
      if (*c.answers != '\0')
        section += std::string("<MaxUnsentAnswerBytes>") + c.answers + "</MaxUnsentAnswerBytes>";
      manager->UpdateConfiguration(*ServiceSection(section));
    }
    EXPECT_EQ(SlaveCatchUp::GetHeldCap(), c.cap);
    BecomeSlave();
    const uint64_t n = queue_.GetNextIndex();
    const std::string prefix = std::string("h") + c.limit + "-" + c.answers + "-";
    for (size_t i = 0; i < c.cap; ++i) Replay(prefix + std::to_string(i), n + 1 + i);
    Replay(prefix + "over", n + 1 + c.cap);
    EXPECT_TRUE(TextHas(done_.Get(prefix + "over"), "E:98004C"));
    EXPECT_EQ(queue_.GetHeldCount(), c.cap);
  }
}

// Replays from many connections threads, the first missing until the end:
// those beyond the cap are refused and come again as the master's resends,
// and the slave catches up without a stall.
TEST_F(TransactionQueueTest, CatchesUpUnderFullLoadWithoutAStall) {
  const uint64_t n = SlaveInStep();
  constexpr uint64_t kTotal = 3 * SlaveCatchUp::kMaxHeld;
  std::mutex pending_mutex;
  std::deque<uint64_t> pending;  // guarded by pending_mutex
  for (uint64_t i = 1; i < kTotal; ++i) pending.push_back(n + i);
  std::shuffle(pending.begin(), pending.end(), std::mt19937(7));
  pending.push_back(n);
  std::atomic<int> refused{0};
  std::atomic<uint64_t> written{0};
  auto push = [&](uint64_t index) {
    auto transaction = Make("l" + std::to_string(index));
    transaction->SetIndex(index);
    transaction->Execute([&, index](const Error& result) {
      if (result.GetCode() == 0) {
        written++;
        return;
      }
      EXPECT_EQ(result.GetCode(), 0x98004Cu) << ErrorToText(result);
      refused++;
      std::lock_guard lock(pending_mutex);
      pending.push_back(index);
    });
  };
  const auto deadline = testing::WaitDeadline();
  std::vector<std::thread> connections;
  for (int t = 0; t < 8; ++t) {
    connections.emplace_back([&] {
      while (queue_.GetNextIndex() < n + kTotal && std::chrono::steady_clock::now() < deadline) {
        uint64_t index = 0;
        {
          std::lock_guard lock(pending_mutex);
          if (!pending.empty()) {
            index = pending.front();
            pending.pop_front();
          }
        }
        if (index == 0) {
          std::this_thread::yield();
        } else {
          push(index);
        }
      }
    });
  }
  for (std::thread& connection : connections) connection.join();
  EXPECT_EQ(queue_.GetNextIndex(), n + kTotal);
  // The completions use this test's locals: all of them come before it ends.
  WaitFor([&] { return written.load() >= kTotal; });
  ASSERT_EQ(written.load(), kTotal);
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(queue_.GetHeldCount(), SlaveCatchUp::kMaxHeld);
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

TEST_F(TransactionQueueTest, ClientTransactionsAreNeverNumberedAsSlave) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::atomic<bool> stop{false};
  std::mutex numbered_mutex;
  std::vector<std::shared_ptr<QueueTransaction>> numbered;
  std::vector<std::thread> pushers;
  std::atomic<int> counter{0};
  for (int t = 0; t < kThreads; ++t) {
    pushers.emplace_back([&] {
      while (!stop.load()) {
        const std::string name = "c" + std::to_string(counter++);
        auto transaction = Make(name);
        transaction->Execute(done_.For(name));
        {
          // Another pusher may number it after Execute returned: judged once done.
          std::lock_guard lock(numbered_mutex);
          numbered.push_back(transaction);
        }
        // One in flight per pusher, as a client's slot allows: a push whose
        // numbering another thread does returns at once.
        ASSERT_TRUE(done_.Wait(name)) << name;
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    BecomeMaster();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    BecomeSlave();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (std::thread& pusher : pushers) pusher.join();
  queue_.StopProcessing();
  for (int i = 0; i < counter; ++i) {
    const std::string name = "c" + std::to_string(i);
    ASSERT_TRUE(done_.Wait(name)) << name;
    EXPECT_EQ(done_.Calls(name), 1) << name;
  }
  std::lock_guard lock(numbered_mutex);
  std::erase_if(numbered, [](const auto& transaction) { return transaction->GetIndex() == 0; });
  EXPECT_FALSE(numbered.empty());
  for (const auto& transaction : numbered)
    EXPECT_EQ(transaction->GetState(), RedundancyTraits::Master) << transaction->GetIndex();
}

// A slave fed by seeded schedules of replays (due, early, second copies,
// conflicting records), master answers and restarts in either role, against
// a model of next index, held replays and the followed master's first index.
TEST_F(TransactionQueueTest, SeededSchedulesMatchAModel) {
  constexpr uint32_t kSeeds = 6;
  constexpr int kSteps = 150;
  constexpr uint32_t kSuccess = 0;
  constexpr uint32_t kRefused = 0x980097;
  constexpr uint32_t kDropped = 0x98004C;
  std::mutex applied_mutex;
  std::vector<uint64_t> applied;
  auto onApplied = [&](uint64_t index) {
    std::lock_guard lock(applied_mutex);
    applied.push_back(index);
  };
  int serial = 0;
  for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 random(seed);
    std::map<std::string, uint32_t> expected;
    std::vector<uint64_t> expected_applied;
    {
      std::lock_guard lock(applied_mutex);
      applied.clear();
    }
    // The model.
    uint64_t next = 0;
    bool fenced = true;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<QueueTransaction>>> held;
    std::map<uint64_t, std::shared_ptr<QueueTransaction>> applied_here;  // since the last Start

    auto start = [&] {
      for (auto& [index, entry] : held) expected[entry.first] = kDropped;
      held.clear();
      applied_here.clear();
      BecomeSlave();
      next = queue_.GetNextIndex();
      fenced = true;
    };
    auto drain = [&] {
      while (!fenced && !held.empty() && held.begin()->first == next) {
        auto [name, transaction] = held.begin()->second;
        held.erase(held.begin());
        expected[name] = kSuccess;
        expected_applied.push_back(next);
        applied_here[next++] = transaction;
      }
    };
    auto replay = [&](uint64_t index) {
      const std::string name = "m" + std::to_string(serial++);
      auto transaction = Make(name);
      transaction->on_applied = onApplied;
      transaction->SetIndex(index);
      if (index < next) {
        expected[name] = kRefused;
      } else if (index > next || fenced) {
        held[index] = {name, transaction};
      } else {
        expected[name] = kSuccess;
        expected_applied.push_back(next);
        applied_here[next++] = transaction;
        drain();
      }
      transaction->Execute(done_.For(name));
    };

    start();
    for (int step = 0; step < kSteps; ++step) {
      const int kind = static_cast<int>(random() % 100);
      if (kind < 35) {
        if (held.count(next) == 0) replay(next);
      } else if (kind < 60) {
        uint64_t index = next + 1 + random() % 6;
        if (held.count(index) == 0) replay(index);
      } else if (kind < 75 && !applied_here.empty()) {
        auto it = applied_here.begin();
        std::advance(it, random() % applied_here.size());
        // A second copy of a change applied in this start, wherever the
        // master's journal begins now.
        const std::string name = "m" + std::to_string(serial++);
        expected[name] = kSuccess;
        CopyOf(*it->second, name);
      } else if (kind < 80 && !applied_here.empty()) {
        // Another record under an applied index.
        replay(applied_here.rbegin()->first);
      } else if (kind < 92) {
        // The followed master answers, its journal starting at or before next.
        const uint64_t lowest = applied_here.empty() ? next : applied_here.begin()->first;
        const uint64_t first = lowest + random() % (next - lowest + 1);
        fenced = false;
        queue_.OnTransactionsInquired(kMaster, SnapshotDigest{}, first);
        drain();
      } else if (kind < 96) {
        start();
      } else {
        // A spell as master with one client change, then a slave again.
        for (auto& [index, entry] : held) expected[entry.first] = kDropped;
        held.clear();
        BecomeMaster();
        const std::string name = "m" + std::to_string(serial++);
        auto transaction = Make(name);
        transaction->on_applied = onApplied;
        expected[name] = kSuccess;
        expected_applied.push_back(queue_.GetNextIndex());
        transaction->Execute(done_.For(name));
        start();
      }
      ASSERT_EQ(queue_.GetNextIndex(), next) << "seed " << seed << " step " << step;
      ASSERT_EQ(queue_.GetHeldCount(), held.size()) << "seed " << seed << " step " << step;
    }
    queue_.StopProcessing();
    for (auto& [index, entry] : held) expected[entry.first] = kDropped;
    for (const auto& [name, code] : expected) {
      ASSERT_TRUE(done_.Wait(name)) << name;
      EXPECT_EQ(done_.Get(name).GetCode(), code) << "seed " << seed << " " << name;
      EXPECT_EQ(done_.Calls(name), 1) << name;
    }
    std::lock_guard lock(applied_mutex);
    EXPECT_EQ(applied, expected_applied) << "seed " << seed;
  }
}

// In a forked child (the file size limit and the modules are its own): a
// master whose journal cannot grow at Start ends Disabled and still answers
// queries. Returns the child's exit code: 0, or the number of the failed check.
int StartWithFullDisk(const std::string& dir) {
  alarm(20);  // watchdog: a hang ends the child by SIGALRM
  signal(SIGXFSZ, SIG_IGN);
  std::ofstream(dir + "/journal");
  JournalModules modules(dir, kNoSnapshots);
  modules.Restart();
  ThreadPool pool;
  pool.Start();
  Redundancy redundancy;
  TransactionQueue queue;
  ServerWiring wiring;
  queue.LoadConfiguration(*ServiceSection(
      "<TransactionQueue><InquireTimeout><Milliseconds>20</Milliseconds></InquireTimeout>"
      "</TransactionQueue>"));
  Transaction::SetRequestSender([](const std::string&, std::shared_ptr<BasicRequest>,
                                   Transaction::Handler handler) { handler(Success()); });
  Completions done;
  auto push = [&](const std::string& name) {
    auto transaction = std::make_shared<QueueTransaction>();
    transaction->path = "/" + name;
    transaction->Execute(done.For(name));
    return done.Get(name);
  };
  redundancy.ChangeState(RedundancyTraits::Master, kMaster, {"127.0.0.1:7002"});
  if (push("a").GetCode() != 0) return 1;

  // Leaving Master and coming back far-flushes: a snapshot that cannot be written.
  rlimit limit{64, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  redundancy.ChangeState(RedundancyTraits::Initial);
  redundancy.ChangeState(RedundancyTraits::Master, kMaster, {"127.0.0.1:7002"});
  WaitFor([&] { return redundancy.GetState() == RedundancyTraits::Disabled; });
  if (redundancy.GetState() != RedundancyTraits::Disabled) return 3;
  if (!HasRecord(modules.Db(), "/a")) return 4;
  if (!TextHas(push("b"), "Wrong MDS state.")) return 5;
  if (HasRecord(modules.Db(), "/b")) return 6;
  queue.Stop();
  pool.Stop();
  modules.Stop();
  Transaction::SetRequestSender(nullptr);
  return 0;
}

TEST(TransactionQueueStart, JournalFailureDisablesTheServerWhichStillAnswersQueries) {
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(StartWithFullDisk(dir.Path()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
}

TEST(TransactionQueueConfiguration, ZeroInquireTimeoutIsRefused) {
  TransactionQueue queue;
  try {
    queue.LoadConfiguration(
        *ServiceSection("<TransactionQueue><InquireTimeout><Seconds>0</Seconds></InquireTimeout>"
                        "</TransactionQueue>"));
    FAIL() << "accepted";
  } catch (const Error& error) {
    EXPECT_TRUE(TextHas(error, "The check parameter"));
  }
}

}  // namespace
}  // namespace Vardent
