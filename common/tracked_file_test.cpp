// Tracked file: every timed operation reports its task, also when it fails.
#include "common/tracked_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"

namespace Vardent {
namespace {

using testing::ErrorOf;

// One reported task, with what happened around it.
struct Task {
  std::string name;
  int64_t kind;
  uint64_t data_size;
  // Events of the recording file seen while the timer lived.
  std::vector<std::string> events;
};

// Keeps every task that its timers report, and the events of a scripted file
// so that a task shows which operations ran inside its timing.
class RecordingAccountant final : public Schedule::StatisticsAccountant {
 public:
  // Lives for one operation of the tracked file. Its constructor clears the events seen so far and
  // its destructor collects the new ones, so a task holds just what happened between the two.
  class Timer final : public Schedule::TaskTimer {
   public:
    Timer(RecordingAccountant& owner, const Schedule::TaskAttributes& attributes)
        : owner_(owner), task_{attributes.name, attributes.kind, 0, {}} {
      // Empties the accountant's list; an event from before the timer would otherwise be counted
      // as part of this task. The destructor replaces what is stored here.
      task_.events = owner_.TakeEvents();
    }
    void SetDataSize(uint64_t size) override { task_.data_size = size; }
    // The task becomes visible to TakeTasks only now, so a timer that is still held shows up as a
    // missing task.
    ~Timer() override {
      task_.events = owner_.TakeEvents();
      owner_.Report(std::move(task_));
    }

   private:
    // A plain reference: the accountant must outlive its timers. It does, as TrackedFile shares
    // ownership of it and keeps each timer only for the length of a call.
    RecordingAccountant& owner_;
    Task task_;
  };

  std::shared_ptr<Schedule::TaskTimer> CreateTimer(
      const Schedule::TaskAttributes& attributes) override {
    // Thrown before a timer exists, so nothing is reported for the refused operation.
    if (fail_) throw std::runtime_error("accountant is gone");
    return std::make_shared<Timer>(*this, attributes);
  }

  void Event(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // Hands over the tasks and leaves the list empty, so each check sees only what was reported
  // since the last one.
  std::vector<Task> TakeTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(tasks_);
  }
  void FailCreation() { fail_ = true; }

 private:
  // Takes the lock itself, as Report does. The mutex is not recursive, so neither may be called
  // with it held.
  std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(events_);
  }
  void Report(Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }

  std::mutex mutex_;  // guards events_ and tasks_
  std::vector<std::string> events_;
  std::vector<Task> tasks_;
  bool fail_ = false;
};

// Notes each operation with the accountant and then fails it, or shrinks a
// buffer as an attribute read does.
class ScriptedFile final : public File {
 public:
  ScriptedFile(RecordingAccountant& accountant, bool fail) : accountant_(accountant), fail_(fail) {}

  void Truncate(uint64_t) override { Run("Truncate"); }
  void Clone(const std::shared_ptr<File>&) override { Run("Clone"); }
  void PunchHole(uint64_t, uint64_t) override { Run("PunchHole"); }
  AllocationMap GetAllocationMap(uint64_t, uint64_t) override {
    Run("GetAllocationMap");
    return {{1, 2}};
  }
  void Write(uint64_t, const ConstBuffer&) override { Run("Write"); }
  void SyncRange(uint64_t, uint64_t) override { Run("SyncRange"); }
  uint64_t TryRead(uint64_t, const MutableBuffer&) override {
    Run("TryRead");
    return 0;
  }
  void Flush() override { Run("Flush"); }
  void SetXAttr(const std::string&, const ConstBuffer&) override { Run("SetXAttr"); }
  void GetXAttr(const std::string&, MutableBuffer& value) override {
    Run("GetXAttr");
    // Shrinks the test's buffer from 10 to 3. The expected data size of 10 thus shows that the
    // wrapper read the size before the call.
    value.SetSize(3);
  }

 private:
  // Notes the event before failing, so that a failed operation also proves it ran while its timer
  // lived.
  void Run(const char* operation) {
    accountant_.Event(operation);
    if (fail_) VARDENT_THROW(0x980001, "common/tracked_file_test", 1, "Run", "Failed.");
  }

  RecordingAccountant& accountant_;
  const bool fail_;
};

// The parameter tells whether the scripted file fails its operations.
class TrackedFileTest : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<RecordingAccountant> accountant_ = std::make_shared<RecordingAccountant>();
};

TEST_P(TrackedFileTest, ReportsEachTimedOperation) {
  const bool fail = GetParam();
  // The scripted file and the wrapper share one accountant; that is what lets events be matched to
  // the timer alive at that moment.
  const auto file = std::make_shared<TrackedFile>(
      std::make_shared<ScriptedFile>(*accountant_, fail), accountant_);
  char bytes[64] = {};
  MutableBuffer attribute(bytes, 10);
  // Kinds are written as numbers, 0 for a data transfer and 1 for a metadata operation, so a
  // changed constant is noticed. FlushData expects the event "Flush" because ScriptedFile does not
  // override FlushData, and the call ends in its Flush. Passing the file as its own clone source
  // is harmless here, since the scripted Clone ignores it.
  const struct {
    std::function<void()> call;
    const char* operation;
    const char* task;
    int64_t kind;
    uint64_t data_size;
  } cases[] = {
      {[&] { file->Truncate(5); }, "Truncate", "FileTruncate", 1, 0},
      {[&] { file->Clone(file); }, "Clone", "FileClone", 1, 0},
      {[&] { file->PunchHole(0, 8); }, "PunchHole", "FilePunchHole", 1, 0},
      {[&] {
         EXPECT_EQ(file->GetAllocationMap(0, 8), (AllocationMap{{1, 2}}));
       },
       "GetAllocationMap", "FileGetAllocationMap", 1, 0},
      {[&] { file->Write(0, ConstBuffer(bytes, 40)); }, "Write", "FileWrite", 0, 40},
      {[&] { file->SyncRange(0, 8); }, "SyncRange", "FileSyncRange", 1, 0},
      {[&] { file->TryRead(0, MutableBuffer(bytes, 64)); }, "TryRead", "FileTryRead", 0, 64},
      {[&] { file->Flush(); }, "Flush", "FileFlush", 1, 0},
      {[&] { file->FlushData(); }, "Flush", "FileFlush", 1, 0},
      {[&] { file->SetXAttr("user.a", ConstBuffer(bytes, 7)); }, "SetXAttr", "SetXAttr", 1, 7},
      {[&] { file->GetXAttr("user.a", attribute); }, "GetXAttr", "GetXAttr", 1, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    if (fail) {
      // The wrapper must let the file's own error through, message included.
      const Error error = ErrorOf(c.call);
      EXPECT_STREQ(error.GetMessage().Get(), "Failed.");
    } else {
      c.call();
    }
    const std::vector<Task> tasks = accountant_->TakeTasks();
    // Exactly one task: an operation that went through a second timed method of the wrapper would
    // report two.
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].name, c.task);
    EXPECT_EQ(tasks[0].kind, c.kind);
    EXPECT_EQ(tasks[0].data_size, c.data_size);
    // The operation ran inside the task's timing.
    EXPECT_EQ(tasks[0].events, std::vector<std::string>{c.operation});
  }
}

INSTANTIATE_TEST_SUITE_P(SucceedingAndFailing, TrackedFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Failing" : "Succeeding"; });

// Runs the wrapper over a real file. Members are built in this order and destroyed in reverse:
// file_ needs the directory and the accountant, and is released before both.
class TrackedLinuxFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::shared_ptr<RecordingAccountant> accountant_ = std::make_shared<RecordingAccountant>();
  std::shared_ptr<File> file_ = std::make_shared<TrackedFile>(
      std::make_shared<LinuxFile>(dir_ / "data", O_RDWR | O_CREAT), accountant_);
};

// The file ends at 4096, so a read from there returns 0 bytes, yet its task carries the 100 that
// were asked for.
TEST_F(TrackedLinuxFileTest, ReportsWhatWasAskedNotWhatWasDone) {
  const std::vector<char> data(4096, 'd');
  file_->Write(0, ConstBuffer(data.data(), data.size()));
  char buffer[100];
  EXPECT_EQ(file_->TryRead(4096, MutableBuffer(buffer, sizeof(buffer))), 0u);
  const std::vector<Task> tasks = accountant_->TakeTasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].name, "FileWrite");
  EXPECT_EQ(tasks[0].kind, 0);
  EXPECT_EQ(tasks[0].data_size, 4096u);
  EXPECT_EQ(tasks[1].name, "FileTryRead");
  EXPECT_EQ(tasks[1].data_size, 100u);
}

TEST_F(TrackedLinuxFileTest, QueriesMappingsAndLocksAreNotTimed) {
  file_->Truncate(8192);
  // Truncate is timed; its task is dropped here so that the final check covers only the calls
  // below.
  accountant_->TakeTasks();
  EXPECT_EQ(file_->GetSize(), 8192u);
  file_->GetRealSize();
  FileStat stat;
  file_->GetFileStat(stat);
  file_->Allocate(0, 4096);
  file_->Advise(0, 4096);
  auto mapping = file_->MapForWrite(0, 4096);
  memcpy(mapping->GetData(), "kept", 4);
  file_->LockShared();
  file_->LockExclusive();
  file_->Unlock();
  EXPECT_GE(file_->GetPlatformHandle(), 0);
  EXPECT_TRUE(accountant_->TakeTasks().empty());

  // A mapping made through the wrapper outlives it.
  file_.reset();
  EXPECT_EQ(std::string(static_cast<const char*>(mapping->GetData()), 4), "kept");
}

// The timer is created before the write is passed on, so the exception reaches the caller and the
// file stays empty.
TEST_F(TrackedLinuxFileTest, FailingAccountantStopsTheOperation) {
  accountant_->FailCreation();
  EXPECT_THROW(file_->Write(0, ConstBuffer("x", 1)), std::runtime_error);
  EXPECT_EQ(file_->GetSize(), 0u);
}

// Every thread writes its own blocks, with no overlap: thread 1 starts at block 50, offset 3200,
// and the last write is block 199, offset 12736. The file therefore ends at 12800 bytes, which is
// 4 * 50 * 64.
TEST_F(TrackedLinuxFileTest, ThreadsShareOneFile) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      char block[64];
      memset(block, 'a' + t, sizeof(block));
      for (int i = 0; i < kWrites; ++i) {
        file_->Write((t * kWrites + i) * sizeof(block), ConstBuffer(block, sizeof(block)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // One task for each write, 200 in all; a report lost between threads would lower the count.
  EXPECT_EQ(accountant_->TakeTasks().size(), static_cast<size_t>(kThreads * kWrites));
  EXPECT_EQ(file_->GetSize(), kThreads * kWrites * 64u);
}

}  // namespace
}  // namespace Vardent
