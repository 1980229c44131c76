// The journal under faults, through its folder seam: one owner, an empty
// journal only as a fresh start, failed snapshots that fail nothing, and
// failed writes that never come back while what was answered stays.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_delegate.h"
#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "metadata_server/database/snapshot_format.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

using testing::ErrorOf;
using testing::HasRecord;
using testing::JournalModules;
using testing::PathOf;
using testing::Pusher;
using testing::ReadFile;
using testing::ServiceSection;
using testing::TempDir;
using testing::TextHas;

constexpr char kNoSnapshots[] = "1000000000";

enum class Where {
  kNone,
  kSnapshotOpen,  // of a temporary snapshot
  kSnapshotWrite,
  kSnapshotFlush,
  kSnapshotRename,  // of a temporary snapshot to its digest name
  kJournalOpen,     // of a new journal
  kJournalWrite,    // the writer's pages, after they reached the file
  kJournalFlush,    // the writer's fsync, after it was done
};

// One fault: the `at`-th operation at `where` throws errno `number`; with
// `cut_fails` every later truncate of a journal throws too.
struct Fault {
  Where where = Where::kNone;
  int number = 0;
  int at = 1;
  bool cut_fails = false;
  std::atomic<int> calls{0};
  std::atomic<int> fired{0};

  // Whether this operation fails.
  bool Hit(Where here) {
    if (here != where || ++calls != at) return false;
    ++fired;
    return true;
  }
};

[[noreturn]] void ThrowErrno(int number) {
  VARDENT_THROW_API_FAIL_NUMBER(0x980001, number, "test", 1, "Inject");
}

bool IsSnapshotTemporary(const std::string& name) {
  return name.rfind("snapshot.", 0) == 0 && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".tmp") == 0;
}

class FaultyFile final : public FileDelegateBase {
 public:
  FaultyFile(std::shared_ptr<File> target, std::shared_ptr<Fault> fault, bool journal)
      : FileDelegateBase(*target),
        target_(std::move(target)),
        fault_(std::move(fault)),
        journal_(journal) {}

  void Write(uint64_t offset, const ConstBuffer& data) override {
    if (!journal_ && fault_->Hit(Where::kSnapshotWrite)) ThrowErrno(fault_->number);
    FileDelegateBase::Write(offset, data);
    if (journal_ && fault_->Hit(Where::kJournalWrite)) ThrowErrno(fault_->number);
  }
  void Flush() override {
    if (!journal_ && fault_->Hit(Where::kSnapshotFlush)) ThrowErrno(fault_->number);
    FileDelegateBase::Flush();
    if (journal_ && fault_->Hit(Where::kJournalFlush)) ThrowErrno(fault_->number);
  }
  void Truncate(uint64_t size) override {
    if (journal_ && fault_->cut_fails && fault_->fired.load() != 0) ThrowErrno(fault_->number);
    FileDelegateBase::Truncate(size);
  }

 private:
  std::shared_ptr<File> target_;
  std::shared_ptr<Fault> fault_;
  const bool journal_;
};

class FaultyDir final : public DirDelegate {
 public:
  FaultyDir(std::shared_ptr<Dir> target, std::shared_ptr<Fault> fault)
      : DirDelegate(std::move(target)), fault_(std::move(fault)) {}

  std::shared_ptr<File> OpenFile(const std::string& name, int flags) override {
    const bool temporary = IsSnapshotTemporary(name);
    if (temporary && fault_->Hit(Where::kSnapshotOpen)) ThrowErrno(fault_->number);
    if (name == "journal.tmp" && fault_->Hit(Where::kJournalOpen)) ThrowErrno(fault_->number);
    std::shared_ptr<File> file = DirDelegate::OpenFile(name, flags);
    const bool journal = name == "journal" || name == "journal.tmp";
    if (!temporary && !journal) return file;
    return std::make_shared<FaultyFile>(std::move(file), fault_, journal);
  }
  void Rename(const std::string& from, const std::string& to,
              const std::shared_ptr<Dir>& destination) override {
    if (IsSnapshotTemporary(from) && fault_->Hit(Where::kSnapshotRename))
      ThrowErrno(fault_->number);
    DirDelegate::Rename(from, to, destination);
  }

 private:
  std::shared_ptr<Fault> fault_;
};

class JournalFaultsTest : public ::testing::Test {
 protected:
  JournalFaultsTest() { Fresh(); }

  // An empty journal alone in the folder: a fresh start.
  void Fresh() {
    modules_.reset();
    for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove_all(entry.path());
    std::ofstream(dir_ / "journal");
  }
  // New modules over the folder with `fault` in its seam, started.
  TransactionsJournal& Start(const std::string& fileSizeBase, std::shared_ptr<Fault> fault) {
    modules_.reset();
    modules_ = std::make_unique<JournalModules>(dir_.Path(), fileSizeBase);
    modules_->Remake([fault](const std::string& path) {
      return std::shared_ptr<Dir>(std::make_shared<FaultyDir>(Dir::Make(path, false), fault));
    });
    modules_->Journal().Start();
    return modules_->Journal();
  }
  // The folder's snapshots that neither the journal nor a backup of it names.
  std::vector<std::string> OrphanSnapshots() const {
    std::set<std::string> named;
    std::vector<std::string> snapshots;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      const std::string name = entry.path().filename().string();
      const bool backup = name.rfind("journal.", 0) == 0 && name.size() > 4 &&
                          name.compare(name.size() - 4, 4, ".bak") == 0;
      if (name == "journal" || backup) {
        const auto format = TransactionsJournalFormat::Detect(
            std::make_shared<LinuxFile>(entry.path().string(), O_RDONLY));
        named.insert(SnapshotDigestName("snapshot", format->GetDatabaseState().data));
      } else if (name.rfind("snapshot.", 0) == 0 && name.size() == 9 + 64) {
        snapshots.push_back(name);
      }
    }
    std::vector<std::string> orphans;
    for (const std::string& name : snapshots)
      if (named.count(name) == 0) orphans.push_back(name);
    return orphans;
  }
  // The folder's names ending in ".tmp".
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) names.push_back(name);
    }
    return names;
  }

  TempDir dir_;
  std::unique_ptr<JournalModules> modules_;
};

TEST_F(JournalFaultsTest, ASecondJournalOnTheFolderRefusesAndTouchesNothing) {
  TransactionsJournal& first = Start(kNoSnapshots, std::make_shared<Fault>());
  Pusher pusher(first, 1);
  ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
  const std::string before = ReadFile(dir_ / "journal");

  {
    // Only the journal: a second database would take the first one's place.
    TransactionsJournal second;
    second.LoadConfiguration(
        *ServiceSection(JournalModules::Configuration(dir_.Path(), kNoSnapshots)));
    const Error refused = ErrorOf([&] { second.Start(); });
    EXPECT_EQ(refused.GetCode(), 0x980034u);
    EXPECT_TRUE(TextHas(refused, "Journal file '" + dir_ / "journal" +
                                     "' is in use by another server (lock file '" +
                                     dir_ / "journal.lock" + "')."));
  }
  EXPECT_EQ(ReadFile(dir_ / "journal"), before);

  // The owner goes on and loses nothing.
  ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
  for (const auto& [index, result] : pusher.Results()) EXPECT_EQ(result.GetCode(), 0u) << index;
  EXPECT_NO_THROW(first.CheckServable());
  modules_->Stop();
  EXPECT_NO_THROW(first.CheckServable());  // stopped, not failed
  modules_->Restart();
  EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(1)));
  EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(2)));
}

TEST_F(JournalFaultsTest, AnEmptyJournalIsAFreshStartOnlyInAFolderWithoutState) {
  struct Case {
    std::string name;
    std::string beside;  // a file next to the empty journal
    bool refused;
    bool empty_namespace = false;  // `beside` is as long as the empty namespace's snapshot
  };
  const std::vector<Case> cases = {
      {"alone", "", false},
      {"beside a snapshot", "snapshot." + std::string(64, 'a'), true},
      {"beside the legacy snapshot", "snapshot", true},
      {"beside a journal backup", "journal.17.bak", true},
      {"beside a temporary snapshot", "snapshot.3.tmp", false},
      // An emptied first journal, as far as the folder tells: the mark of a
      // fresh start cut short is not there.
      {"beside the snapshot of an empty namespace", "snapshot." + std::string(64, 'e'), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!c.beside.empty()) {
      std::ofstream(dir_ / c.beside)
          << (c.refused && !c.empty_namespace ? std::string("state")
                                              : std::string(SnapshotFormat::kEmptySize, '\0'));
    }
    JournalModules modules(dir_.Path());
    if (!c.refused) {
      modules.Remake().Start();
      EXPECT_EQ(fs::file_size(dir_ / "journal"), 4096u);
      modules.Stop();
      continue;
    }
    const Error error = ErrorOf([&] { modules.Remake().Start(); });
    EXPECT_EQ(error.GetCode(), 0x98004Fu);
    EXPECT_TRUE(TextHas(error, "Journal file '" + dir_ / "journal" + "' is empty but '" +
                                   dir_ / c.beside + "' is beside it; refusing a fresh start."));
    EXPECT_EQ(fs::file_size(dir_ / "journal"), 0u);
    modules.Stop();
  }

  // Folders that runs of the journal leave.
  struct Run {
    std::string name;
    Where where;  // the fresh start fails here, at the `at`-th time
    int at;
  };
  const std::vector<Run> runs = {
      {"emptied after changes, only the empty namespace's snapshot beside it", Where::kNone, 0},
      {"a fresh start cut short making its mark", Where::kJournalOpen, 1},
      {"a fresh start cut short naming its snapshot", Where::kSnapshotRename, 1},
      {"a fresh start cut short before its first journal", Where::kJournalOpen, 2},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    Fresh();
    auto fault = std::make_shared<Fault>();
    fault->where = run.where;
    fault->at = run.at;
    fault->number = EIO;
    std::string named;  // what a refusal names
    if (run.where == Where::kNone) {
      Pusher pusher(Start(kNoSnapshots, fault), 1);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
      modules_.reset();
      // The snapshot the first journal names.
      const std::string header = ReadFile(dir_ / "journal");
      ASSERT_GT(header.size(), 4096u);
      SnapshotDigest digest{};
      std::memcpy(digest.data(), header.data() + 24, digest.size());
      named = SnapshotDigestName(dir_ / "snapshot", digest);
      ASSERT_EQ(fs::file_size(named), SnapshotFormat::kEmptySize);
      fs::resize_file(dir_ / "journal", 0);
    } else {
      EXPECT_TRUE(TextHas(ErrorOf([&] { Start(kNoSnapshots, fault); }), std::strerror(EIO)));
      EXPECT_EQ(fault->fired.load(), 1);
      modules_.reset();
      EXPECT_EQ(fs::file_size(dir_ / "journal"), 0u);
    }
    JournalModules modules(dir_.Path());
    if (named.empty()) {
      modules.Remake().Start();
      EXPECT_EQ(fs::file_size(dir_ / "journal"), 4096u);
      EXPECT_FALSE(fs::exists(dir_ / "journal.tmp"));
      modules.Stop();
      continue;
    }
    const Error error = ErrorOf([&] { modules.Remake().Start(); });
    EXPECT_EQ(error.GetCode(), 0x98004Fu);
    EXPECT_TRUE(TextHas(error, "Journal file '" + dir_ / "journal" + "' is empty but '" + named +
                                   "' is beside it; refusing a fresh start."));
    EXPECT_EQ(fs::file_size(dir_ / "journal"), 0u);
    modules.Stop();
  }
}

// A thread pool and the redundancy module, whose Disable calls count the
// fatal errors.
class WithRedundancy : public JournalFaultsTest {
 protected:
  WithRedundancy() {
    pool_.LoadConfiguration(*ServiceSection("<ThreadCount>1</ThreadCount>"));
    pool_.Start();
  }
  ~WithRedundancy() override {
    modules_.reset();
    pool_.Stop();
  }

  ThreadPool pool_;
  Redundancy redundancy_;
  testing::ScopedServerRole redundancy_wired_{&redundancy_};
};

TEST_F(WithRedundancy, AFailedSnapshotFailsNothingAndIsTriedAgainLater) {
  struct Place {
    std::string name;
    Where where;
  };
  const std::vector<Place> places = {{"snapshot open", Where::kSnapshotOpen},
                                     {"snapshot write", Where::kSnapshotWrite},
                                     {"snapshot fsync", Where::kSnapshotFlush},
                                     {"snapshot rename", Where::kSnapshotRename},
                                     {"new journal open", Where::kJournalOpen}};
  const std::vector<std::pair<std::string, int>> numbers = {
      {"EMFILE", EMFILE}, {"ENOSPC", ENOSPC}, {"EIO", EIO}};
  for (const Place& place : places) {
    for (const auto& [number_name, number] : numbers) {
      SCOPED_TRACE(place.name + " " + number_name);
      Fresh();
      auto log = std::make_unique<testing::LogCapture>();
      const uint64_t disabled = redundancy_.GetDisableCalls();
      auto fault = std::make_shared<Fault>();
      TransactionsJournal& journal = Start("8192", fault);
      fault->where = place.where;
      fault->number = number;

      // Up to the growth check that fails: every change is answered.
      Pusher pusher(journal, 1);
      const auto began = std::chrono::steady_clock::now();
      while (fault->fired.load() == 0 && pusher.Results().size() < 2000)
        ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
      ASSERT_EQ(fault->fired.load(), 1);
      EXPECT_EQ(journal.GetFirstIndex(), 1u);
      EXPECT_EQ(Temporaries(), std::vector<std::string>());
      EXPECT_EQ(OrphanSnapshots(), std::vector<std::string>());

      // The current journal goes on; the snapshot comes after the back-off.
      const auto deadline = testing::WaitDeadline() + TransactionsJournal::kSnapshotBackOffFirst;
      while (journal.GetFirstIndex() == 1 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_NE(journal.GetFirstIndex(), 1u);
      EXPECT_EQ(OrphanSnapshots(), std::vector<std::string>());
      EXPECT_GE(std::chrono::steady_clock::now() - began,
                TransactionsJournal::kSnapshotBackOffFirst);
      const auto results = pusher.Results();
      for (const auto& [index, result] : results) EXPECT_EQ(result.GetCode(), 0u) << index;
      EXPECT_NO_THROW(journal.CheckServable());
      EXPECT_EQ(redundancy_.GetDisableCalls(), disabled);
      const std::string text = log->Text();
      log.reset();
      EXPECT_NE(text.find("Failed to create snapshot: {"), std::string::npos) << text;
      EXPECT_NE(text.find(std::strerror(number)), std::string::npos) << text;
      EXPECT_EQ(text.find("Fatal error"), std::string::npos) << text;

      modules_->Stop();
      modules_->Restart();
      EXPECT_EQ(modules_->Journal().GetNextIndex(), results.size() + 1);
      for (const auto& [index, result] : results)
        EXPECT_TRUE(HasRecord(modules_->Db(), PathOf(index))) << index;
    }
  }
}

TEST_F(WithRedundancy, AFailedJournalWriteNeverComesBackAndWhatWasAnsweredStays) {
  struct Case {
    std::string name;
    Where where;
    int number;
    // A change the journal never sees is sent as soon as the first failure
    // is answered, from that answer's thread: one that changes nothing (an
    // open of the failed change's path, which the memory holds), or one
    // that fails to apply (a create of that path).
    enum class After { kNothing, kOpen, kCreate } after = After::kNothing;
  };
  const std::vector<Case> cases = {{"write EIO", Where::kJournalWrite, EIO},
                                   {"write ENOSPC", Where::kJournalWrite, ENOSPC},
                                   {"fsync EIO", Where::kJournalFlush, EIO},
                                   {"fsync ENOSPC", Where::kJournalFlush, ENOSPC},
                                   {"a change that changes nothing right after the failure reply",
                                    Where::kJournalWrite, EIO, Case::After::kOpen},
                                   {"a change that fails to apply right after the failure reply",
                                    Where::kJournalWrite, EIO, Case::After::kCreate}};
  constexpr int kThreads = 8;
  constexpr int kPushes = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto fault = std::make_shared<Fault>();
    TransactionsJournal& journal = Start(kNoSnapshots, fault);
    fault->number = c.number;
    fault->at = 5;
    fault->where = c.where;
    std::atomic<bool> opened{false};
    uint64_t open_index = 0;  // written before `opened`, by the opening thread
    Error open_result;
    Pusher::OnComplete open_after_failure = [&](uint64_t index, const Error& result) {
      if (result.GetCode() == 0 || opened.load()) return;
      auto open = std::make_shared<testing::TestTransaction>();
      open->path = PathOf(index);
      open->SetState(RedundancyTraits::Solo);
      open->on_apply = [create = c.after == Case::After::kCreate](testing::TestTransaction& self) {
        const bool held = HasRecord(*Database::Instance(), self.path);
        if (create && held)
          VARDENT_THROW(0x980003, "test", 1, "Create", "File exists: %1%.", self.path);
        if (!held) VARDENT_THROW(0x980002, "test", 1, "Open", "No such file: %1%.", self.path);
        self.SetUnchanged();
      };
      open->AddHandler([&open_result](const Error& answer) { open_result = answer; });
      try {
        open->Process();
      } catch (const Error&) {
        // Answered with it already.
      }
      open_index = index;
      opened.store(true);
    };
    Pusher pusher(journal, 1, c.after != Case::After::kNothing ? open_after_failure : nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kPushes; ++i) ASSERT_TRUE(pusher.WaitForIndex(pusher.Push()));
      });
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(pusher.WaitForCompleted(kThreads * kPushes));
    EXPECT_EQ(fault->fired.load(), 1);

    std::set<uint64_t> acknowledged;
    std::set<uint64_t> refused;
    for (const auto& [index, result] : pusher.Results())
      (result.GetCode() == 0 ? acknowledged : refused).insert(index);
    EXPECT_FALSE(acknowledged.empty());
    EXPECT_FALSE(refused.empty());
    // The memory holds the refused changes: nothing of it is served.
    EXPECT_EQ(ErrorOf([&] { journal.CheckServable(); }).GetCode(), 0x980097u);

    modules_->Stop();
    modules_->Restart();
    std::set<uint64_t> found;
    for (int index = 1; index <= kThreads * kPushes; ++index)
      if (HasRecord(modules_->Db(), PathOf(index))) found.insert(index);
    EXPECT_EQ(found, acknowledged);
    EXPECT_EQ(modules_->Journal().GetNextIndex(), acknowledged.size() + 1);
    if (c.after != Case::After::kNothing) {
      ASSERT_TRUE(opened.load());
      EXPECT_EQ(open_result.GetCode(), 0x980097u);
      EXPECT_TRUE(TextHas(open_result, "Transactions journal failed"));
      // Had it been answered, what it answered with must be there.
      if (open_result.GetCode() == 0) {
        EXPECT_EQ(found.count(open_index), 1u) << open_index;
      }
    }
    std::cout << c.name << ": acknowledged " << acknowledged.size() << ", refused "
              << refused.size() << ", found after restart " << found.size() << "\n";
  }
}

// In a child limited to 64 descriptors, connections held open use up the
// rest while the journal crosses its snapshot size: every change is
// answered into the current journal, nothing is disabled, and the snapshot
// comes once the connections close.
TEST_F(WithRedundancy, UsedUpDescriptorsDelayTheSnapshotAndFailNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status names the first broken step.
  auto scenario = [this]() -> int {
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 10;
    TransactionsJournal& journal = Start("8192", std::make_shared<Fault>());
    Pusher pusher(journal, 1);
    // Through one snapshot first: the sanitizer's type checks need
    // descriptors of their own at the first sight of a type.
    while (journal.GetFirstIndex() == 1 && pusher.Results().size() < 5000) {
      if (!pusher.WaitForIndex(pusher.Push())) return 11;
    }
    const uint64_t first = journal.GetFirstIndex();
    // The serializer of the file before the snapshot may be let go only
    // later, when no descriptor is left: one is made and let go here.
    TransactionsJournalFormat::Version4(SnapshotDigest{}, first).MakeSerializer({}).reset();

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 12;
    }
    std::vector<int> held;
    for (;;) {
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      if (client < 0) break;
      held.push_back(client);
      if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return 13;
      const int accepted = accept(listener, nullptr, nullptr);
      if (accepted < 0) break;
      held.push_back(accepted);
    }
    if (errno != EMFILE) return 14;

    for (int i = 0; i < 600; ++i) {
      if (!pusher.WaitForIndex(pusher.Push())) return 15;
    }
    if (journal.GetFirstIndex() != first) return 16;  // no descriptor for a snapshot

    for (int descriptor : held) close(descriptor);
    // Snapshots failed meanwhile: the back-off may have grown to its last.
    const auto deadline = testing::WaitDeadline() + TransactionsJournal::kSnapshotBackOffLast;
    while (journal.GetFirstIndex() == first && std::chrono::steady_clock::now() < deadline) {
      if (!pusher.WaitForIndex(pusher.Push())) return 17;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (journal.GetFirstIndex() == first) return 18;
    for (const auto& [index, result] : pusher.Results()) {
      if (result.GetCode() != 0) return 19;
    }
    if (redundancy_.GetDisableCalls() != 0) return 20;
    return 0;
  };
  EXPECT_EXIT(_exit(scenario()), ::testing::ExitedWithCode(0), "");
}

using JournalFaultsDeathTest = JournalFaultsTest;

TEST_F(JournalFaultsDeathTest, AFailedCutEndsTheProcessWithoutAnAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto fault = std::make_shared<Fault>();
        TransactionsJournal& journal = Start(kNoSnapshots, fault);
        fault->number = EIO;
        fault->at = 2;
        fault->cut_fails = true;
        fault->where = Where::kJournalWrite;
        // Any answer to the failed change ends the child with another status.
        Pusher pusher(journal, 1, [](uint64_t, const Error& result) {
          if (result.GetCode() != 0) _exit(3);
        });
        pusher.WaitForIndex(pusher.Push());
        pusher.Push();
        pusher.WaitForIndex(2);
        _exit(4);
      },
      ::testing::ExitedWithCode(TransactionsJournal::kCutFailureStatus),
      "Failed to cut journal file '.*journal' back to [0-9]+ bytes after a failed write");
}

}  // namespace
}  // namespace Vardent
