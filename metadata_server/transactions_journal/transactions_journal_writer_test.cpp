// The journal's write path on real files with the real database: whole
// pages, the snapshot trigger, flushes, the stop, group commit and failures
// injected through the journal's folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/deferred_calls.h"
#include "common/file_delegate.h"
#include "common/thread.h"
#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

using testing::AppendRecords;
using testing::HasRecord;
using testing::JournalModules;
using testing::PathOf;
using testing::Pusher;
using testing::ReadFile;
using testing::ServiceSection;
using testing::TempDir;
using testing::TestTransaction;

constexpr char kNoSnapshots[] = "1000000000";

// Run before the journal files' writes and flushes; may sleep or throw. Set
// before the first push, read by the writer thread.
struct Hooks {
  std::function<void(uint64_t offset, uint64_t size)> write;
  std::function<void()> flush;
  // Run before `flush` when only the data is flushed.
  std::function<void()> flush_data;
};

class HookedFile final : public FileDelegateBase {
 public:
  HookedFile(std::shared_ptr<File> target, std::shared_ptr<Hooks> hooks)
      : FileDelegateBase(*target), target_(std::move(target)), hooks_(std::move(hooks)) {}

  void Write(uint64_t offset, const ConstBuffer& data) override {
    if (hooks_->write) hooks_->write(offset, data.GetSize());
    FileDelegateBase::Write(offset, data);
  }
  void Flush() override {
    if (hooks_->flush) hooks_->flush();
    FileDelegateBase::Flush();
  }
  void FlushData() override {
    if (hooks_->flush_data) hooks_->flush_data();
    if (hooks_->flush) hooks_->flush();
    target_->FlushData();
  }

 private:
  std::shared_ptr<File> target_;
  std::shared_ptr<Hooks> hooks_;
};

// Hooks the journal files, not the snapshots.
class HookedDir final : public DirDelegate {
 public:
  HookedDir(std::shared_ptr<Dir> target, std::shared_ptr<Hooks> hooks)
      : DirDelegate(std::move(target)), hooks_(std::move(hooks)) {}

  std::shared_ptr<File> OpenFile(const std::string& name, int flags) override {
    std::shared_ptr<File> file = DirDelegate::OpenFile(name, flags);
    if (name.rfind("journal", 0) != 0) return file;
    return std::make_shared<HookedFile>(std::move(file), hooks_);
  }

 private:
  std::shared_ptr<Hooks> hooks_;
};

// The end offset of each record of a journal file's contents.
std::map<uint64_t, uint64_t> RecordEnds(const std::string& contents) {
  const auto serializer = TransactionsJournalFormat::Version4(SnapshotDigest{}, 1)
                              .MakeSerializer(testing::TestFactory());
  std::map<uint64_t, uint64_t> ends;
  ConstBuffer rest(contents.data() + 4096, contents.size() - 4096);
  while (const auto object = serializer->Deserialize(rest))
    ends[static_cast<Transaction&>(*object).GetIndex()] = contents.size() - rest.GetSize();
  return ends;
}

[[noreturn]] void ThrowErrno(int number) {
  VARDENT_THROW_API_FAIL_NUMBER(0x980001, number, "test", 1, "Inject");
}

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() { std::ofstream(dir_ / "journal"); }

  // An empty journal alone in the folder: a fresh start.
  void Fresh() {
    modules_.reset();
    for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
    std::ofstream(dir_ / "journal");
  }

  // New modules over the folder, hooked, started.
  TransactionsJournal& Start(const std::string& fileSizeBase = kNoSnapshots) {
    modules_.reset();
    modules_ = std::make_unique<JournalModules>(dir_.Path(), fileSizeBase);
    const std::shared_ptr<Hooks> hooks = hooks_;
    modules_->Remake([hooks](const std::string& path) {
      return std::shared_ptr<Dir>(std::make_shared<HookedDir>(Dir::Make(path, false), hooks));
    });
    modules_->Journal().Start();
    return modules_->Journal();
  }
  // A restart without hooks, as after a crash.
  TransactionsJournal& Restart() {
    modules_->Stop();
    return modules_->Restart();
  }

  TempDir dir_;
  // The first write from now on waits in the hook until `released` is
  // ready, `entered` set as it begins; `calls` counts the writes.
  void HoldFirstWrite(std::promise<void>& entered, std::shared_future<void> released,
                      std::atomic<int>& calls) {
    hooks_->write = [&entered, released, &calls](uint64_t, uint64_t) {
      if (calls++ != 0) return;
      entered.set_value();
      released.wait();
    };
  }

  std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
  std::unique_ptr<JournalModules> modules_;
};

TEST_F(WriterTest, PagesAreWrittenWholeFromThePageOfTheDataEnd) {
  struct Case {
    std::string name;
    uint64_t journaled;  // records in the journal before the start
  };
  for (const Case& c : {Case{"fresh journal", 0}, Case{"data end off a page boundary", 3}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start();
    if (c.journaled != 0) AppendRecords(dir_ / "journal", 1, c.journaled, &modules_->Db());
    const std::string before = ReadFile(dir_ / "journal");
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    hooks_->write = [&](uint64_t offset, uint64_t size) {
      std::lock_guard lock(mutex);
      writes.emplace_back(offset, size);
    };
    TransactionsJournal& journal = Start();
    Pusher pusher(journal, c.journaled + 1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
    const std::string after = ReadFile(dir_ / "journal");
    modules_->Stop();
    *hooks_ = Hooks();

    // The write that grows the file leaves zeros up to a buffer after the
    // page, which the writes after it overwrite.
    ASSERT_EQ(after.size(), 4096u + TransactionsJournal::kWriterBufferSize);
    for (const auto& [offset, size] : writes) {
      EXPECT_EQ(offset, 4096u);
      EXPECT_EQ(size, 4096u);
    }
    EXPECT_EQ(after.substr(0, before.size()), before);
    const auto ends = RecordEnds(after);
    ASSERT_EQ(ends.size(), c.journaled + 3);
    const uint64_t data_end = ends.rbegin()->second;
    EXPECT_EQ(after.find_first_not_of('\0', data_end), std::string::npos);
    // The padding a clean stop leaves is cut without a warning.
    std::string log;
    {
      testing::LogCapture capture;
      Restart();
      log = capture.Text();
    }
    EXPECT_EQ(log.find("Discarded "), std::string::npos) << log;
    TransactionsJournal& restarted = modules_->Journal();
    EXPECT_EQ(restarted.GetNextIndex(), c.journaled + 4);
    for (uint64_t index = 1; index <= c.journaled + 3; ++index)
      EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(index))) << index;
  }
}

TEST_F(WriterTest, OnlyAWriteThatGrowsTheFileFlushesItsSize) {
  // Hooked once started: the start's own writes do not count.
  TransactionsJournal& journal = Start();
  std::mutex mutex;
  uint64_t write_base = 0;
  uint64_t write_end = 0;
  uint64_t grown_to = 0;  // where the zeros of the last growing write end
  int whole = 0;
  int data_only = 0;
  hooks_->write = [&](uint64_t offset, uint64_t size) {
    std::lock_guard lock(mutex);
    write_base = offset;
    write_end = offset + size;
  };
  hooks_->flush_data = [&] {
    std::lock_guard lock(mutex);
    EXPECT_LE(write_end, grown_to);
    ++data_only;
    write_end = 0;
  };
  hooks_->flush = [&] {
    std::lock_guard lock(mutex);
    if (write_end == 0) return;  // the data-only flush above
    EXPECT_GT(write_end, grown_to);
    // Grown by a buffer at once: the writes up to its end are overwrites.
    grown_to = write_base + TransactionsJournal::kWriterBufferSize;
    ++whole;
  };
  Pusher pusher(journal, 1);
  // One at a time, each its own batch, past the end of the first growth.
  const uint64_t past_first_growth = 4096 + TransactionsJournal::kWriterBufferSize + 100;
  uint64_t last = 0;
  while (journal.GetDataEnd() < past_first_growth) {
    last = pusher.Push();
    ASSERT_TRUE(pusher.WaitForIndex(last));
    ASSERT_EQ(pusher.Results().at(last).GetCode(), 0u);
  }
  *hooks_ = Hooks();
  EXPECT_EQ(whole, 2);
  EXPECT_EQ(data_only, static_cast<int>(last) - 2);
  // However the file was grown, a start finds at most a buffer after the data.
  EXPECT_LE(ReadFile(dir_ / "journal").size() - journal.GetDataEnd(),
            TransactionsJournal::kMaxTail);
  Restart();
  for (uint64_t index = 1; index <= last; ++index)
    EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(index))) << index;
}

TEST_F(WriterTest, GrowthTakesASnapshotInsteadOfTheRecord) {
  struct Case {
    std::string name;
    std::string fileSizeBase;
    uint64_t inSnapshot;  // records of the last snapshot
  };
  const std::vector<Case> cases = {{"FileSizeBase", "8192", 0},
                                   {"three times the last snapshot", "1", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Start(c.fileSizeBase);
    if (c.inSnapshot != 0) {
      AppendRecords(dir_ / "journal", 1, c.inSnapshot, &modules_->Db());
      Start(c.fileSizeBase).MakeSnapshot();
    }
    TransactionsJournal& journal = modules_->Journal();
    const uint64_t base = std::stoull(c.fileSizeBase);
    const uint64_t threshold = std::max(base, 3 * journal.GetLastSnapshotSize());
    EXPECT_EQ(threshold == base, c.inSnapshot == 0);

    Pusher pusher(journal, c.inSnapshot + 1);
    uint64_t data_end = journal.GetDataEnd();
    for (;;) {
      const uint64_t first = journal.GetFirstIndex();
      const uint64_t index = pusher.Push();
      ASSERT_TRUE(pusher.WaitForIndex(index));
      EXPECT_EQ(pusher.Results().at(index).GetCode(), 0u);
      if (journal.GetFirstIndex() != first) {
        EXPECT_GE(data_end, threshold);
        EXPECT_EQ(journal.GetFirstIndex(), index + 1);
        EXPECT_EQ(fs::file_size(dir_ / "journal"), 4096u);
        EXPECT_EQ(RecordEnds(ReadFile(dir_ / ("journal." + std::to_string(first) + ".bak")))
                      .rbegin()
                      ->first,
                  index - 1);
        TransactionsJournal& restarted = Restart();
        EXPECT_EQ(restarted.GetNextIndex(), index + 1);
        EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(index)));
        break;
      }
      ASSERT_LT(data_end, threshold);
      ASSERT_TRUE(testing::WaitFor([&] { return journal.GetDataEnd() > data_end; }));
      data_end = journal.GetDataEnd();
    }
  }
}

TEST_F(WriterTest, FlushAndFarFlushBeginNewJournals) {
  TransactionsJournal& journal = Start();
  journal.Flush();  // nothing journaled: nothing to do
  EXPECT_EQ(journal.GetFirstIndex(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "journal.1.bak"));

  Pusher pusher(journal, 1);
  for (int i = 0; i < 41; ++i) pusher.Push();
  ASSERT_TRUE(pusher.WaitForCompleted(41));
  journal.Flush();
  EXPECT_EQ(journal.GetFirstIndex(), 42u);
  EXPECT_TRUE(fs::exists(dir_ / "journal.1.bak"));

  // Empty at 42: the same snapshot, a journal far on. Until it holds a
  // record, the election weighs it at its base, through a restart and a
  // second far flush of the still empty term.
  const SnapshotDigest digest = journal.GetDatabaseState().data;
  EXPECT_EQ(journal.GetElectionIndex(), 42u);
  journal.FarFlush();
  EXPECT_EQ(journal.GetFirstIndex(), 1000042u);
  EXPECT_EQ(journal.GetNextIndex(), 1000042u);
  EXPECT_EQ(journal.GetElectionIndex(), 42u);
  EXPECT_EQ(journal.GetDatabaseState().data, digest);
  EXPECT_TRUE(fs::exists(dir_ / "journal.42.bak"));
  // Another master's journal from the same base is not this one.
  EXPECT_FALSE(journal.DivergesFrom(digest, 1000042));
  EXPECT_TRUE(journal.DivergesFrom(digest, 1000041));
  EXPECT_TRUE(journal.DivergesFrom(SnapshotDigest{}, 1000042));
  EXPECT_EQ(Restart().GetElectionIndex(), 42u);
  modules_->Journal().FarFlush();
  EXPECT_EQ(modules_->Journal().GetNextIndex(), 2000042u);
  EXPECT_EQ(modules_->Journal().GetElectionIndex(), 42u);
  TransactionsJournal& again = Restart();

  // Not empty: a snapshot first; its records count in full.
  Pusher far(again, 2000042);
  ASSERT_TRUE(far.WaitForIndex(far.Push()));
  EXPECT_EQ(again.GetElectionIndex(), 2000043u);
  EXPECT_FALSE(again.DivergesFrom(SnapshotDigest{}, 2000042));
  again.FarFlush();
  EXPECT_EQ(again.GetFirstIndex(), 3000043u);
  EXPECT_EQ(again.GetElectionIndex(), 2000043u);
  EXPECT_NE(again.GetDatabaseState().data, digest);
  EXPECT_EQ(Restart().GetNextIndex(), 3000043u);
  EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(2000042)));
  EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(41)));
  // A snapshot of a growing journal, or one installed from a master, is no
  // far flush: it counts at its first index.
  const SnapshotDigest current = modules_->Journal().GetDatabaseState().data;
  modules_->Journal().SetDatabaseState(current, 3000050, modules_->Journal().GetSnapshot(current));
  EXPECT_EQ(modules_->Journal().GetElectionIndex(), 3000050u);
  EXPECT_FALSE(modules_->Journal().DivergesFrom(SnapshotDigest{}, 3000040));
}

TEST_F(WriterTest, StopFailsTheQueueAndLetsTheBatchBeingWrittenFinish) {
  Start().Stop();  // no writer yet: nothing to join

  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
  HoldFirstWrite(entered, release.get_future().share(), calls);
  TransactionsJournal& journal = Start();
  Pusher pusher(journal, 1);
  pusher.Push();
  entered.get_future().wait();
  pusher.Push();
  pusher.Push();
  std::thread stopper([&] { journal.Stop(); });
  ASSERT_TRUE(pusher.WaitForCompleted(2));
  release.set_value();
  stopper.join();

  const auto results = pusher.Results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.at(1).GetCode(), 0u);
  for (uint64_t index : {2, 3}) {
    EXPECT_EQ(results.at(index).GetCode(), 0x980097u);
    EXPECT_EQ(testing::MessageOf(results.at(index)), "Stopping processing transactions.");
  }
  // Nothing is queued after the stop.
  ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
  EXPECT_EQ(pusher.Results().at(4).GetCode(), 0x980097u);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Restart().GetNextIndex(), 2u);
}

// A state installed over records not yet written holds those below its
// index: they are done, as a slave's master must count them; the rest fail.
TEST_F(WriterTest, AnInstalledStateConfirmsTheQueuedRecordsItHolds) {
  Start().Stop();  // the journal's first start writes; the hook holds only records
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> calls{0};
  HoldFirstWrite(entered, release.get_future().share(), calls);
  TransactionsJournal& journal = Start();
  const SnapshotDigest current = journal.GetDatabaseState().data;
  std::shared_ptr<MemoryBuffer> state = journal.GetSnapshot(current);
  Pusher pusher(journal, 1);
  // The first record's batch is written, and held, on a thread of its own.
  std::thread writer([&] { pusher.Push(); });
  entered.get_future().wait();
  pusher.Push();
  pusher.Push();
  std::thread installer([&] { journal.SetDatabaseState(current, 3, state); });
  ASSERT_TRUE(pusher.WaitForCompleted(2));
  release.set_value();
  installer.join();
  writer.join();
  // The held record completes on the journal's thread: before the pusher
  // it reports to goes.
  ASSERT_TRUE(pusher.WaitForCompleted(3));

  const auto results = pusher.Results();
  EXPECT_EQ(results.at(2).GetCode(), 0u);
  EXPECT_EQ(results.at(3).GetCode(), 0x980097u);
  EXPECT_EQ(testing::MessageOf(results.at(3)), "Stopping processing transactions.");
  EXPECT_EQ(journal.GetNextIndex(), 3u);
}

TEST_F(WriterTest, ASlowCompletionDoesNotHoldBackTheNextFlush) {
  TransactionsJournal& journal = Start();
  std::atomic<int> flushes{0};
  hooks_->flush = [&] { flushes++; };
  std::atomic<bool> flushed_meanwhile{false};
  Pusher* pusher_of_handler = nullptr;
  Pusher pusher(journal, 1, [&](uint64_t index, const Error&) {
    if (index != 1) return;
    pusher_of_handler->Push();
    flushed_meanwhile = testing::WaitFor([&] { return flushes.load() >= 2; });
  });
  pusher_of_handler = &pusher;
  pusher.Push();
  ASSERT_TRUE(pusher.WaitForCompleted(2));
  EXPECT_TRUE(flushed_meanwhile.load());
  EXPECT_EQ(pusher.Results().at(2).GetCode(), 0u);
}

// A pusher's thread that writes the batch itself hands what it was to run
// next (a connection's next request) to another worker before it waits for
// the disk, not after.
TEST_F(WriterTest, APusherWritingItsBatchHandsOnItsFollowUpBeforeTheFlush) {
  TransactionsJournal& journal = Start();
  Pusher pusher(journal, 1);
  // Running and idle, so the batch below is the pusher's to write.
  ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
  std::atomic<bool> follow_up_ran{false};
  std::atomic<bool> ran_before_flush_ended{false};
  hooks_->flush = [&] {
    ran_before_flush_ended = testing::WaitFor([&] { return follow_up_ran.load(); });
  };
  AsyncExecutor pool(2);
  pool.Start();
  pool.Post([&] {
    DeferredCalls calls;
    pusher.Push();
    // The worker's follow-up, to run after this task.
    pool.Post([&] { follow_up_ran = true; });
  });
  ASSERT_TRUE(pusher.WaitForCompleted(2));
  pool.Stop();
  EXPECT_TRUE(ran_before_flush_ended.load());
  EXPECT_EQ(pusher.Results().at(2).GetCode(), 0u);
}

TEST_F(WriterTest, GroupCommitCompletesOnlyWhatIsFlushed) {
  constexpr int kThreads = 64;
  constexpr int kPushes = 50;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> flushed{0};
  std::atomic<int> flushes{0};
  hooks_->write = [&](uint64_t offset, uint64_t size) { written = offset + size; };
  hooks_->flush = [&] {
    const uint64_t length = written.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    flushes++;
    flushed = length;
  };
  TransactionsJournal& journal = Start();
  std::vector<uint64_t> flushed_at_completion(kThreads * kPushes + 1);
  Pusher pusher(journal, 1, [&](uint64_t index, const Error&) {
    flushed_at_completion[index] = flushed.load();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto results = pusher.Results();
  ASSERT_EQ(results.size(), static_cast<size_t>(kThreads * kPushes));
  for (const auto& [index, result] : results) EXPECT_EQ(result.GetCode(), 0u) << index;
  EXPECT_LT(flushes.load() * 4, kThreads * kPushes);
  const auto ends = RecordEnds(ReadFile(dir_ / "journal"));
  ASSERT_EQ(ends.size(), results.size());
  for (const auto& [index, end] : ends) EXPECT_LE(end, flushed_at_completion[index]) << index;
  std::cout << "pushes per flush: " << double(kThreads * kPushes) / flushes.load() << "\n";
}

TEST_F(WriterTest, AFailedWriteOrFlushFailsTheBatchAndEveryLaterPush) {
  struct Case {
    std::string name;
    bool flush;  // fail the flush, else the write
    int at;      // the call that fails, from 1
    int number;  // its errno
  };
  const std::vector<Case> cases = {{"write EIO", false, 1, EIO},
                                   {"write ENOSPC", false, 3, ENOSPC},
                                   {"flush EIO", true, 2, EIO},
                                   {"flush ENOSPC", true, 4, ENOSPC}};
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("<ThreadCount>1</ThreadCount>"));
  pool.Start();
  Redundancy redundancy;
  testing::ScopedServerRole redundancy_wired{&redundancy};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto log = std::make_unique<testing::LogCapture>();
    const uint64_t disabled = redundancy.GetDisableCalls();
    TransactionsJournal& journal = Start();
    // Counted from the first push on; the writer starts after this.
    std::atomic<int> calls{0};
    auto fail = [&] {
      if (++calls == c.at) ThrowErrno(c.number);
    };
    if (c.flush) {
      hooks_->flush = fail;
    } else {
      hooks_->write = [&](uint64_t, uint64_t) { fail(); };
    }
    Pusher pusher(journal, 1);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
    journal.Flush();
    journal.FarFlush();
    EXPECT_EQ(journal.GetFirstIndex(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "journal.1.bak"));
    // A failed flush is followed by the cut's.
    EXPECT_EQ(calls.load(), c.at + (c.flush ? 1 : 0));

    for (const auto& [index, result] : pusher.Results()) {
      if (index < static_cast<uint64_t>(c.at)) {
        EXPECT_EQ(result.GetCode(), 0u) << index;
      } else {
        EXPECT_EQ(result.GetCode(), 0x980001u) << index;
        EXPECT_EQ(testing::MessageOf(result).find("System call failed with error: "), 0u);
      }
    }
    EXPECT_TRUE(testing::WaitFor([&] { return redundancy.GetDisableCalls() == disabled + 1; }));
    const std::string text = log->Text();
    log.reset();
    const size_t fatal = text.find("Fatal error: {");
    EXPECT_NE(fatal, std::string::npos);
    EXPECT_EQ(text.find("Fatal error: {", fatal + 1), std::string::npos);

    *hooks_ = Hooks();
    Restart();
    for (int index = 1; index < c.at; ++index)
      EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(index))) << index;
  }
  modules_.reset();
  pool.Stop();
}

// Slow completions make the journal's two threads swap the writer's turn;
// a flush that fails at last must not overtake an answered success.
TEST_F(WriterTest, CompletionsKeepTheIndexOrderWhileTheThreadsTakeTurns) {
  constexpr int kThreads = 8;
  constexpr int kPushes = 40;
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("<ThreadCount>1</ThreadCount>"));
  pool.Start();
  Redundancy redundancy;
  testing::ScopedServerRole redundancy_wired{&redundancy};
  for (const int failing_flush : {0, 25}) {
    SCOPED_TRACE(failing_flush);
    Fresh();
    auto log = std::make_unique<testing::LogCapture>();
    std::atomic<int> flushes{0};
    hooks_->flush = [&] {
      const int call = ++flushes;
      if (call % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (call == failing_flush) ThrowErrno(EIO);
    };
    TransactionsJournal& journal = Start();
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint32_t>> completed;  // guarded by mutex
    Pusher pusher(journal, 1, [&](uint64_t index, const Error& result) {
      {
        std::lock_guard lock(mutex);
        completed.emplace_back(index, result.GetCode());
      }
      if (index % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
      });
    }
    for (std::thread& thread : threads) thread.join();
    std::unique_lock lock(mutex);
    ASSERT_EQ(completed.size(), static_cast<size_t>(kThreads * kPushes));
    uint64_t failures = 0;
    for (size_t i = 0; i < completed.size(); ++i) {
      EXPECT_EQ(completed[i].first, i + 1);
      if (completed[i].second == 0) {
        EXPECT_EQ(failures, 0u) << "success #" << completed[i].first << " after a failure";
      } else {
        EXPECT_EQ(completed[i].second, 0x980001u);
        ++failures;
      }
    }
    EXPECT_EQ(failures != 0, failing_flush != 0);
    const uint64_t answered = completed.size() - failures;
    // A completion under the journal mutex takes it: not held across the stop.
    lock.unlock();
    log.reset();
    *hooks_ = Hooks();
    Restart();
    for (uint64_t index = 1; index <= answered; ++index)
      ASSERT_TRUE(HasRecord(modules_->Db(), PathOf(index))) << index;
  }
  modules_.reset();
  pool.Stop();
}

TEST_F(WriterTest, OutOfOrderAndOversizedPushesAreRefusedAndEndTheWrites) {
  struct Case {
    std::string name;
    uint64_t index;    // of the bad push, after 1 and 2
    size_t path_size;  // of its path
    uint32_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"out of order", 10, 8, 0x98004A, "Trying to write out-of-order transaction to log"},
      {"oversized", 3, TransactionsJournal::kMaxRecordSize, 0x980834,
       "Cannot serialize data. Not enough space in the buffer: 61440, required 61496. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    std::atomic<int> writes{0};
    hooks_->write = [&](uint64_t, uint64_t) { writes++; };
    TransactionsJournal& journal = Start();
    Pusher pusher(journal, 1);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
    const int writes_before = writes.load();

    auto bad = std::make_shared<TestTransaction>();
    bad->SetIndex(c.index);
    bad->path = std::string(c.path_size, 'x');
    std::optional<Error> result;
    bad->AddHandler([&](const Error& error) { result = error; });
    journal.Push(bad);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->GetCode(), c.code);
    EXPECT_EQ(testing::MessageOf(*result), c.message);
    EXPECT_EQ(journal.GetNextIndex(), 3u);

    ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
    EXPECT_EQ(pusher.Results().at(3).GetCode(), c.code);
    modules_->Stop();
    EXPECT_EQ(writes.load(), writes_before);
    *hooks_ = Hooks();
    EXPECT_EQ(Restart().GetNextIndex(), 3u);
  }
}

TEST_F(WriterTest, TheLargestRecordIsTakenAfterAPartialPage) {
  TransactionsJournal& journal = Start();
  Pusher pusher(journal, 1);
  ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
  auto largest = std::make_shared<TestTransaction>();
  largest->SetIndex(2);
  largest->path = std::string(TransactionsJournal::kMaxRecordSize - 56, 'x');
  std::optional<Error> result;
  std::promise<void> completed;
  largest->AddHandler([&](const Error& error) {
    result = error;
    completed.set_value();
  });
  journal.Push(largest);
  completed.get_future().wait();
  EXPECT_EQ(result->GetCode(), 0u);
  const std::string contents = ReadFile(dir_ / "journal");
  const auto ends = RecordEnds(contents);
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends.at(2) - ends.at(1), TransactionsJournal::kMaxRecordSize);
  EXPECT_EQ(contents.size() % 4096, 0u);
}

TEST_F(WriterTest, AFailedInstallationReplaysTheBatchBeingWritten) {
  TransactionsJournal& journal = Start();
  std::promise<void> entered;
  std::atomic<int> calls{0};
  hooks_->write = [&](uint64_t, uint64_t) {
    if (calls++ != 0) return;
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  const SnapshotDigest digest = journal.GetDatabaseState().data;
  Pusher pusher(journal, 1);
  pusher.Push();
  entered.get_future().wait();
  const Error error = testing::ErrorOf(
      [&] { journal.SetDatabaseState(digest, 5000, testing::BufferOf(std::string(100, 'j'))); });
  EXPECT_EQ(error.GetCode(), 0x98009Bu);
  EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(1)));
  ASSERT_TRUE(pusher.WaitForIndex(1));
  EXPECT_EQ(pusher.Results().at(1).GetCode(), 0u);
  EXPECT_EQ(journal.GetNextIndex(), 2u);
}

}  // namespace
}  // namespace Vardent
