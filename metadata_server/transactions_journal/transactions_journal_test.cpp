// The journal module on real files with the real database: configuration,
// start and replay, new journals, inquiries and snapshots.
#include "metadata_server/transactions_journal/transactions_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer_serialization.h"
#include "common/crc64.h"
#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/transactions_journal/journal_test_util.h"
#include "requests/server_role_test_util.h"

namespace Vardent {
namespace {

namespace fs = std::filesystem;

using testing::AppendRecords;
using testing::ErrorOf;
using testing::HasRecord;
using testing::JournalModules;
using testing::MessageOf;
using testing::PathOf;
using testing::ReadFile;
using testing::ServiceSection;
using testing::Sha256;
using testing::TempDir;
using testing::TextHas;

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Where each record of a journal starts, by index.
std::map<uint64_t, uint64_t> RecordStarts(const std::string& journal) {
  const auto serializer = TransactionsJournalFormat::Version4(SnapshotDigest{}, 1)
                              .MakeSerializer(testing::TestFactory());
  std::map<uint64_t, uint64_t> starts;
  ConstBuffer rest(journal.data() + 4096, journal.size() - 4096);
  uint64_t at = 4096;
  while (const auto object = serializer->Deserialize(rest)) {
    starts[static_cast<Transaction&>(*object).GetIndex()] = at;
    at = journal.size() - rest.GetSize();
  }
  return starts;
}

// Flips one byte of a file.
void Damage(const std::string& path, uint64_t offset) {
  std::string data = ReadFile(path);
  data[offset] = static_cast<char>(data[offset] ^ 0x5A);
  WriteFile(path, data);
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { WriteFile(modules_.Path("journal"), ""); }

  // An empty journal alone in the folder: a fresh start.
  void Fresh() {
    for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
    WriteFile(modules_.Path("journal"), "");
  }

  // The digest the journal's header names.
  SnapshotDigest HeaderDigest() { return modules_.Journal().GetDatabaseState().data; }
  std::string SnapshotName(const SnapshotDigest& digest) {
    return SnapshotDigestName(modules_.Path("snapshot"), digest);
  }

  TempDir dir_;
  JournalModules modules_{dir_.Path()};
};

TEST_F(JournalTest, ConfigurationKeysAreRequiredAndChecked) {
  TransactionsJournal journal;
  const std::string good = JournalModules::Configuration(dir_.Path());
  std::string no_base = good;
  no_base.erase(no_base.find("<FileSizeBase>"),
                std::string("<FileSizeBase>1</FileSizeBase>").size());
  EXPECT_EQ(MessageOf(ErrorOf([&] { journal.LoadConfiguration(*ServiceSection(no_base)); })),
            "No such tag name: FileSizeBase.");
  const std::string too_near = JournalModules::Configuration(dir_.Path(), "1", "999999");
  EXPECT_EQ(MessageOf(ErrorOf([&] { journal.LoadConfiguration(*ServiceSection(too_near)); })),
            "The check parameter FarFlushDistance ended with error.");
  EXPECT_EQ(MessageOf(ErrorOf([&] { journal.LoadConfiguration(*ServiceSection("")); })),
            "No such tag name: TransactionsJournal.");
  journal.LoadConfiguration(*ServiceSection(good));
}

TEST_F(JournalTest, FreshStartWritesTheFirstSnapshotAndJournal) {
  fs::remove(modules_.Path("journal"));
  const Error missing = ErrorOf([&] { modules_.Restart(); });
  EXPECT_EQ(missing.GetCode(), 0x980001u);
  EXPECT_TRUE(TextHas(missing, "(Start) System call failed with error:"));

  WriteFile(modules_.Path("journal"), "");
  TransactionsJournal& journal = modules_.Restart();
  EXPECT_EQ(journal.GetNextIndex(), 1u);
  EXPECT_EQ(journal.GetFirstIndex(), 1u);
  EXPECT_EQ(journal.GetDataEnd(), 4096u);
  EXPECT_EQ(fs::file_size(modules_.Path("journal")), 4096u);
  const SnapshotDigest digest = HeaderDigest();
  EXPECT_EQ(journal.GetDatabaseState().type, 2u);
  EXPECT_EQ(Sha256(ReadFile(SnapshotName(digest))), digest);
  EXPECT_EQ(journal.GetLastSnapshotSize(), fs::file_size(SnapshotName(digest)));
  EXPECT_FALSE(fs::exists(modules_.Path("journal.tmp")));

  // A header alone: nothing to replay.
  TransactionsJournal& again = modules_.Restart();
  EXPECT_EQ(again.GetNextIndex(), 1u);
  EXPECT_EQ(again.GetDataEnd(), 4096u);
  EXPECT_EQ(HeaderDigest(), digest);
}

TEST_F(JournalTest, StartReplaysAndJudgesWhatFollowsTheLastGoodRecord) {
  // Where the record of each index starts in the journal of records 1 to 600.
  std::map<uint64_t, uint64_t> start;
  struct Case {
    std::string name;
    // Changes the journal of records 1 to 600 (about 60 bytes each).
    std::function<void(const std::string& path, uint64_t recordsEnd)> damage;
    uint64_t next;      // 0: some index before the damage
    std::string error;  // part of the start's failure; "" when it succeeds
    bool warned;        // whether the cut is logged as "Discarded ..."
    // A failure for the intact record `intact` after the damaged `damaged`
    // logs where both start.
    uint64_t damaged = 0;
    uint64_t intact = 0;
  };
  const std::vector<Case> cases = {
      {"whole", [](const std::string&, uint64_t) {}, 601, "", false},
      {"partial tail",
       [](const std::string& path, uint64_t end) { fs::resize_file(path, end - 20); }, 600, "",
       true},
      // The padding of the last page, as every clean stop leaves it.
      {"zero page after the records",
       [](const std::string& path, uint64_t end) { fs::resize_file(path, end + 4096); }, 601, "",
       false},
      // A torn write cuts the last batch only: what follows the damage here
      // was written, and acknowledged, after it.
      {"damaged record, intact record after it",
       [&](const std::string& path, uint64_t) { Damage(path, start[100] + 45); }, 0,
       "Hole in transaction journal file: ", false, 100, 101},
      {"damaged size field, intact record after it",
       [&](const std::string& path, uint64_t) { Damage(path, start[300] + 7); }, 0,
       "Hole in transaction journal file: ", false, 300, 301},
      {"zeroed sector, intact records after it",
       [&](const std::string& path, uint64_t) {
         std::string data = ReadFile(path);
         std::fill(data.begin() + start[200] + 20, data.begin() + start[209] + 20, '\0');
         WriteFile(path, data);
       },
       0, "Hole in transaction journal file: ", false, 200, 210},
      {"damaged end, zeros after it",
       [](const std::string& path, uint64_t end) {
         Damage(path, end - 20);
         fs::resize_file(path, end + 4096);
       },
       600, "", true},
      // Only a later index shows a later batch.
      {"damaged end, an earlier record after it",
       [](const std::string& path, uint64_t end) {
         Damage(path, end - 20);
         AppendRecords(path, 300, 300);
       },
       600, "", true},
      {"damage 70000 bytes from the end",
       [](const std::string& path, uint64_t end) {
         fs::resize_file(path, end + 40000);
         Damage(path, end + 40000 - 70000 + 20);
       },
       0, "Hole in transaction journal file: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    modules_.Restart();
    AppendRecords(modules_.Path("journal"), 1, 600);
    start = RecordStarts(ReadFile(modules_.Path("journal")));
    const uint64_t records_end = fs::file_size(modules_.Path("journal"));
    c.damage(modules_.Path("journal"), records_end);
    if (!c.error.empty()) {
      const std::string journal = ReadFile(modules_.Path("journal"));
      testing::LogCapture capture;
      const Error error = ErrorOf([&] { modules_.Restart(); });
      EXPECT_EQ(error.GetCode(), 0x980048u);
      EXPECT_TRUE(TextHas(error, c.error));
      EXPECT_EQ(ReadFile(modules_.Path("journal")), journal);
      if (c.damaged != 0) {
        std::ostringstream line;
        line << "Intact record #" << std::hex << std::uppercase << c.intact << std::dec
             << " at offset " << start[c.intact] << " of journal file '" << modules_.Path("journal")
             << "' follows the damaged data at offset " << start[c.damaged] << ".";
        EXPECT_NE(capture.Text().find(line.str()), std::string::npos) << capture.Text();
      }
      continue;
    }
    std::string log;
    {
      testing::LogCapture capture;
      modules_.Restart();
      log = capture.Text();
    }
    EXPECT_EQ(log.find("Discarded ") != std::string::npos, c.warned) << log;
    TransactionsJournal& journal = modules_.Journal();
    const uint64_t next = c.next != 0 ? c.next : journal.GetNextIndex();
    EXPECT_GT(next, 1u);
    EXPECT_EQ(journal.GetNextIndex(), next);
    // The file is cut to just after the last good record.
    EXPECT_EQ(journal.GetDataEnd(), fs::file_size(modules_.Path("journal")));
    EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(next - 1)));
    EXPECT_FALSE(HasRecord(modules_.Db(), PathOf(next)));
    // What was cut is never read again, even after new records.
    AppendRecords(modules_.Path("journal"), next, next + 1);
    EXPECT_EQ(modules_.Restart().GetNextIndex(), next + 2);
  }
}

TEST_F(JournalTest, ASkippedIndexFailsTheStart) {
  modules_.Restart();
  AppendRecords(modules_.Path("journal"), 1, 3);
  AppendRecords(modules_.Path("journal"), 5, 5);
  const Error error = ErrorOf([&] { modules_.Restart(); });
  EXPECT_EQ(error.GetCode(), 0x98004Au);
  EXPECT_TRUE(TextHas(error, "Unexpected transaction id: 5 in journal file '" +
                                 modules_.Path("journal") + "'. Expecting: 4."));
}

// The digest is checked while the snapshot loads and the journal replays:
// whatever the load made of the file meanwhile, the start fails on the
// digest and has written nothing.
TEST_F(JournalTest, ASnapshotChangedOnDiskFailsTheStart) {
  struct Case {
    std::string name;
    std::function<void(const std::string& snapshot, const std::string& valid_other)> change;
  };
  const std::vector<Case> cases = {
      {"a damaged node",
       [](const std::string& snapshot, const std::string&) { Damage(snapshot, 10); }},
      {"cut short",
       [](const std::string& snapshot, const std::string&) {
         fs::resize_file(snapshot, fs::file_size(snapshot) / 2);
       }},
      {"another database's snapshot that loads",
       [](const std::string& snapshot, const std::string& valid_other) {
         WriteFile(snapshot, ReadFile(valid_other));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modules_.Remake();
    for (const auto& entry : fs::directory_iterator(dir_.Path())) fs::remove(entry.path());
    WriteFile(modules_.Path("journal"), "");
    modules_.Restart();
    {
      const Database::Lock lock = modules_.Db().GetLock();
      testing::PutRecord(modules_.Db(), "/other", testing::MakeFile(1, 0, {}, 0, 0, 0));
    }
    // A snapshot of a database other than the one the header names.
    const std::string other = modules_.Path("other");
    fs::remove(other);
    {
      LinuxFile file(other, O_RDWR | O_CREAT | O_TRUNC);
      modules_.Db().TakeSnapshot(file);
    }
    modules_.Restart();
    AppendRecords(modules_.Path("journal"), 1, 300);
    // Padding that a start cuts off.
    fs::resize_file(modules_.Path("journal"), fs::file_size(modules_.Path("journal")) + 4096);
    const std::string journal = ReadFile(modules_.Path("journal"));
    const std::string name = SnapshotName(HeaderDigest());
    modules_.Remake();  // nothing maps the snapshot any more
    c.change(name, other);
    const Error error = ErrorOf([&] { modules_.Journal().Start(); });
    EXPECT_EQ(error.GetCode(), 0x98009Du);
    EXPECT_TRUE(TextHas(error, "Snapshot hash mismatch."));
    EXPECT_EQ(ReadFile(modules_.Path("journal")), journal);
  }
}

// Records are read ahead of the replay in batches: a damaged one stops the
// replay just before it wherever it lies, and a skipped index fails the
// start wherever it lies.
TEST_F(JournalTest, TheReplayStopsAtTheFirstBadRecordWhereverItLies) {
  // {records, the damaged one}. Records take about 60 bytes: those after
  // the damage stay within the bytes a start may cut.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {1000, 1},    {1000, 2},    {1000, 700},  {2050, 1023}, {2050, 1024},
      {2050, 1025}, {2050, 2047}, {2050, 2048}, {2050, 2049}, {2050, 2050}};
  for (const auto& [records, bad] : cases) {
    SCOPED_TRACE(bad);
    Fresh();
    modules_.Restart();
    AppendRecords(modules_.Path("journal"), 1, records);
    const std::string bytes = ReadFile(modules_.Path("journal"));
    // The path's length field, then the path.
    const std::string path = PathOf(bad);
    const size_t at = bytes.find(
        std::string(1, static_cast<char>(path.size())) + std::string(7, '\0') + path, 4096);
    ASSERT_NE(at, std::string::npos);
    // The records after it lost to zeros, as a torn last batch leaves them:
    // an intact one would fail the start.
    std::string damaged = bytes;
    damaged[at + 9] = static_cast<char>(damaged[at + 9] ^ 0x5A);
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at) + 10, damaged.end(), '\0');
    WriteFile(modules_.Path("journal"), damaged);
    std::string log;
    {
      testing::LogCapture capture;
      modules_.Restart();
      log = capture.Text();
    }
    std::ostringstream last;
    last << "Last restored transaction: #" << std::hex << std::uppercase << bad << ".";
    EXPECT_NE(log.find(last.str()), std::string::npos) << log;
    EXPECT_EQ(modules_.Journal().GetNextIndex(), bad);
    EXPECT_EQ(HasRecord(modules_.Db(), PathOf(bad - 1)), bad > 1);
    EXPECT_FALSE(HasRecord(modules_.Db(), PathOf(bad)));
    EXPECT_EQ(modules_.Journal().GetDataEnd(), fs::file_size(modules_.Path("journal")));
  }
  for (const uint64_t skipped : {700, 1025, 2049}) {
    SCOPED_TRACE(skipped);
    Fresh();
    modules_.Restart();
    AppendRecords(modules_.Path("journal"), 1, skipped - 1);
    AppendRecords(modules_.Path("journal"), skipped + 1, 2050);
    const Error error = ErrorOf([&] { modules_.Restart(); });
    EXPECT_EQ(error.GetCode(), 0x98004Au);
    EXPECT_TRUE(TextHas(error, "Unexpected transaction id: " + std::to_string(skipped + 1) +
                                   " in journal file '" + modules_.Path("journal") +
                                   "'. Expecting: " + std::to_string(skipped) + "."));
  }
}

TEST_F(JournalTest, AReadKeepsWhatItsCallbackHoldsAndEndsWhenTheCallbackThrows) {
  modules_.Restart();
  AppendRecords(modules_.Path("journal"), 1, 2000);
  TransactionsJournal& journal = modules_.Restart();
  // Transactions the callback keeps are never read over.
  std::vector<std::shared_ptr<Transaction>> kept;
  journal.Read(
      [&](JournalRecord& t) {
        if (t.GetIndex() % 3 == 0) kept.push_back(static_cast<Transaction&>(t).shared_from_this());
      },
      {});
  ASSERT_EQ(kept.size(), 666u);
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i]->GetIndex(), 3 * (i + 1));
    EXPECT_EQ(static_cast<testing::TestTransaction&>(*kept[i]).path, PathOf(3 * (i + 1)));
  }
  // The read ahead stops with the callback's failure.
  uint64_t seen = 0;
  const Error error = ErrorOf([&] {
    journal.Read(
        [&](JournalRecord& t) {
          seen = t.GetIndex();
          if (seen == 300) VARDENT_THROW(0x980001, "test", 1, "callback", "Stop here.");
        },
        {});
  });
  EXPECT_TRUE(TextHas(error, "Stop here."));
  EXPECT_EQ(seen, 300u);
}

TEST_F(JournalTest, VersionThreeJournalIsConverted) {
  // A legacy snapshot of a database holding /old, and a version-3 journal
  // after it from index 7.
  modules_.Remake();
  {
    const Database::Lock lock = modules_.Db().GetLock();
    testing::PutRecord(modules_.Db(), "/old", testing::MakeFile(1, 0, {}, 0, 0, 0));
  }
  {
    LinuxFile snapshot(modules_.Path("snapshot"), O_RDWR | O_CREAT | O_TRUNC);
    modules_.Db().TakeSnapshot(snapshot);
  }
  const std::string legacy = ReadFile(modules_.Path("snapshot"));
  std::string header(4096, '\0');
  const uint8_t magic[] = {0x89, 0xBD, 0xF2, 0x98, 0xFD, 0xBF, 0x41, 0xA6,
                           0x98, 0x04, 0x63, 0xE2, 0x76, 0x62, 0x4F, 0xF1};
  std::memcpy(header.data(), magic, sizeof magic);
  MutableBuffer fields(header.data() + 16, header.size() - 16);
  fields << uint64_t{3} << uint64_t{legacy.size()}
         << Crc64(0, ConstBuffer(legacy.data(), legacy.size())) << uint64_t{7};
  WriteFile(modules_.Path("journal"), header);
  AppendRecords(modules_.Path("journal"), 7, 9);

  TransactionsJournal& journal = modules_.Restart();
  EXPECT_TRUE(HasRecord(modules_.Db(), "/old"));
  EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(9)));
  EXPECT_EQ(journal.GetFirstIndex(), 10u);
  EXPECT_EQ(journal.GetNextIndex(), 10u);
  EXPECT_EQ(journal.GetDatabaseState().type, 2u);
  EXPECT_TRUE(fs::exists(SnapshotName(HeaderDigest())));
  EXPECT_FALSE(fs::exists(modules_.Path("snapshot")));
  EXPECT_EQ(ReadFile(modules_.Path("snapshot.bak")), legacy);
  EXPECT_EQ(ReadFile(modules_.Path("journal.7.bak")).substr(0, 4096), header);

  // A legacy snapshot of the wrong size or content is refused.
  for (const uint64_t offset : {uint64_t{24}, uint64_t{32}}) {
    std::string bad = header;
    bad[offset] ^= 1;
    WriteFile(modules_.Path("journal"), bad);
    WriteFile(modules_.Path("snapshot"), legacy);
    const Error error = ErrorOf([&] { modules_.Restart(); });
    EXPECT_EQ(error.GetCode(), 0x98004Fu);
    EXPECT_TRUE(TextHas(error, "Transaction log is inconsistent with snapshot."));
  }
}

TEST_F(JournalTest, NewJournalsKeepTheOldOnesAsBackupsAndFailWhole) {
  modules_.Restart();
  AppendRecords(modules_.Path("journal"), 1, 4);
  modules_.Restart();
  const std::string old_journal = ReadFile(modules_.Path("journal"));
  // A folder where the backup link belongs makes the new journal fail.
  fs::create_directory(modules_.Path("journal.1.bak"));
  const Error error = ErrorOf([&] { modules_.Journal().MakeSnapshot(); });
  EXPECT_TRUE(TextHas(error, "(InitializeJournal) System call failed with error:"));
  EXPECT_EQ(ReadFile(modules_.Path("journal")), old_journal);
  EXPECT_FALSE(fs::exists(modules_.Path("journal.tmp")));
  EXPECT_EQ(modules_.Journal().GetFirstIndex(), 1u);
  EXPECT_EQ(modules_.Journal().GetNextIndex(), 5u);

  fs::remove(modules_.Path("journal.1.bak"));
  modules_.Journal().MakeSnapshot();
  EXPECT_EQ(ReadFile(modules_.Path("journal.1.bak")), old_journal);
  EXPECT_EQ(modules_.Journal().GetFirstIndex(), 5u);
  EXPECT_EQ(fs::file_size(modules_.Path("journal")), 4096u);
  TransactionsJournal& restarted = modules_.Restart();
  EXPECT_EQ(restarted.GetNextIndex(), 5u);
  EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(4)));
}

// Without the factory no record reads: the records would be taken for a
// torn tail and cut off.
TEST_F(JournalTest, WithoutATransactionFactoryTheJournalRefusesToReplay) {
  modules_.Restart();
  AppendRecords(modules_.Path("journal"), 1, 4);
  modules_.Remake();  // lets the lock file go
  const std::string before = ReadFile(modules_.Path("journal"));
  for (const bool set_empty : {false, true}) {
    SCOPED_TRACE(set_empty ? "set empty" : "never set");
    // Only the journal: a second database would take the first one's place.
    TransactionsJournal journal;
    journal.LoadConfiguration(*ServiceSection(JournalModules::Configuration(dir_.Path())));
    if (set_empty) journal.SetTransactionFactory(nullptr);
    const Error refused = ErrorOf([&] { journal.Start(); });
    EXPECT_EQ(refused.GetCode(), 0x980836u);
    EXPECT_TRUE(TextHas(refused, "(Start) No transaction factory set: cannot replay the journal."));
    EXPECT_TRUE(ReadFile(modules_.Path("journal")) == before) << "the journal changed";
  }
  TransactionsJournal& restarted = modules_.Restart();
  EXPECT_EQ(restarted.GetNextIndex(), 5u);
  EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(4)));
}

TEST_F(JournalTest, SendTransactionsSendsTheRangeWithinTheJournal) {
  modules_.Restart();
  // Past a few noted record offsets.
  AppendRecords(modules_.Path("journal"), 1, 1000);
  TransactionsJournal& journal = modules_.Remake();
  std::vector<uint64_t> sent;
  journal.SetTransactionFactory([&](uint64_t type_id) {
    auto transaction = std::make_shared<testing::TestTransaction>();
    transaction->on_send = [&](testing::TestTransaction& self, const std::string& host) {
      EXPECT_EQ(host, "slave:1");
      sent.push_back(self.GetIndex());
    };
    return type_id == testing::TestTransaction::kTypeId ? transaction : nullptr;
  });
  journal.Start();
  struct Case {
    uint64_t from, to;
    std::vector<uint64_t> sent;
  };
  // Later asks start from offsets that earlier ones noted, before and at
  // their first index.
  for (const Case& c : std::vector<Case>{{5, 9, {5, 6, 7, 8}},
                                         {0, 1, {}},
                                         {1001, 1030, {}},
                                         {999, 2000, {999, 1000}},
                                         {255, 258, {255, 256, 257}},
                                         {512, 514, {512, 513}},
                                         {700, 702, {700, 701}},
                                         {19, 21, {19, 20}}}) {
    SCOPED_TRACE(c.from);
    sent.clear();
    SnapshotDigest digest{};
    uint64_t first = 0;
    journal.SendTransactions(c.from, c.to, "slave:1", digest, first);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(digest, HeaderDigest());
    EXPECT_EQ(first, 1u);
  }
}

TEST_F(JournalTest, SnapshotsAreSharedValidatedAndDroppedWhenUnused) {
  TransactionsJournal& journal = modules_.Restart();
  const SnapshotDigest first = HeaderDigest();
  // A mapped snapshot is shared without reading its file again.
  std::shared_ptr<MemoryBuffer> shared = journal.GetSnapshot(first);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(journal.GetSnapshot(first), shared);
  const Error in_use = ErrorOf([&] { journal.DropSnapshot(first); });
  EXPECT_EQ(in_use.GetCode(), 0x980034u);
  EXPECT_TRUE(TextHas(in_use, "(DropSnapshot) Snapshot is in use."));
  shared.reset();

  // A second snapshot with a record more; the first is then old.
  AppendRecords(modules_.Path("journal"), 1, 1, &modules_.Db());
  modules_.Restart().MakeSnapshot();
  TransactionsJournal& current = modules_.Journal();
  const SnapshotDigest second = HeaderDigest();
  ASSERT_NE(second, first);

  // Not mapped and changed on disk: refused, leaving no entry behind.
  const std::string first_name = SnapshotName(first);
  const std::string original = ReadFile(first_name);
  Damage(first_name, 5);
  EXPECT_EQ(ErrorOf([&] { current.GetSnapshot(first); }).GetCode(), 0x98009Du);
  WriteFile(first_name, original);
  // Validated copies are shared while held.
  std::shared_ptr<MemoryBuffer> validated = current.GetSnapshot(first);
  EXPECT_EQ(current.GetSnapshot(first), validated);
  EXPECT_EQ(ErrorOf([&] { current.DropSnapshot(first); }).GetCode(), 0x980034u);
  validated.reset();
  current.DropSnapshot(first);
  EXPECT_FALSE(fs::exists(first_name));
  const Error missing = ErrorOf([&] { current.DropSnapshot(first); });
  EXPECT_EQ(missing.GetCode(), 0x980001u);
  EXPECT_TRUE(TextHas(missing, "(DropSnapshot) System call failed with error:"));

  // The current journal's snapshot stays even when the database left it.
  modules_.Db().RestoreSnapshot(current.GetSnapshot(second));  // held by the database only
  {
    LinuxFile elsewhere(modules_.Path("elsewhere"), O_RDWR | O_CREAT);
    modules_.Db().TakeSnapshot(elsewhere);  // the database lets go of `second`
  }
  EXPECT_EQ(ErrorOf([&] { current.DropSnapshot(second); }).GetCode(), 0x980034u);
  EXPECT_TRUE(fs::exists(SnapshotName(second)));
}

TEST_F(JournalTest, AddSnapshotValidatesAndNamesAReceivedFile) {
  TransactionsJournal& journal = modules_.Restart();
  const SnapshotDigest digest = HeaderDigest();
  const std::string content = ReadFile(SnapshotName(digest));
  fs::remove(SnapshotName(digest));
  std::string path;
  journal.CreateTemporarySnapshotFile(path);
  EXPECT_EQ(path, modules_.Path("snapshot.2.tmp"));  // the fresh start took 1
  WriteFile(path, content + "x");
  EXPECT_EQ(ErrorOf([&] { journal.AddSnapshot(path, digest); }).GetCode(), 0x98009Du);
  EXPECT_TRUE(fs::exists(path));
  WriteFile(path, content);
  const std::shared_ptr<MemoryBuffer> mapping = journal.AddSnapshot(path, digest);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(ReadFile(SnapshotName(digest)), content);
  EXPECT_EQ(std::string(static_cast<const char*>(mapping->GetData()), mapping->GetSize()), content);
  const std::shared_ptr<File> reading = journal.OpenSnapshotForReading(digest);
  EXPECT_EQ(reading->GetSize(), content.size());
}

TEST_F(JournalTest, SetDatabaseStateInstallsASnapshotOrPutsTheOldStateBack) {
  // Snapshot A holds /f1; the current journal continues snapshot B (/f1,
  // /f2) with /f3 and /f4.
  modules_.Restart();
  AppendRecords(modules_.Path("journal"), 1, 1, &modules_.Db());
  TransactionsJournal& journal = modules_.Restart();
  journal.MakeSnapshot();
  const SnapshotDigest a = HeaderDigest();
  AppendRecords(modules_.Path("journal"), 2, 2);
  modules_.Restart().MakeSnapshot();
  const SnapshotDigest b = HeaderDigest();
  AppendRecords(modules_.Path("journal"), 3, 4);
  TransactionsJournal& current = modules_.Restart();
  ASSERT_TRUE(HasRecord(modules_.Db(), PathOf(4)));

  // A mapping the database cannot restore from: the old state comes back.
  const std::shared_ptr<MemoryBuffer> bad = testing::BufferOf(std::string(100, 'j'));
  EXPECT_EQ(ErrorOf([&] { current.SetDatabaseState(a, 6000, bad); }).GetCode(), 0x98009Bu);
  for (uint64_t index = 1; index <= 4; ++index)
    EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(index)));
  EXPECT_EQ(current.GetFirstIndex(), 3u);
  EXPECT_EQ(current.GetNextIndex(), 5u);
  EXPECT_EQ(HeaderDigest(), b);

  current.SetDatabaseState(a, 5000, current.GetSnapshot(a));
  EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(1)));
  EXPECT_FALSE(HasRecord(modules_.Db(), PathOf(2)));
  EXPECT_EQ(HeaderDigest(), a);
  EXPECT_EQ(current.GetFirstIndex(), 5000u);
  EXPECT_EQ(current.GetNextIndex(), 5000u);
  EXPECT_TRUE(fs::exists(modules_.Path("journal.3.bak")));
  TransactionsJournal& restarted = modules_.Restart();
  EXPECT_EQ(restarted.GetNextIndex(), 5000u);
  EXPECT_FALSE(HasRecord(modules_.Db(), PathOf(2)));

  // Bound to that snapshot and holding no record, the journal only moves
  // on: the database is its state already and is not restored, so not even
  // a mapping it could not restore from is read.
  restarted.SetDatabaseState(a, 7000, bad);
  EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(1)));
  EXPECT_FALSE(HasRecord(modules_.Db(), PathOf(2)));
  EXPECT_EQ(HeaderDigest(), a);
  EXPECT_EQ(restarted.GetFirstIndex(), 7000u);
  EXPECT_EQ(modules_.Restart().GetNextIndex(), 7000u);
}

TEST_F(JournalTest, AJournalThatCannotBeginAfterAnInstalledSnapshotIsFatal) {
  ThreadPool pool;
  pool.LoadConfiguration(*ServiceSection("<ThreadCount>2</ThreadCount>"));
  pool.Start();
  Redundancy redundancy;
  testing::ScopedServerRole redundancy_wired{&redundancy};
  testing::LogCapture log;
  TransactionsJournal& journal = modules_.Restart();
  const SnapshotDigest digest = HeaderDigest();
  fs::create_directory(modules_.Path("journal.1.bak"));  // the backup link fails
  journal.SetDatabaseState(digest, 5000, journal.GetSnapshot(digest));
  EXPECT_TRUE(testing::WaitFor([&] { return redundancy.GetDisableCalls() == 1; }));
  pool.Stop();
  EXPECT_EQ(journal.GetFirstIndex(), 1u);
  EXPECT_NE(log.Text().find("Fatal error: {"), std::string::npos);
}

TEST_F(JournalTest, InquiriesAndSnapshotLookUpsRunBesideInstallations) {
  modules_.Restart();
  AppendRecords(modules_.Path("journal"), 1, 1, &modules_.Db());
  modules_.Restart().MakeSnapshot();
  const SnapshotDigest a = HeaderDigest();
  AppendRecords(modules_.Path("journal"), 2, 30);
  TransactionsJournal& journal = modules_.Restart();
  journal.MakeSnapshot();
  const SnapshotDigest b = HeaderDigest();

  std::thread inquiries([&] {
    for (int round = 0; round < 200; ++round) {
      SnapshotDigest digest{};
      uint64_t first = 0;
      journal.SendTransactions(0, ~uint64_t{0}, "slave:1", digest, first);
      EXPECT_TRUE(digest == a || digest == b);
    }
  });
  std::thread look_ups([&] {
    for (int round = 0; round < 200; ++round) {
      const std::shared_ptr<MemoryBuffer> mapping = journal.GetSnapshot(round % 2 ? a : b);
      EXPECT_NE(mapping, nullptr);
      EXPECT_EQ(ErrorOf([&] { journal.DropSnapshot(round % 2 ? a : b); }).GetCode(), 0x980034u);
    }
  });
  for (uint64_t round = 0; round < 40; ++round)
    journal.SetDatabaseState(round % 2 ? b : a, 100 + round,
                             journal.GetSnapshot(round % 2 ? b : a));
  inquiries.join();
  look_ups.join();
  EXPECT_EQ(journal.GetNextIndex(), 139u);
  EXPECT_TRUE(HasRecord(modules_.Db(), PathOf(30)));
}

}  // namespace
}  // namespace Vardent
