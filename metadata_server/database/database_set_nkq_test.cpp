// SetNKQ: refusals, the rewrite of one K's records and fragments, and the
// temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/exception.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/namespace_test_util.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/servers_monitor.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "requests/reported_states.h"

namespace Vardent {
namespace {

// Far longer than a test runs, so a dropped chunk is still in the garbage heap when a test looks
// for it or SetNKQ takes it back.
constexpr int64_t kHour = 3'600'000'000'000;
constexpr char kTemporaryName[] = ".set_nkq.tmp";

class SetNKQTest : public ::testing::Test {
 protected:
  SetNKQTest() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / ("set_nkq_test." + std::to_string(getpid()));
    std::filesystem::create_directories(folder_);
    previous_ = std::filesystem::current_path();
    // SetNKQ opens its temporary file by a bare relative name, so the current directory decides
    // where it lands. The tests check for it by the same bare name.
    std::filesystem::current_path(folder_);
    database_->GetGarbageHeap().SetRemoveDelay(kHour);
    // Storage requests are swallowed here, so no test depends on a storage server answering.
    database_->SetStorageRequestSender([](std::string const&, std::shared_ptr<BasicRequest>,
                                          std::function<void(Error const&)>) {});
  }
  ~SetNKQTest() override {
    // The database goes while its folder still exists, and the folder stops being the current
    // directory before it is removed.
    database_.reset();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
  }
  // A file of one fragment `id` with the given counts.
  void Make(std::string const& path, uint64_t id, uint8_t n, uint8_t k, uint8_t q, bool full) {
    try {
      // The single fragment ends at 12288, so size 12288 makes it full and size 10 leaves it
      // partial. SetNKQ wants N chunks of a full fragment and max(N, Q) of a partial one.
      database_->SetFragment({.time = 1000,
                              .path = path,
                              .isMaster = true,
                              .newId = id,
                              .physicalSize = 100,
                              .size = full ? 12288 : 10,
                              .n = n,
                              .k = k,
                              .q = q,
                              .fragmentSize = 12288});
    } catch (const Error& error) {
      FAIL() << ErrorToText(error);
    }
  }
  std::map<std::string, FileInfo> All() {
    std::map<std::string, FileInfo> all;
    for (auto const& name : names_) all[name] = database_->GetFileInfo(name);
    return all;
  }

  std::filesystem::path folder_;
  std::filesystem::path previous_;
  std::vector<std::string> names_;
  // Declared before the database, so it is built first and destroyed last.
  std::unique_ptr<ServersMonitor> servers_ = std::make_unique<ServersMonitor>();
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
};

TEST_F(SetNKQTest, Refusals) {
  struct Case {
    uint8_t n, k, q;
    const char* text;
  };
  // The first two fail because K 4 exceeds min(N, Q) = 3. In the last two K is not above the
  // minimum, so only the separate test for K 0 refuses them.
  const Case cases[] = {{3, 4, 5, "Wrong N/K/Q: 3/4/5."},
                        {5, 4, 3, "Wrong N/K/Q: 5/4/3."},
                        {0, 0, 0, "Wrong N/K/Q: 0/0/0."},
                        {4, 0, 4, "Wrong N/K/Q: 4/0/4."}};
  for (const Case& c : cases) {
    try {
      database_->SetNKQ(c.n, c.k, c.q);
      ADD_FAILURE() << c.text;
    } catch (const Error& error) {
      EXPECT_EQ(error.GetCode(), 0x98005Cu);
      EXPECT_NE(ErrorToText(error).find(c.text), std::string::npos) << ErrorToText(error);
    }
  }
  // The refusal is thrown before the temporary file is created.
  EXPECT_FALSE(std::filesystem::exists(kTemporaryName));
  // K equal to both N and Q is the tightest accepted case. The database is empty here, so the
  // snapshot has no node to patch.
  database_->SetNKQ(4, 4, 4);
}

TEST_F(SetNKQTest, OnlyRecordsOfTheKChangeAndOnlyInNAndQ) {
  // The fixed seed gives the same files on every run.
  std::mt19937 random(3);
  for (int i = 0; i < 300; ++i) {
    // K runs from 1 to 3, with N = K + 1 and Q = K + 2. Files of K 2 thus start as 3/2/4 and
    // should end as 5/2/6, while 2/1/3 and 4/3/5 must stay.
    const uint8_t k = static_cast<uint8_t>(random() % 3 + 1);
    names_.push_back("f" + std::to_string(i));
    Make(names_.back(), 100 + i, k + 1, k, k + 2, random() % 2 == 0);
  }
  // SetNKQ creates the file with O_EXCL, which fails on an existing name, so this leftover must be
  // unlinked first.
  std::ofstream(kTemporaryName) << "stale";
  const auto before = All();
  database_->SetNKQ(5, 2, 6);
  EXPECT_FALSE(std::filesystem::exists(kTemporaryName));
  const auto after = All();
  for (auto const& [name, info] : before) {
    // Comparing the whole value also catches a patch that touches a neighbouring field.
    FileInfo expected = info;
    if (info.k == 2) {
      expected.n = 5;
      expected.q = 6;
    }
    EXPECT_EQ(after.at(name), expected) << name;
  }
}

TEST_F(SetNKQTest, FragmentsDropAndTakeBackChunks) {
  Server const* s1 = servers_->AddServer("s1:1");
  Make("low", 7, 4, 2, 6, false);  // wants 6
  // A chunk id holds the slot in its low four bits, below the fragment id.
  for (uint64_t slot = 0; slot < 6; ++slot) database_->AddChunk((7 << 4) | slot, s1);
  Make("up", 8, 2, 2, 2, true);  // wants 2
  database_->AddChunk(8 << 4, s1);
  // Slots 2 and 3 lie beyond the two chunks wanted so far. They become useful once N rises to 4.
  database_->GetGarbageHeap().Drop((8 << 4) | 2, s1);
  database_->GetGarbageHeap().Drop((8 << 4) | 3, s1);

  database_->SetNKQ(4, 2, 4);  // 7 now wants 4; 8 unchanged
  const FragmentChunks* low = database_->FindFragment(7);
  // The fragment is partial, so it wants max(4, 4) = 4 of the 6 chunks held. Slots are emptied
  // from the highest down, which drops 5 and 4 into the garbage heap.
  EXPECT_EQ(low->wanted, 4);
  EXPECT_EQ(low->CountServers(), 4);
  EXPECT_EQ(low->GetServer(5), nullptr);
  EXPECT_EQ(low->GetServer(4), nullptr);
  EXPECT_TRUE(database_->GetGarbageHeap().Contains((7 << 4) | 5, s1));
  EXPECT_TRUE(database_->GetGarbageHeap().Contains((7 << 4) | 4, s1));
  const FragmentChunks* up = database_->FindFragment(8);
  EXPECT_EQ(up->wanted, 4);  // full: N
  // A raised count makes SetNKQ offer the garbage heap's chunks for placement again, which brings
  // back both without a copy.
  EXPECT_EQ(up->GetServer(2), s1);
  EXPECT_EQ(up->GetServer(3), s1);
  EXPECT_FALSE(database_->GetGarbageHeap().Contains((8 << 4) | 2, s1));
}

// SetNKQ as a journaled transaction: a restart replays it to the same
// database, and the journal keeps the snapshot it continues although the
// database now lives in its unnamed file.
TEST(SetNKQJournalTest, RestartReplaysTheChange) {
  testing::TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  ServersMonitor servers;
  testing::JournalModules modules(dir.Path(), "1000000000");
  std::ofstream(modules.Path("journal"));
  auto restart = [&] {
    // The factory is set before the start, since replay has to build transactions from the
    // journal.
    modules.Remake().SetTransactionFactory(&MakeTransaction);
    modules.Journal().Start();
  };
  restart();
  // The journal is looked up at each push, so the hook still reaches the current one after a
  // restart.
  Transaction::SetJournalPush(
      [&](const std::shared_ptr<Transaction>& t) { modules.Journal().Push(t); });
  uint64_t index = modules.Journal().GetNextIndex();
  // Runs one transaction and waits for its handler, so the captured promise outlives its use. The
  // indexes are counted here, which lets the end of the test compare them with the journal's.
  auto process = [&](const std::shared_ptr<Transaction>& t) {
    std::promise<Error> done;
    t->SetIndex(index++);
    t->SetState(RedundancyTraits::Solo);
    t->AddHandler([&](const Error& result) { done.set_value(result); });
    t->Process();
    return done.get_future().get();
  };
  std::vector<std::string> names;
  // Even files are full with 3/2/4, odd ones partial with 4/3/5, so the later change for K 2 must
  // touch just the even ones.
  for (int i = 0; i < 12; ++i) {
    auto fragment = std::make_shared<SetFragmentTransaction>();
    fragment->path = "/f" + std::to_string(i);
    fragment->fragmentId = 100 + i;
    fragment->physicalSize = 100;
    fragment->logicalSize = i % 2 == 0 ? 12288 : 10;
    fragment->k = static_cast<uint8_t>(2 + i % 2);
    fragment->n = fragment->k + 1;
    fragment->q = fragment->k + 2;
    fragment->fragmentSize = 12288;
    ASSERT_EQ(process(fragment).GetCode(), 0u) << fragment->path;
    names.push_back(fragment->path);
  }
  modules.Journal().Flush();
  // Read before SetNKQ runs, to name the snapshot from which the journal continues.
  const TransactionsJournalFormat::DatabaseState state = modules.Journal().GetDatabaseState();
  SnapshotDigest continued{};
  std::copy(state.data.begin(), state.data.end(), continued.begin());

  auto nkq = std::make_shared<SetNKQTransaction>();
  nkq->n = 5;
  nkq->k = 2;
  nkq->q = 6;
  ASSERT_EQ(process(nkq).GetCode(), 0u);
  // Takes the database from the modules at each call, so after the restart it describes the
  // rebuilt one.
  const auto dump = [&] {
    return testing::DescribeQueries(modules.Db(), names, {"/"}) +
           testing::DescribeFragments(modules.Db());
  };
  const std::string changed = dump();
  EXPECT_NE(changed.find(",5,2,6,"), std::string::npos) << changed;
  try {
    modules.Journal().DropSnapshot(continued);
    ADD_FAILURE() << "dropped the snapshot the journal continues";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980034u);
  }

  restart();
  // Equal indexes show that replay reached the last transaction processed, SetNKQ itself.
  EXPECT_EQ(modules.Journal().GetNextIndex(), index);
  EXPECT_EQ(dump(), changed);
  // The hook refers to locals of this test, so it is cleared before they go.
  Transaction::SetJournalPush(nullptr);
  modules.Stop();
  std::filesystem::current_path(previous);
}

}  // namespace
}  // namespace Vardent
