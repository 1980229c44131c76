// The database's queries: answers against a model of the records, on memory
// and stored records alike, the edge cases, texts and log lines.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/namespace_test_util.h"
#include "metadata_server/storage/servers_monitor.h"

namespace Vardent {
namespace {

using testing::Describe;
using testing::ErrorOf;
using testing::kTime;
using testing::MakeDirectory;
using testing::MakeFile;
using testing::MakePlaceholder;
using testing::MessageOf;
using testing::PutRecord;
using testing::WithLocks;

// Both times of a placeholder record and of a missing path read as this value.
constexpr uint64_t kAllOnes = ~uint64_t{0};

class QueriesTest : public ::testing::Test {
 protected:
  // Bases the trie on a snapshot of itself, so that every record is stored.
  void StoreAll() {
    // The counter gives each snapshot a new name, because O_EXCL refuses to open a file that
    // exists. A test may therefore call this as often as it needs.
    LinuxFile file(dir_ / ("snapshot." + std::to_string(snapshots_++)), O_RDWR | O_CREAT | O_EXCL);
    database_->TakeSnapshot(file);
  }

  // What the query throws: "error <code> <message>".
  std::string Error(auto&& query) { return testing::Refusal(ErrorOf(query)); }

  // The members are destroyed in reverse order: the database goes first, then the monitor, and the
  // directory that holds the snapshots last.
  testing::TempDir dir_;
  int snapshots_ = 0;
  // The database isn't given this object; GetServerList reaches it through
  // ServersMonitor::Instance(), so it has to exist for the tests that ask for servers.
  ServersMonitor servers_;
  std::unique_ptr<Database> database_ = std::make_unique<Database>();
};

// Listings, totals, statistics and values from a model of the records, on
// memory records, on stored ones and on a mixture.
TEST_F(QueriesTest, AnswersMatchAModelOfTheRecords) {
  // `space.records` is the model: the expected answers are computed from it by a plain scan, with
  // no use of the trie's walks, and must be kept in step with every change made to the database.
  testing::RandomNamespace space = testing::BuildRandomNamespace(*database_, 21, 1500);
  auto check = [&](const char* form) {
    SCOPED_TRACE(form);
    for (const auto& [name, record] : space.records) {
      // Placeholders are compared here too: a query by exact name answers for them, while the
      // listings and totals below leave them out.
      EXPECT_EQ(Describe(database_->GetFileInfo(name)), Describe(MakeFileInfo(record))) << name;
    }
    for (const std::string& prefix : space.prefixes) {
      Database::FileList expected_list;
      Database::FilesInfoList expected_infos;
      DirStatistics expected_statistics;
      uint64_t expected_total = 0;
      for (const auto& [name, record] : space.records) {
        if (name.compare(0, prefix.size(), prefix) != 0 || record.IsPlaceholder()) continue;
        const FileInfo info = MakeFileInfo(record);
        // Statistics are summed before the test for a further '/', because they cover the whole
        // subtree. The lists and the total after it take only direct children.
        expected_statistics.size += info.logicalSize;
        expected_statistics.physicalSize += info.physicalSize;
        ++expected_statistics.inodes;
        const std::string rest = name.substr(prefix.size());
        if (rest.find('/') != std::string::npos) continue;
        expected_list[rest] = info.logicalSize;
        expected_infos[rest] = info;
        expected_total += info.physicalSize;
      }
      Database::FileList list;
      database_->GetFileList(prefix, list);
      EXPECT_EQ(list, expected_list) << prefix;
      Database::FilesInfoList infos;
      database_->GetFilesInfoList(prefix, infos);
      EXPECT_EQ(infos, expected_infos) << prefix;
      EXPECT_EQ(database_->GetDirStatistics(prefix), expected_statistics) << prefix;
      // A prefix length of 0 is refused by GetFileInfoEx, so the empty prefix ends here.
      if (prefix.empty()) continue;
      uint64_t total = 0;
      // The suffix makes a path that starts with the prefix but names no record, so one call
      // checks both the total and the values of a missing path.
      const std::string path = prefix + "-absent";
      const FileInfo info =
          database_->GetFileInfoEx(path, static_cast<uint32_t>(prefix.size()), total);
      EXPECT_EQ(total, expected_total) << prefix;
      EXPECT_EQ(Describe(info),
                "0," + std::to_string(kAllOnes) + "," + std::to_string(kAllOnes) + ",0,0,0,0,0");
    }
  };
  check("memory");
  StoreAll();
  check("stored");
  // Change every third record in memory: the rest stays stored.
  size_t i = 0;
  for (auto& [name, record] : space.records) {
    if (i++ % 3 != 0) continue;
    record.logicalSize += 1;
    // Insert returns a memory record that keeps the stored values, so adding 1 here matches the 1
    // added to the model above. Records 0, 3, 6 and so on are changed.
    database_->GetTrie().Insert(name, false)->logicalSize += 1;
  }
  check("mixed");
}

// The same expectations run on memory records and then on stored ones. The fragments of "d/f" take
// 7 + 8 + 9 = 24 bytes, which is the last value in its description and its share of the total.
TEST_F(QueriesTest, FileValuesAndPrefixTotals) {
  PutRecord(*database_, "d", MakeDirectory(kTime));
  PutRecord(*database_, "d/f", MakeFile(10, 4, {{1, 7}, {2, 8}, {3, 9}}));
  PutRecord(*database_, "d/g", MakeFile(1, 4, {{4, 100}}));
  PutRecord(*database_, "d/s/h", MakeFile(1, 4, {{5, 1000}}));
  PutRecord(*database_, "d/p", MakePlaceholder());
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    if (stored) StoreAll();
    EXPECT_EQ(Describe(database_->GetFileInfo("d")),
              "0," + std::to_string(kTime) + "," + std::to_string(kTime) + ",0,0,0,0,0");
    EXPECT_EQ(Describe(database_->GetFileInfo("d/p")),
              "0," + std::to_string(kAllOnes) + "," + std::to_string(kAllOnes) + ",0,0,0,0,0");
    uint64_t total = 0;
    EXPECT_EQ(Describe(database_->GetFileInfoEx("d/f", 2, total)),
              "10," + std::to_string(kTime) + "," + std::to_string(kTime) + ",4,4,2,6,24");
    EXPECT_EQ(total, 124u);  // d/f and d/g; not d/s/h, not the placeholder
    // The prefix is the whole path "d/none", and no name starts with it, so the total is 0 without
    // an error.
    database_->GetFileInfoEx("d/none", 6, total);
    EXPECT_EQ(total, 0u);
    database_->GetFileInfoEx("d/f", 1, total);
    EXPECT_EQ(total, 0u);  // 'd' itself, a directory
    EXPECT_EQ(Error([&] { database_->GetFileInfoEx("d/f", 0, total); }),
              "error 9961516 Wrong prefix length specified: 0 for file 'd/f'.");
    // The path has 3 bytes: a length of 3 would be the last one allowed, and 4 is refused.
    EXPECT_EQ(Error([&] { database_->GetFileInfoEx("d/f", 4, total); }),
              "error 9961516 Wrong prefix length specified: 4 for file 'd/f'.");
    EXPECT_EQ(Error([&] { database_->GetFileInfo("d/x"); }), "error 9961512 File 'd/x' not found");
    // A failed query must leave the caller's text alone, which the check on "replaced" shows.
    std::string text = "replaced";
    EXPECT_EQ(Error([&] { database_->GetFileXInfo("d/x", text); }),
              "error 9961512 File 'd/x' not found");
    EXPECT_EQ(text, "replaced");
  }
}

TEST_F(QueriesTest, ListingsAndStatistics) {
  // A file named "d" next to names under "d/" tests a key that equals the prefix: it is listed
  // with an empty name. "d2/e" shares the prefix "d" as text only, so it counts in the statistics
  // but isn't listed, for its '/'.
  PutRecord(*database_, "d", MakeFile(1000, 4, {}));
  PutRecord(*database_, "d/a", MakePlaceholder());
  PutRecord(*database_, "d/b", MakeFile(5, 4, {{1, 3}, {2, 4}}));
  PutRecord(*database_, "d/s/c", MakeFile(7, 4, {{3, 10}}));
  PutRecord(*database_, "d/file1", MakeFile(9, 4, {}));
  PutRecord(*database_, "d2/e", MakeFile(11, 4, {}));
  struct Case {
    const char* prefix;
    const char* list;
    DirStatistics statistics;
  };
  // The list texts include "kept", an entry put in beforehand. For "d/" the statistics are 5 + 7 +
  // 9 = 21 bytes, 3 + 4 + 10 = 17 physical and 3 files; the placeholder "d/a" isn't counted. For
  // "d" the files "d" and "d2/e" add 1011 bytes.
  const std::vector<Case> cases = {
      {"d/", " b=5 file1=9 kept=1", {21, 17, 3}},
      {"d/fi", " kept=1 le1=9", {9, 0, 1}},
      {"d", " =1000 kept=1", {1032, 17, 5}},
      {"", " d=1000 kept=1", {1032, 17, 5}},
      {"x", " kept=1", {0, 0, 0}},
  };
  for (bool stored : {false, true}) {
    if (stored) StoreAll();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.prefix) + (stored ? " stored" : " memory"));
      Database::FileList list{{"kept", 1}};
      database_->GetFileList(c.prefix, list);
      std::string text;
      for (const auto& [name, size] : list) text += " " + name + "=" + std::to_string(size);
      EXPECT_EQ(text, c.list);
      Database::FilesInfoList infos{{"kept", FileInfo()}};
      database_->GetFilesInfoList(c.prefix, infos);
      EXPECT_EQ(infos.size() + 1, list.size());  // replaced, not added to
      EXPECT_EQ(infos.count("kept"), 0u);
      EXPECT_EQ(database_->GetDirStatistics(c.prefix), c.statistics);
    }
  }
  // Names compare as unsigned bytes.
  PutRecord(*database_, "u/\xC3\xA9", MakeFile(1, 4, {}));
  PutRecord(*database_, "u/z", MakeFile(2, 4, {}));
  Database::FileList list;
  database_->GetFileList("u/", list);
  // 'z' is 0x7A and the other name starts with 0xC3, so it comes first. With signed characters
  // 0xC3 would be negative and the order reversed.
  EXPECT_EQ(list.begin()->first, "z");
}

// Records carry one lock level and a list of ids. The first id has that level and later ones have
// 0, which both the text and GetLockInfo must show.
TEST_F(QueriesTest, LockTextAndLockInfo) {
  PutRecord(*database_, "f", WithLocks(MakeFile(1, 4, {}), 2, {0x1a}));
  PutRecord(*database_, "g", WithLocks(MakeFile(1, 4, {}), 1, {0x1a, 0x2b}));
  PutRecord(*database_, "h", MakeFile(1, 4, {}));
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    // The first pass already has "g" in memory. Storing everything again gives the second pass a
    // stored record, so that GetFileXInfo has to bring it back.
    if (stored) StoreAll();
    std::string text;
    database_->GetFileXInfo("g", text);
    EXPECT_EQ(text,
              ".type=Vardent.info.0\nfds.count=2\nfds.l.0.id=0x1a\nfds.l.0.mode=rw_normal\n"
              "fds.l.1.id=0x2b\nfds.l.1.mode=ro\n");
    database_->GetFileXInfo("h", text);
    EXPECT_EQ(text, ".type=Vardent.info.0\nfds.count=0\n");
    // The record is now in memory, its content unchanged.
    EXPECT_NE(database_->GetTrie().Find("g").file, nullptr);
    EXPECT_EQ(database_->GetTrie().Find("g").file->lockIds, (std::vector<uint64_t>{0x1a, 0x2b}));

    EXPECT_EQ(database_->GetLockInfo("f", 0x1a), 2);
    EXPECT_EQ(database_->GetLockInfo("g", 0x1a), 1);
    // The second id of "g" has level 0 although the record's level is 1.
    EXPECT_EQ(database_->GetLockInfo("g", 0x2b), 0);
    EXPECT_EQ(Error([&] { database_->GetLockInfo("h", 0x1a); }),
              "error 9962513 Wrong lock ID 0x1A for file 'h'");
    EXPECT_EQ(Error([&] { database_->GetLockInfo("x", 0x1a); }),
              "error 9961512 File 'x' not found");
  }
  // Covers level 2 in the text: "rw_excl" for the first id, and still "ro" for the second.
  PutRecord(*database_, "e", WithLocks(MakeFile(1, 4, {}), 2, {0x1a, 0x2b}));
  std::string text;
  database_->GetFileXInfo("e", text);
  EXPECT_EQ(text,
            ".type=Vardent.info.0\nfds.count=2\nfds.l.0.id=0x1a\nfds.l.0.mode=rw_excl\n"
            "fds.l.1.id=0x2b\nfds.l.1.mode=ro\n");
}

TEST_F(QueriesTest, AllocationAndFragments) {
  std::vector<Metadata::Fragment> thousand;
  // Each fragment's physical size equals its index, so the sizes in an answer tell which fragments
  // it holds. The ids run from 100 to 1099.
  for (uint64_t i = 0; i < 1000; ++i) thousand.push_back({100 + i, static_cast<uint32_t>(i)});
  // The third fragment is a hole, with id 0 and size 0. It lies within the 10 bytes, so queries
  // must answer for it and not refuse it.
  PutRecord(*database_, "ten", MakeFile(10, 4, {{1, 11}, {2, 22}, {0, 0}}, 4, 3, 5));
  PutRecord(*database_, "big", MakeFile(4000, 4, thousand));
  PutRecord(*database_, "empty", MakeFile(0, 4, {}));
  PutRecord(*database_, "dir", MakeDirectory());
  // Has a logical size but no fragment size, so a plain division by the fragment size would be a
  // division by zero. It must read as having no fragments.
  PutRecord(*database_, "sized-dir", MakeFile(5, 0, {}));
  *database_->GetTrie().Insert("unknown", false) = MakeFile(4, 4, {{9999, 1}});  // not in the index
  const Server* first = servers_.AddServer("10.0.0.1:7");
  const Server* third = servers_.AddServer("10.0.0.3:7");
  FragmentChunks* chunks = database_->FindFragment(2);
  // Slot 1 is left empty between two holders, so the answer must keep a gap there, while slot 5
  // must not lengthen it.
  chunks->SetServer(0, first);
  chunks->SetServer(2, third);
  chunks->SetServer(5, nullptr);  // a trailing empty slot

  struct Allocation {
    const char* path;
    uint64_t offset;
    std::string answer;
  };
  // Each answer is the fragment size, K and then the physical sizes. Offset 5 in fragments of 4
  // falls in fragment 1, so "ten" gives 22 and the hole's 0. Offset 100 lies past the end and
  // gives no sizes.
  const std::vector<Allocation> allocations = {
      {"ten", 5, "4 3: 22 0"},
      {"ten", 0, "4 3: 11 22 0"},
      {"ten", 100, "4 3:"},
      {"empty", 0, "4 2:"},
      {"dir", 0, "0 0:"},
      {"sized-dir", 3, "0 2:"},
      {"x", 0, "error 9961512 File 'x' not found."},
  };
  struct FragmentCase {
    const char* path;
    uint32_t index;
    std::string answer;
  };
  // Each answer is the id and then the servers by chunk. Index 3 is the first one refused for
  // "ten", as 10 bytes need three fragments. For "unknown" the error shows the id 9999 as 0x270F.
  const std::vector<FragmentCase> fragments = {
      {"ten", 0, "1:"},
      {"ten", 1, "2: 10.0.0.1:7,,10.0.0.3:7"},
      {"ten", 2, "0:"},
      {"ten", 3, "error 9961515 Index of fragment to get is out of range."},
      {"empty", 0, "error 9961515 Index of fragment to get is out of range."},
      {"sized-dir", 0, "error 9961515 Index of fragment to get is out of range."},
      {"big", 999, "1099:"},
      {"unknown", 0, "error 9961520 Can't get fragment 0x270F info. Missed fragment."},
      {"x", 0, "error 9961512 File 'x' not found"},
  };
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    if (stored) StoreAll();
    for (const Allocation& c : allocations) {
      EXPECT_EQ(testing::AllocationAnswer(*database_, c.path, c.offset), c.answer)
          << c.path << " at " << c.offset;
    }
    uint32_t fragment_size = 0;
    uint8_t k = 0;
    std::vector<uint32_t> sizes;
    // Offset 8 starts at fragment 2, and the limit cuts the answer after 256 entries, so the sizes
    // run from 2 to 257.
    database_->GetAllocationInfo("big", 8, fragment_size, k, sizes);
    // An assertion, because front() and back() below need a list that isn't empty.
    ASSERT_EQ(sizes.size(), Database::kMaxAllocationEntries);
    EXPECT_EQ(sizes.front(), 2u);
    EXPECT_EQ(sizes.back(), 257u);
    // 3990 / 4 = 997, so only fragments 997, 998 and 999 are left, fewer than the limit.
    database_->GetAllocationInfo("big", 3990, fragment_size, k, sizes);
    EXPECT_EQ(sizes.size(), 3u);

    for (const FragmentCase& c : fragments) {
      EXPECT_EQ(testing::FragmentAnswer(*database_, c.path, c.index), c.answer)
          << c.path << " #" << c.index;
    }
  }
}

TEST_F(QueriesTest, ServerList) {
  // The old entry must be gone after the call, even though the monitor has no servers to put in
  // its place.
  std::vector<std::string> addresses = {"stale"};
  EXPECT_EQ(database_->GetServerList(addresses), 0u);  // no period configured
  EXPECT_TRUE(addresses.empty());
  servers_.AddServer("10.0.0.1:7");
  servers_.AddServer("10.0.0.2:7");
  database_->GetServerList(addresses);
  // Sorted because the test relies on which addresses are listed and not on their order.
  std::sort(addresses.begin(), addresses.end());
  EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.1:7", "10.0.0.2:7"}));
}

// Queries on several threads while snapshots re-point the trie and restores
// replace it: each sees one whole state.
TEST_F(QueriesTest, QueriesRaceSnapshotsAndRestores) {
  const testing::RandomNamespace space = testing::BuildRandomNamespace(*database_, 31, 300);
  const std::string name = space.names.back();
  // Taken before the threads start. The snapshots and restores all carry the same content, so this
  // answer must hold throughout.
  const FileInfo expected = MakeFileInfo(space.records.at(name));
  StoreAll();
  // This snapshot stays open for the whole test, since each restore below maps it again.
  LinuxFile first(dir_ / "first", O_RDWR | O_CREAT | O_EXCL);
  database_->TakeSnapshot(first);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        EXPECT_EQ(database_->GetFileInfo(name), expected);
        std::string text;
        // This query can move the record from its stored form into memory, so the readers change
        // the trie as well while snapshots and restores run.
        database_->GetFileXInfo(name, text);
        Database::FileList list;
        database_->GetFileList("", list);
        database_->GetDirStatistics("d");
        ++reads;
      }
    });
  }
  // Until every reader has had its turns, within bounds.
  for (int i = 0; i < 1000 && (i < 10 || reads.load() < 30); ++i) {
    if (i % 2 == 0) {
      StoreAll();
    } else {
      database_->RestoreSnapshot(first.MapForRead(0, first.GetSize()));
    }
  }
  // The flag has to be set before the joins, or the readers would never leave their loops.
  stop.store(true);
  for (std::thread& reader : readers) reader.join();
}

TEST_F(QueriesTest, LogLines) {
  testing::LogCapture log;
  // This database is made after the capture starts, and the test uses it in place of the
  // fixture's.
  auto database = std::make_unique<Database>();
  PutRecord(*database, "d/f", MakeFile(10, 4, {{1, 7}, {2, 8}, {3, 9}}));
  database->GetFileInfo("d/f");
  // ErrorOf catches what the query throws, so the test can go on to the lines that were logged on
  // the way.
  ErrorOf([&] { database->GetFileInfo("d/x"); });
  ErrorOf([&] { database->GetLockInfo("d/x", 1); });
  std::vector<std::string> servers;
  ErrorOf([&] { database->GetFragmentInfo("d/f", 9, servers); });
  uint64_t total = 0;
  database->GetFileInfoEx("d/f", 2, total);
  Database::FileList list;
  database->GetFileList("d/", list);
  database->GetDirStatistics("d/");
  database->GetFragmentInfo("d/f", 1, servers);
  const std::string text = log.Text();
  // The lines are looked for anywhere in the captured text, so their order and whatever is logged
  // around them don't matter. The size of 24 is 7 + 8 + 9, and fragment 1 has no known servers
  // because none was set.
  for (const char* line : {
           "File 'd/f' info: size: 10, physical size: 24, fragment: 4, NKQ: 4/2/6.",
           "File 'd/x' not found.",
           "Index of fragment to get is out of range.",
           "File 'd/f' info: size: 10, fragment: 4. All file by prefix length 2 size 24.",
           "Get file list by prefix 'd/': 1 files.",
           "Get directory 'd/' statistics: size: 10, physical size: 24, i-nodes: 1.",
           "Get info for file 'd/f' fragment #1: id: 0x2, know servers: 0.",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace Vardent
