// Snapshot files: exact format-8 bytes, round trips through real files,
// format-7 fixtures and damaged files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/buffer_serialization.h"
#include "common/file_delegate.h"
#include "common/file_lx.h"
#include "common/file_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/namespace_test_util.h"
#include "metadata_server/database/snapshot_format.h"
#include "metadata_server/storage/servers_monitor.h"
#include "metadata_server/transactions_journal/sha_calculating_file.h"
#include "statistics/statistic_test_util.h"

namespace Vardent {
namespace {

using testing::BufferOf;
using testing::DescribeFragments;
using testing::DescribeQueries;
using testing::ErrorOf;
using testing::Fragment;
using testing::kTime;
using testing::MakeDirectory;
using testing::MakeFile;
using testing::MakePlaceholder;
using testing::MessageOf;
using testing::PutRecord;
using testing::TempDir;
using testing::WithLocks;

// Two refusals are told apart throughout: this code for a file whose version is recognised but
// whose structure or content is refused, the next one for a file that doesn't begin with a known
// version.
constexpr unsigned kDamagedCode = 0x98009D;
constexpr unsigned kUnknownCode = 0x98009B;

// Little-endian bytes, built field by field.
class Bytes {
 public:
  // The width written is the size of T, so callers spell the type out, as in uint16_t{0}. A bare
  // literal 0 would be an int and add four bytes, shifting the fields behind it.
  template <class T>
  Bytes& Add(T value) {
    char bytes[sizeof(T)];
    internal::StoreLittleEndian(bytes, value);
    data_.append(bytes, sizeof bytes);
    return *this;
  }
  Bytes& Text(std::string_view text) {
    data_.append(text);
    return *this;
  }
  const std::string& Get() const { return data_; }

 private:
  std::string data_;
};

// A stored leaf of `key` holding a record without fragments or lock ids.
std::string StoredLeaf(std::string_view key, uint64_t size, uint32_t fragmentSize, uint64_t time) {
  // The fixed fields take 41 bytes, so a leaf is 41 plus the key length: 42 for "a". The key is
  // only the part of the name below the parent node's prefix and may be empty. The modification
  // time comes before the creation time, which is always one more here; tests must set
  // creationTime to match.
  return Bytes()
      .Add(uint8_t{0xC0})
      .Add(static_cast<uint16_t>(key.size()))
      .Text(key)
      .Add(size)
      .Add(fragmentSize)
      .Add(uint8_t{5})
      .Add(uint8_t{3})
      .Add(uint8_t{7})
      .Add(time)
      .Add(time + 1)
      .Add(uint8_t{0})
      .Add(uint32_t{0})
      .Add(uint16_t{0})
      .Get();
}

// The last 12 bytes of a format-8 file: the size of the root node, which ends right before them,
// then the number of records. A reader can thus find the root by going back from the end of the
// file.
std::string Trailer(uint32_t rootSize, uint64_t count) {
  return Bytes().Add(rootSize).Add(count).Get();
}

// The version takes the first eight bytes of the file. With the 12 bytes of a trailer, the
// smallest complete file has 20.
const std::string kVersion8 = Bytes().Add(uint64_t{8}).Get();

// Counts the writes that reach the file and checks that they come front to back.
class SequenceCheckingFile final : public FileDelegateBase {
 public:
  // Because the writes must be contiguous, next_ also ends up as the number of bytes written. With
  // fail_ set, a write throws before anything is forwarded or counted, so the target file stays
  // untouched.
  explicit SequenceCheckingFile(File& target) : FileDelegateBase(target) {}

  void Write(uint64_t offset, const ConstBuffer& data) override {
    if (fail_) VARDENT_THROW(0x980001, "test", 1, "Write", "Injected write failure.");
    EXPECT_EQ(offset, next_);
    next_ = offset + data.GetSize();
    ++writes_;
    FileDelegateBase::Write(offset, data);
  }

  bool fail_ = false;
  uint64_t next_ = 0;
  uint64_t writes_ = 0;
};

// Members are destroyed in reverse order: database_ goes first, while the servers and the
// directory with its mapped snapshot files still exist. Keep it declared last.
class SnapshotTest : public ::testing::Test {
 protected:
  // Writes a snapshot of `database` into a new file and returns its bytes.
  std::string Snapshot(Database& database, bool mapForReading = true) {
    // Each call takes a fresh name and O_EXCL insists that it is new. A database goes on reading
    // from the mapping of its last snapshot, so rewriting an earlier file would change records
    // under it.
    const std::string path = dir_ / ("snapshot." + std::to_string(files_++));
    LinuxFile file(path, O_RDWR | O_CREAT | O_EXCL);
    SequenceCheckingFile checked(file);
    // Both calls return a pair of pointers into the mapping. The first points behind the eight
    // version bytes, hence the size less 8 and the step back by 8 in the checks below.
    const auto [stream, end] = mapForReading ? database.TakeSnapshot(checked)
                                             : database.TakeSnapshotInternal(checked, false);
    const std::string bytes = testing::ReadFile(path);
    EXPECT_EQ(static_cast<uint64_t>(end - stream), bytes.size() - 8);
    EXPECT_EQ(std::string(stream - 8, end), bytes);  // the mapping holds the file
    // Set by every call, whichever database was written, so MapLast() must follow directly after
    // the snapshot it is meant to load.
    last_path_ = path;
    return bytes;
  }

  // The last snapshot file, mapped for reading as the journal hands it over.
  std::shared_ptr<MemoryBuffer> MapLast() {
    // The file object is gone when the caller gets the buffer, so the mapping has to outlive the
    // descriptor it was made from.
    LinuxFile file(last_path_, O_RDONLY);
    return file.MapForRead(0, file.GetSize());
  }

  std::unique_ptr<Database> NewDatabase() { return std::make_unique<Database>(); }

  TempDir dir_;
  int files_ = 0;
  std::string last_path_;
  ServersMonitor servers_;
  std::unique_ptr<Database> database_ = NewDatabase();
};

// The empty file is 8 + 12 = 20 bytes and has a root size of 0. With one record the leaf itself is
// the root: 8 + 42 + 12 = 62 bytes, with 42 as the root size.
TEST_F(SnapshotTest, EmptyAndOneRecordFilesAreExact) {
  const std::string empty = kVersion8 + Trailer(0, 0);
  EXPECT_EQ(Snapshot(*database_), empty);
  EXPECT_EQ(empty.size(), 20u);

  PutRecord(*database_, "a", MakeFile(10, 4, {}, 5, 3, 7, kTime));
  database_->GetTrie().Find("a").file->creationTime = kTime + 1;
  const std::string one = kVersion8 + StoredLeaf("a", 10, 4, kTime) + Trailer(42, 1);
  EXPECT_EQ(one.size(), 62u);
  EXPECT_EQ(Snapshot(*database_), one);

  // The restored database is compared with one of the same content: database_ holds the one
  // record, while the empty file needs a fresh database as its model.
  for (const std::string& fixture : {empty, one}) {
    auto restored = NewDatabase();
    restored->RestoreSnapshot(BufferOf(fixture));
    EXPECT_EQ(restored->GetTrie().GetCount(), fixture == one ? 1u : 0u);
    auto expected = fixture == one ? nullptr : NewDatabase();
    Database& model = fixture == one ? *database_ : *expected;
    EXPECT_EQ(DescribeQueries(*restored, {"a", "b", ""}, {"", "a"}),
              DescribeQueries(model, {"a", "b", ""}, {"", "a"}))
        << "fixture of " << fixture.size() << " bytes";
    if (fixture == empty) {
      EXPECT_EQ(ErrorOf([&] { restored->GetFileInfo("a"); }).GetCode(), 0x980028u);
    }
  }
}

TEST_F(SnapshotTest, InnerNodesAreWrittenByteForByteAndRestored) {
  // 'xab' then 'xa' split at "xa" on bit 6; 'b' goes above on bit 4.
  PutRecord(*database_, "xab", MakeFile(1, 4, {}, 5, 3, 7, 100));
  // A name that ends counts as a zero byte: against 'b' (0x62) the highest differing bit is 6. 'b'
  // and 'x' (0x62 and 0x78) differ by 0x1A, whose highest bit is 4. The name with that bit clear
  // becomes the first child, so "b" comes before the "xa" branch and "xa" before "xab".
  PutRecord(*database_, "xa", MakeFile(2, 4, {}, 5, 3, 7, 200));
  PutRecord(*database_, "b", MakeFile(3, 4, {}, 5, 3, 7, 300));
  for (auto [key, time] : {std::pair{"xab", 100}, {"xa", 200}, {"b", 300}}) {
    database_->GetTrie().Find(key).file->creationTime = time + 1;
  }
  // The low digit of the tag is the bit that decides, 6 here and 4 in the root. The two numbers
  // after the prefix are distances back from the start of this node to its children: 41 + 42 = 83
  // to the leaf with the empty key, 42 to the leaf "b" just before it.
  const std::string inner_xa = Bytes()
                                   .Add(uint8_t{0x86})
                                   .Add(uint16_t{2})
                                   .Text("xa")
                                   .Add(uint64_t{41 + 42})
                                   .Add(uint32_t{42})
                                   .Get();
  // The empty prefix makes this node 1 + 2 + 8 + 4 = 15 bytes, which is the root size in the
  // trailer. Its children lie 17 bytes back, the whole inner node, and 42 + 83 + 17 = 142 bytes
  // back, the very first leaf.
  const std::string root = Bytes()
                               .Add(uint8_t{0x84})
                               .Add(uint16_t{0})
                               .Add(uint64_t{42 + 83 + 17})
                               .Add(uint32_t{17})
                               .Get();
  // Children are written before their parent, since a node refers back to them. The two leaves
  // with key "b" are different records: the first is "b" itself, below the empty prefix, the other
  // is the rest of "xab" below "xa".
  const std::string expected = kVersion8 + StoredLeaf("b", 3, 4, 300) + StoredLeaf("", 2, 4, 200) +
                               StoredLeaf("b", 1, 4, 100) + inner_xa + root + Trailer(15, 3);
  EXPECT_EQ(Snapshot(*database_), expected);

  auto restored = NewDatabase();
  restored->RestoreSnapshot(BufferOf(expected));
  for (auto [key, size] : {std::pair{"xab", 1}, {"xa", 2}, {"b", 3}}) {
    EXPECT_EQ(restored->GetFileInfo(key).logicalSize, static_cast<uint64_t>(size)) << key;
  }
  // "x" is only a part of the prefix "xa" and has no record, so the lookup must not stop at the
  // inner node and take it for a hit.
  EXPECT_FALSE(restored->GetTrie().Find("x").IsFound());
  EXPECT_EQ(Snapshot(*restored), expected);
}

TEST_F(SnapshotTest, SnapshotsArePointedToAndRepeatable) {
  const testing::RandomNamespace space = testing::BuildRandomNamespace(*database_, 3, 300);
  const std::string before = DescribeQueries(*database_, space.names, space.prefixes);
  // The second round starts from a database that is already wholly stored, so it also covers
  // copying stored nodes into a new file, this time without asking for the mapping for reading.
  for (bool mapForReading : {true, false}) {
    SCOPED_TRACE(mapForReading);
    const std::string first = Snapshot(*database_, mapForReading);
    // No memory node remains: every lookup returns a stored record.
    EXPECT_TRUE(database_->GetTrie().GetRoot()->IsStored());
    for (const std::string& name : space.names) {
      const FileRef record = database_->GetTrie().Find(name);
      EXPECT_TRUE(record.file == nullptr && record.stored != nullptr) << name;
    }
    // Writing again from stored nodes has to give the same bytes as writing from memory nodes;
    // otherwise copies of one state could not be compared by their digests.
    EXPECT_EQ(Snapshot(*database_), first);
    EXPECT_EQ(DescribeQueries(*database_, space.names, space.prefixes), before);
  }
}

// The journal hashes the snapshot while the database writes it, and the
// database then runs on the hashing wrapper's mapping.
TEST_F(SnapshotTest, WrittenThroughTheHashingWrapper) {
  const testing::RandomNamespace space = testing::BuildRandomNamespace(*database_, 9, 500);
  const std::string before = DescribeQueries(*database_, space.names, space.prefixes);
  LinuxFile file(dir_ / "hashed", O_RDWR | O_CREAT | O_EXCL);
  std::vector<SnapshotDigest> released;
  // The callback refers to a local vector but can be called as long as a mapping made through the
  // wrapper lives. The database outlives this test body, so the restore at the end, which drops
  // the mapping, has to happen while the vector still exists.
  auto hashing = std::make_unique<ShaCalculatingFile>(
      file, [&released](const SnapshotDigest& digest) { released.push_back(digest); });
  database_->TakeSnapshot(*hashing);
  const std::string bytes = testing::ReadFile(dir_ / "hashed");
  SnapshotDigest expected{};
  // The digest covers the whole file as read back from disk, the version and the trailer included,
  // not just the part between them.
  ASSERT_EQ(EVP_Digest(bytes.data(), bytes.size(), expected.data(), nullptr, EVP_sha256(), nullptr),
            1);
  EXPECT_EQ(hashing->GetDigest(), expected);
  // Destroying the wrapper isn't a release: the queries below still read from the mapping, and the
  // digest is reported only once the restore replaces it.
  hashing.reset();
  EXPECT_EQ(DescribeQueries(*database_, space.names, space.prefixes), before);
  EXPECT_TRUE(released.empty());  // the database still holds the mapping
  database_->RestoreSnapshot(BufferOf(kVersion8 + Trailer(0, 0)));
  EXPECT_EQ(released, std::vector<SnapshotDigest>{expected});
}

TEST_F(SnapshotTest, PiecesAreGatheredIntoFewWrites) {
  testing::BuildRandomNamespace(*database_, 4, 5000);
  LinuxFile file(dir_ / "gathered", O_RDWR | O_CREAT | O_EXCL);
  SequenceCheckingFile checked(file);
  // next_ is the file size here, as the writes are contiguous. Whole mebibytes give one write each
  // and two more are allowed: 2.5 MiB may take up to 2 + 2 = 4 writes.
  database_->TakeSnapshot(checked);
  // Thousands of records in about one write per mebibyte.
  EXPECT_LE(checked.writes_, checked.next_ / (1 << 20) + 2);
}

TEST_F(SnapshotTest, FailedWriteLeavesTheDatabaseAsItWas) {
  const testing::RandomNamespace space = testing::BuildRandomNamespace(*database_, 5, 50);
  // This first snapshot turns the records into stored ones, so that the failing write meets a
  // mixed tree. The database must keep using the old mapping and its memory nodes until a new file
  // is complete.
  Snapshot(*database_);
  testing::BuildRandomNamespace(*database_, 6, 50, 1'000'000);  // memory over stored
  const std::string before = DescribeQueries(*database_, space.names, space.prefixes);
  LinuxFile file(dir_ / "failing", O_RDWR | O_CREAT | O_EXCL);
  SequenceCheckingFile failing(file);
  failing.fail_ = true;
  EXPECT_EQ(MessageOf(ErrorOf([&] { database_->TakeSnapshot(failing); })),
            "Injected write failure.");
  EXPECT_EQ(DescribeQueries(*database_, space.names, space.prefixes), before);
  // A later snapshot into a good file must succeed, which shows that the failure left no
  // half-switched nodes behind. Restoring it proves that the file holds the same answers.
  const std::string after_failure = Snapshot(*database_);
  auto restored = NewDatabase();
  restored->RestoreSnapshot(MapLast());
  EXPECT_EQ(DescribeQueries(*restored, space.names, space.prefixes), before);
}

TEST_F(SnapshotTest, RoundTripThroughRealFiles) {
  testing::RandomNamespace space = testing::BuildRandomNamespace(*database_, 7, 2000);
  std::vector<std::string> names = space.names;
  // Names without a record are queried too, so a lookup that wrongly finds something in stored
  // nodes shows up as a difference.
  names.insert(names.end(), space.absent.begin(), space.absent.end());
  const std::string first = Snapshot(*database_);
  auto restored = NewDatabase();
  restored->RestoreSnapshot(MapLast());
  EXPECT_EQ(restored->GetTrie().GetCount(), database_->GetTrie().GetCount());
  EXPECT_EQ(DescribeFragments(*restored), DescribeFragments(*database_));
  EXPECT_EQ(DescribeQueries(*restored, names, space.prefixes),
            DescribeQueries(*database_, names, space.prefixes));
  EXPECT_EQ(Snapshot(*restored), first);

  // Further changes over stored records, the same on both: new records,
  // changed and removed ones.
  for (Database* database : {database_.get(), restored.get()}) {
    // The same seed gives both databases the same changes. The names are therefore appended only
    // once, in the second round.
    const testing::RandomNamespace more =
        testing::BuildRandomNamespace(*database, 8, 500, 1'000'000);
    if (database == restored.get()) names.insert(names.end(), more.names.begin(), more.names.end());
    for (size_t i = 0; i < space.names.size(); i += 7) {
      // Inserting an existing name gives a record that can be changed, with the content it had.
      // Only records without fragments are erased, which keeps the fragment index in step with the
      // records; `again` builds its index from the records alone and is compared with this one.
      Metadata::File* record = database->GetTrie().Insert(space.names[i], false);
      if (record->fragments.empty()) {
        database->GetTrie().Erase(space.names[i]);
      } else {
        record->modificationTime += 5;
        record->lockIds.push_back(0xABC00 + i);
      }
    }
  }
  EXPECT_EQ(DescribeQueries(*restored, names, space.prefixes),
            DescribeQueries(*database_, names, space.prefixes));
  const std::string changed = Snapshot(*database_);
  EXPECT_EQ(Snapshot(*restored), changed);
  auto again = NewDatabase();
  again->RestoreSnapshot(MapLast());
  EXPECT_EQ(DescribeFragments(*again), DescribeFragments(*restored));
  EXPECT_EQ(DescribeQueries(*again, names, space.prefixes),
            DescribeQueries(*restored, names, space.prefixes));
}

TEST_F(SnapshotTest, RestoreSetsTheStatisticsAndClearsLeasesAndGarbage) {
  TempDir statistics_dir;
  StatisticLib::testing::ManualStatistic statistics;
  statistics.LoadConfiguration(*StatisticLib::testing::ServiceSection(
      StatisticLib::testing::StatisticSection(statistics_dir / "dump", 1, "<Last/>")));
  statistics.SetRunning(true);
  // Two clones share fragment 7: one index entry, referenced twice.
  PutRecord(*database_, "a", MakeFile(8, 4, {{7, 100}, {8, 50}}));
  PutRecord(*database_, "b", MakeFile(8, 4, {{7, 100}, {8, 50}}));
  PutRecord(*database_, "c", MakeFile(9, 4, {{9, 30}, {0, 0}, {10, 20}}));
  const std::string bytes = Snapshot(*database_);

  auto restored = NewDatabase();
  const Server* server = servers_.AddServer("10.0.0.1:7");
  restored->DropChunks({(uint64_t{42} << 4) | 1}, server);
  uint64_t unlock = 0;
  Metadata::File* locked = restored->GetTrie().Insert("locked", false);
  restored->GetLocksMonitor().Lock(*locked, 2, 77, unlock);
  // The lease has to exist before the restore, otherwise the count of zero after it would prove
  // nothing.
  ASSERT_EQ(restored->GetLocksMonitor().LeaseCount(), 1u);
  restored->RestoreSnapshot(BufferOf(bytes));
  EXPECT_EQ(restored->GetLocksMonitor().LeaseCount(), 0u);
  EXPECT_TRUE(restored->GetGarbageChunks(42).empty());
  EXPECT_FALSE(restored->GetTrie().Find("locked").IsFound());
  // After the ID come the full flag, a count, n, k, the physical size and the number of
  // references. The count is n for a full fragment and q for any other. Fragment 10 covers bytes 8
  // to 12 of a file of 9, so it isn't full and shows 6 instead of 4. ID 0 is a hole and has no
  // entry.
  EXPECT_EQ(DescribeFragments(*restored),
            "10: 0 6 4 2 20 1\n7: 1 4 4 2 100 2\n8: 1 4 4 2 50 2\n9: 1 4 4 2 30 1\n");

  // The pass is given a time an hour ahead, so the dump is due without waiting.
  ASSERT_TRUE(statistics.RunPass(Clock::now() + std::chrono::hours(1)));
  std::map<std::string, std::string> values;
  std::istringstream dump(testing::ReadFile(statistics_dir / "dump"));
  for (std::string line; std::getline(dump, line);) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  // The figures describe the restored content alone, without the record "locked" it replaced.
  // Shared fragments count once: 100 + 50 + 30 + 20 = 200 bytes in four fragments.
  EXPECT_EQ(values["Files"], "3");
  EXPECT_EQ(values["Fragments"], "4");
  EXPECT_EQ(values["FilesSize"], "200");
}

// A format-7 record.
struct RecordV7 {
  std::string path;
  uint64_t logicalSize = 0;
  uint32_t fragmentSize = 4;
  std::vector<Fragment> fragments;
  std::vector<std::pair<uint64_t, uint8_t>> locks;
  uint32_t fragmentCount = UINT32_MAX;  // the count field, when it is to lie
  uint32_t pathLength = UINT32_MAX;     // the length field, when it is to lie
};

// The head takes 42 bytes whatever the record holds; the path, 12 bytes per fragment and 9 per
// lock follow. A path of one byte with one fragment makes 42 + 1 + 12 = 55 bytes. The cut files
// below rely on this: 30 bytes end inside the head, 54 inside the body.
std::string EncodeV7(const RecordV7& record) {
  Bytes bytes;
  bytes.Add(uint8_t{0})
      .Add(record.logicalSize)
      .Add(record.fragmentSize)
      .Add(record.fragmentCount != UINT32_MAX ? record.fragmentCount
                                              : static_cast<uint32_t>(record.fragments.size()))
      .Add(kTime)
      .Add(kTime + 1)
      .Add(uint8_t{6})
      .Add(uint8_t{4})
      .Add(uint8_t{8})
      .Add(record.pathLength != UINT32_MAX ? record.pathLength
                                           : static_cast<uint32_t>(record.path.size()))
      .Add(static_cast<uint16_t>(record.locks.size()))
      .Text(record.path);
  for (const Fragment& fragment : record.fragments)
    bytes.Add(fragment.fragmentId).Add(fragment.physicalSize);
  for (const auto& [id, type] : record.locks) bytes.Add(id).Add(type);
  return bytes.Get();
}

// The magic is 16 raw bytes, so its length is given explicitly. Records follow back to back with
// no count and no trailer; the end of the file is what ends the list.
std::string FileV7(const std::vector<RecordV7>& records) {
  std::string file(reinterpret_cast<const char*>(SnapshotFormat::kMagicV7), 16);
  for (const RecordV7& record : records) file += EncodeV7(record);
  return file;
}

TEST_F(SnapshotTest, FormatSevenIsReadIntoMemory) {
  const std::string file = FileV7({
      {"d/file", 10, 4, {{5, 40}, {0, 0}, {6, 20}}, {{0x1a, 2}}},
      {"d/clone", 10, 4, {{5, 40}}, {{0x2b, 0}, {0x3c, 0}, {0x4d, 1}}},
      {"d/held", 99, 0xFFFFFFFF, {}, {{0x5e, 0}}},
      {"d", 0, 0, {}, {}},
  });
  // The directory "d" comes after the records below it, so the reader can't count on parents being
  // there first.
  database_->RestoreSnapshot(BufferOf(file));
  EXPECT_EQ(database_->GetTrie().GetCount(), 4u);
  EXPECT_EQ(database_->GetLocksMonitor().LeaseCount(), 0u);  // locks without leases
  // Format 7 has no tree to read in place, so its records become memory nodes. Only the next
  // snapshot turns them into stored ones.
  EXPECT_FALSE(database_->GetTrie().GetRoot()->IsStored());

  const FileInfo file_info = database_->GetFileInfo("d/file");
  EXPECT_EQ(testing::Describe(file_info),
            "10," + std::to_string(kTime) + "," + std::to_string(kTime + 1) + ",4,6,4,8,60");
  // A fragment size of 0xFFFFFFFF marks a placeholder that just carries locks. It reports the
  // largest possible modification time and zeros for the fragment size, n, k and q, whatever the
  // file says about them, but keeps its size and creation time.
  const FileInfo held = database_->GetFileInfo("d/held");
  EXPECT_EQ(testing::Describe(held),
            "99,18446744073709551615," + std::to_string(kTime + 1) + ",0,0,0,0,0");
  std::string text;
  // Lock types 0, 1 and 2 are shown as ro, rw_normal and rw_excl. The writer 0x4d is listed before
  // the readers although it is stored last, so the order of the file isn't the order of the
  // output.
  database_->GetFileXInfo("d/clone", text);
  EXPECT_EQ(text,
            ".type=Vardent.info.0\nfds.count=3\nfds.l.0.id=0x4d\nfds.l.0.mode=rw_normal\n"
            "fds.l.1.id=0x2b\nfds.l.1.mode=ro\nfds.l.2.id=0x3c\nfds.l.2.mode=ro\n");
  database_->GetFileXInfo("d/file", text);
  EXPECT_EQ(text, ".type=Vardent.info.0\nfds.count=1\nfds.l.0.id=0x1a\nfds.l.0.mode=rw_excl\n");
  // Fragment 5 is full in both; 6 ends beyond the size: not full.
  EXPECT_EQ(DescribeFragments(*database_), "5: 1 6 6 4 40 2\n6: 0 8 6 4 20 1\n");

  // A snapshot of it restores to the same answers.
  const std::vector<std::string> names = {"d", "d/file", "d/clone", "d/held", "d/none"};
  const std::vector<std::string> prefixes = {"", "d", "d/", "d/c"};
  const std::string answers = DescribeQueries(*database_, names, prefixes);
  Snapshot(*database_);
  auto restored = NewDatabase();
  restored->RestoreSnapshot(MapLast());
  EXPECT_EQ(DescribeQueries(*restored, names, prefixes), answers);
}

// Damage to the structure has to be found before the old content is given up. Contradictions
// between records show only while they are being inserted, and then the old content is not kept.
// The two loops below check these separately, and only the first compares the answers.
TEST_F(SnapshotTest, RefusedFilesLeaveTheDatabaseAsItWas) {
  PutRecord(*database_, "kept", MakeFile(8, 4, {{3, 10}, {4, 10}}));
  const std::string magic(reinterpret_cast<const char*>(SnapshotFormat::kMagicV7), 16);
  const std::string good = EncodeV7({"x", 4, 4, {{1, 1}}, {}});
  RecordV7 wrapping{"y", 4, 4, {}, {}};
  wrapping.fragmentCount = 0x15555556;  // 12 x c wraps to 8 in 32 bits
  // The length 3 is needed to keep the zero byte; built from the literal alone, the path would end
  // after "a".
  RecordV7 zero_byte{std::string("a\0b", 3), 0, 4, {}, {}};
  // 70000 fits the 32-bit length of format 7 but not the 16-bit key length of format 8, so such a
  // record could not be written back.
  RecordV7 long_path{std::string(70000, 'p'), 0, 4, {}, {}};
  RecordV7 lying_path{"z", 0, 4, {}, {}};
  lying_path.pathLength = 1000;
  struct Case {
    const char* name;
    std::string file;
    unsigned code;
    std::string message;
  };
  const std::string unknown = "Unknown snapshot file format version.";
  const std::string tail = "Can't read snapshot tail.";
  // The case with version 9 is a complete file of 20 bytes with an empty trailer, so only the
  // version can be the reason for refusing it. The version-8 case has 12 bytes, too few for a
  // version and a trailer.
  const std::vector<Case> cases = {
      {"nothing", "", kUnknownCode, unknown},
      {"shorter than a version", "\x08\x00\x00", kUnknownCode, unknown},
      {"shorter than the magic", magic.substr(0, 12), kUnknownCode, unknown},
      {"wrong magic", "x" + magic.substr(1) + good, kUnknownCode, unknown},
      {"version 9", Bytes().Add(uint64_t{9}).Add(uint32_t{0}).Add(uint64_t{0}).Get(), kUnknownCode,
       unknown},
      {"version 8 without a trailer", kVersion8 + "1234", kDamagedCode,
       "Damaged snapshot file at offset 12."},
      {"format 7 cut in a head", magic + good + good.substr(0, 30), kDamagedCode, tail},
      {"format 7 cut in a body", magic + good.substr(0, good.size() - 1), kDamagedCode, tail},
      {"format 7 count wrapping", magic + EncodeV7(wrapping), kDamagedCode, tail},
      {"format 7 path with a zero byte", magic + EncodeV7(zero_byte), kDamagedCode, tail},
      {"format 7 path too long", magic + EncodeV7(long_path), kDamagedCode, tail},
      {"format 7 path length beyond the file", magic + EncodeV7(lying_path), kDamagedCode, tail},
  };
  const std::vector<std::string> names = {"kept", "x"};
  const std::string before = DescribeQueries(*database_, names, {""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error error = ErrorOf([&] { database_->RestoreSnapshot(BufferOf(c.file)); });
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(MessageOf(error), c.message);
    EXPECT_EQ(DescribeQueries(*database_, names, {""}), before);
  }
  EXPECT_EQ(MessageOf(ErrorOf([&] { database_->RestoreSnapshot(nullptr); })), unknown);

  // Found only while reading: a duplicate name leaves what was read so far.
  const Error duplicate =
      ErrorOf([&] { database_->RestoreSnapshot(BufferOf(magic + good + good)); });
  EXPECT_EQ(duplicate.GetCode(), kDamagedCode);
  EXPECT_EQ(MessageOf(duplicate), "File name 'x' occurs twice in the snapshot.");
  EXPECT_STREQ(duplicate.GetFunction().Get(), "RestoreFileV7");
  EXPECT_TRUE(database_->GetTrie().Find("x").IsFound());

  // So is a record's content that no database could have held: locks that
  // exclude each other, a fragment its records disagree about. The refusal
  // keeps the text of the part that found it.
  auto split = NewDatabase();
  // Both records name fragment 9, "a" with the default K of 2 and "b" with 3. The snapshot writes
  // each record as it is, so the clash comes out only when a restore brings them together.
  PutRecord(*split, "a", MakeFile(4, 4, {{9, 1}}));
  *split->GetTrie().Insert("b", false) = MakeFile(4, 4, {{9, 1}}, 4, 3, 6);
  // Read-only locks may share a file, so the first case fails for the repeated ID alone. In the
  // case of the full flag, fragment 9 fills "f", which has 4 bytes, but reaches beyond "g", which
  // has none.
  const std::vector<Case> contents = {
      {"a duplicate lock id", FileV7({{"l", 0, 4, {}, {{0x51, 0}, {0x51, 0}}}}), kDamagedCode,
       "Duplicate lock ID 0x51 for 'l'."},
      {"lock id 0", FileV7({{"l", 0, 4, {}, {{0, 0}}}}), kDamagedCode,
       "Duplicate lock ID 0x0 for 'l'."},
      {"two exclusive holders", FileV7({{"l", 0, 4, {}, {{0x51, 2}, {0x52, 2}}}}), kDamagedCode,
       "File 'l' is locked."},
      {"an unknown lock type", FileV7({{"l", 0, 4, {}, {{0x51, 3}}}}), kDamagedCode,
       "Invalid lock type 3 for 'l'."},
      {"format 7 fragment full in one record only",
       FileV7({{"f", 4, 4, {{9, 1}}, {}}, {"g", 0, 4, {{9, 1}}, {}}}), kDamagedCode,
       "Inconsistent 'Full' flag for fragment 0x9"},
      {"format 8 fragment of two K", Snapshot(*split), kDamagedCode,
       "Inconsistent K for fragment 0x9."},
  };
  for (const Case& c : contents) {
    SCOPED_TRACE(c.name);
    const Error error = ErrorOf([&] { database_->RestoreSnapshot(BufferOf(c.file)); });
    EXPECT_EQ(error.GetCode(), c.code);
    EXPECT_EQ(MessageOf(error), c.message);
  }
}

// Damaged copies of a valid file: each is refused or restored, never read
// outside its bytes; a refusal of its structure keeps the previous content,
// and whatever was restored answers queries, snapshots and changes.
TEST_F(SnapshotTest, DamagedFilesNeverCrash) {
  auto source = NewDatabase();
  PutRecord(*source, "d", MakeDirectory());
  PutRecord(*source, "d/a",
            WithLocks(MakeFile(10, 4, {{5, 40}, {0, 0}, {6, 20}}), 1, {0x11, 0x12}));
  PutRecord(*source, "d/b", MakeFile(10, 4, {{5, 40}, {0, 0}, {6, 20}}));
  PutRecord(*source, "d/c", WithLocks(MakePlaceholder(), 2, {0x13}));
  PutRecord(*source, "e/xyz", MakeFile(3, 4096, {{9, 3}}, 3, 2, 3));
  const std::string valid = Snapshot(*source);
  const std::vector<std::string> names = {"d", "d/a", "d/b", "d/c", "e/xyz", "e/x"};
  const std::vector<std::string> prefixes = {"", "d/", "e"};

  database_->RestoreSnapshot(BufferOf(valid));
  const std::string previous = DescribeQueries(*database_, names, prefixes);
  uint64_t accepted = 0;
  uint64_t refused = 0;
  // Every attempt begins with the content of `valid` and has to leave it behind: a refusal keeps
  // it, and the path through the changes restores it at the end. Without that, the comparison
  // after a refusal would be against the wrong content.
  auto attempt = [&](const std::string& bytes) {
    try {
      database_->RestoreSnapshot(BufferOf(bytes));
      ++accepted;
    } catch (const Error& error) {
      EXPECT_TRUE(error.GetCode() == kDamagedCode || error.GetCode() == kUnknownCode)
          << MessageOf(error);
      // A fragment the records disagree about is found only while restoring.
      if (std::string_view(error.GetFunction().Get()) != "MakeFragment") {
        ++refused;
        ASSERT_EQ(DescribeQueries(*database_, {"d/a"}, {"d/"}),
                  DescribeQueries(*source, {"d/a"}, {"d/"}));
        return;
      }
      ++accepted;  // found while restoring: partly filled
    }
    // The answers are thrown away, since damaged but accepted content has no right answer. What
    // counts is that the queries, the snapshot and the changes below complete.
    DescribeQueries(*database_, names, prefixes);
    // The same file is truncated for each attempt, although the snapshot leaves the database
    // reading from a mapping of it. The restore from memory at the end drops that mapping first;
    // touching pages beyond the end of a truncated file would kill the process.
    LinuxFile file(dir_ / "after-damage", O_RDWR | O_CREAT | O_TRUNC);
    database_->TakeSnapshot(file);
    PutRecord(*database_, "d/new", MakeFile(4, 4, {{77, 1}}));
    database_->GetTrie().Erase("d/b");
    database_->GetTrie().Insert("d/a", false);
    database_->GetDirStatistics("");
    database_->RestoreSnapshot(BufferOf(valid));
  };
  // The full length is left out, as it would be the valid file.
  for (size_t size = 0; size < valid.size(); ++size) attempt(valid.substr(0, size));
  for (size_t at = 0; at < valid.size(); ++at) {
    // 0xFF inverts the whole byte and gives wild lengths and offsets; 0x01 changes a value by one,
    // for errors that just miss a boundary. The first version byte, 8, becomes 0xF7 or 9.
    for (uint8_t flip : {uint8_t{0xFF}, uint8_t{0x01}}) {
      std::string damaged = valid;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      attempt(damaged);
    }
  }
  // The fixed seed makes a failure repeatable. The random bytes follow a valid version, so they
  // get past the version check and reach the reading of trailer and nodes.
  std::mt19937_64 random(11);
  for (int i = 0; i < 300; ++i) {
    std::string bytes = kVersion8;
    for (uint64_t n = random() % 200; n > 0; --n) bytes += static_cast<char>(random());
    attempt(bytes);
  }
  // The shortened files number exactly valid.size(), so at least one file with a changed byte or
  // random content must be refused too. Some must also be accepted, or the changes after a restore
  // would not have been tried.
  EXPECT_GT(refused, valid.size());
  EXPECT_GT(accepted, 0u);
  database_->RestoreSnapshot(BufferOf(valid));
  EXPECT_EQ(DescribeQueries(*database_, names, prefixes), previous);
}

}  // namespace
}  // namespace Vardent
