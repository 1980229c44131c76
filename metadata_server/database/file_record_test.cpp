// The record codec, fragment and chunk numbering, the chunk holder slots and the query values.
#include "metadata_server/database/file_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exception.h"
#include "metadata_server/database/file_info.h"
#include "metadata_server/database/file_ref.h"
#include "metadata_server/database/fragment_chunks.h"
#include "requests/fragment_ids.h"

namespace Vardent {
namespace {

using Metadata::File;
using Metadata::FileRecord;
using Metadata::Fragment;

// What File::Write hands its writer: each call's bytes.
std::vector<std::string> WriteCalls(const File& file) {
  std::vector<std::string> calls;
  // Each piece is copied at once, because the head lies in a buffer local to Write that is gone
  // when Write returns.
  file.Write([&](const void* data, uint64_t length) {
    calls.emplace_back(static_cast<const char*>(data), length);
  });
  return calls;
}

// Joins the pieces as they would lie in a snapshot. A FileRecord made from the result points into
// the string, which must outlive it.
std::string Stored(const File& file) {
  std::string bytes;
  for (const std::string& call : WriteCalls(file)) bytes += call;
  return bytes;
}

// A record with the given head and no fragments or lock ids.
File MakeFile(uint64_t logical_size, uint32_t fragment_size, uint8_t n, uint8_t k, uint8_t q,
              uint64_t modification_time, uint64_t creation_time, uint8_t lock_level) {
  File file;
  file.logicalSize = logical_size;
  file.fragmentSize = fragment_size;
  file.n = n;
  file.k = k;
  file.q = q;
  file.modificationTime = modification_time;
  file.creationTime = creation_time;
  file.lockLevel = lock_level;
  return file;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps bytes from 0x80 up positive, so the shift gives an index from 0 to 15.
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

TEST(FileRecordTest, StoredFragmentCountLeavesOutTrailingEmptyEntries) {
  struct Case {
    std::vector<Fragment> fragments;
    uint32_t stored_count;
  };
  // Ids 5, 0, 0 store one entry, but 0, 7 store two, since dropping the leading empty one would
  // shift the index of the other.
  const Case cases[] = {
      {{{5, 100}, {0, 0}, {0, 0}}, 1},
      {{{0, 0}, {7, 70}}, 2},
      {{}, 0},
      {{{0, 0}}, 0},
  };
  for (const Case& c : cases) {
    File file;
    file.fragments = c.fragments;
    const std::string bytes = Stored(file);
    ASSERT_EQ(bytes.size(), 38 + 12 * c.stored_count);
    const FileRecord& record = *FileRecord::At(bytes.data());
    EXPECT_EQ(record.GetFragmentCount(), c.stored_count);
    EXPECT_EQ(record.GetSize(), bytes.size());
    // Without lock ids there is a call for the head and, only if entries remain, one for them.
    EXPECT_EQ(WriteCalls(file).size(), c.stored_count > 0 ? 2u : 1u);
  }
}

TEST(FileRecordTest, BareRecordIsOneCallOf38Bytes) {
  File file;
  const std::vector<std::string> calls = WriteCalls(file);
  ASSERT_EQ(calls.size(), 1u);
  // A new record is all zeros and both counts are 0, so every stored byte is zero.
  EXPECT_EQ(calls[0], std::string(38, '\0'));
}

TEST(FileRecordTest, StoredBytesAreTheDocumentedLayout) {
  // The bytes within each wide field differ, so a wrong byte order or a misplaced field shows up
  // in the hex text.
  File file = MakeFile(0x0102030405060708, 0x11121314, 0x21, 0x22, 0x23, 0x3132333435363738,
                       0x4142434445464748, 2);
  file.fragments = {{0xA1, 0xB1}, {0, 0}, {0xA2, 0xB2}, {0, 0}};
  file.lockIds = {0xC1, 0xFFFFFFFFFFFFFFFF};
  const std::vector<std::string> calls = WriteCalls(file);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(Hex(calls[0]),
            "0807060504030201"  // logicalSize
            "14131211"          // fragmentSize
            "212223"            // n, k, q
            "3837363534333231"  // modificationTime
            "4847464544434241"  // creationTime
            "02"                // lockLevel
            "03000000"          // c: the trailing empty entry is left out
            "0200");            // m
  EXPECT_EQ(Hex(calls[1]),
            "a100000000000000b1000000"    // {0xA1, 0xB1}
            "000000000000000000000000"    // an empty entry before the last one
            "a200000000000000b2000000");  // {0xA2, 0xB2}
  EXPECT_EQ(Hex(calls[2]), "c100000000000000ffffffffffffffff");
  // Head, three entries of 12 bytes and two ids of 8 bytes: 90 in all.
  EXPECT_EQ(file.GetStoredSize(), 38u + 36 + 16);
}

TEST(FileRecordTest, RoundTripKeepsHeadEntriesAndLockIds) {
  // The placeholder time has every bit set, so the round trip also covers a record that only
  // reserves a name.
  File file = MakeFile(123456789, 4096, 6, 4, 2, Metadata::kPlaceholderTime, 77, 1);
  file.fragments = {{0, 0}, {9, 900}, {0, 0}};
  file.lockIds = {3, 1, 2};
  const std::string bytes = Stored(file);
  const FileRecord& record = *FileRecord::At(bytes.data());
  EXPECT_EQ(record.GetLockLevel(), 1);
  EXPECT_TRUE(record.IsPlaceholder());

  const File back(record);
  // Comparing the raw head covers all eight fields at once, which works because the head has no
  // gaps.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&back), Metadata::kHeadSize),
            std::string(reinterpret_cast<const char*>(&file), Metadata::kHeadSize));
  // The trailing empty entry is not restored, so the fragments differ from the original's although
  // both records store to the same bytes.
  EXPECT_EQ(back.fragments, (std::vector<Fragment>{{0, 0}, {9, 900}}));
  EXPECT_EQ(back.lockIds, file.lockIds);
  EXPECT_EQ(Stored(back), bytes);
}

TEST(FileRecordTest, RefusesMoreLockIdsThanTheCountHolds) {
  File file;
  // 65535 ids is the most a 16-bit count can express, and that many must still be accepted.
  file.lockIds.assign(Metadata::kMaxLockIds, 1);
  EXPECT_EQ(Stored(file).size(), 38 + 8 * Metadata::kMaxLockIds);
  // With 65536 ids the count would wrap to 0 and a reader would miss the ids, so the record is
  // refused.
  file.lockIds.push_back(1);
  int calls = 0;
  try {
    file.Write([&](const void*, uint64_t) { ++calls; });
    ADD_FAILURE() << "written";
  } catch (const Error& error) {
    EXPECT_EQ(error.GetCode(), 0x980001u);
  }
  // The refusal comes before the first piece is written, so no partial record reaches the output.
  EXPECT_EQ(calls, 0);
  EXPECT_THROW(file.GetStoredSize(), Error);
}

TEST(FragmentIdsTest, ChunkIdsAndFragmentCounts) {
  // The index takes the low four bits: 0x12 times 16 plus 15 is 0x12F.
  EXPECT_EQ(MakeChunkId(0x12, 15), 0x12Fu);
  EXPECT_EQ(GetChunkFragmentId(0x12F), 0x12u);
  EXPECT_EQ(GetChunkIndex(0x12F), 15);
  // The largest fragment id that fits has 60 bits; the shift moves it up against the top of the
  // 64.
  EXPECT_EQ(MakeChunkId(0x0FFFFFFFFFFFFFFF, 0), 0xFFFFFFFFFFFFFFF0u);

  // Ten bytes in fragments of four split into 4, 4 and 2, so the count rounds up and only index 2
  // is partial.
  EXPECT_EQ(GetFragmentCount(10, 4), 3u);
  EXPECT_TRUE(IsFullFragment(0, 4, 10));
  EXPECT_TRUE(IsFullFragment(1, 4, 10));
  EXPECT_FALSE(IsFullFragment(2, 4, 10));
  // An exact multiple has no partial fragment at its end.
  EXPECT_EQ(GetFragmentCount(8, 4), 2u);
  EXPECT_TRUE(IsFullFragment(1, 4, 8));
  EXPECT_EQ(GetFragmentCount(1, 4), 1u);
  EXPECT_FALSE(IsFullFragment(0, 4, 1));
  // An index near the top does not wrap into a full fragment.
  EXPECT_FALSE(IsFullFragment(UINT64_MAX, 4, 10));
}

TEST(FragmentChunksTest, SlotsGrowOnDemand) {
  // Made-up addresses: the test only compares these pointers and never looks at a server behind
  // them.
  const auto* s = reinterpret_cast<const Server*>(0x1000);
  const auto* t = reinterpret_cast<const Server*>(0x2000);
  FragmentChunks chunks(true, 6, 2, 4, 1000);
  EXPECT_EQ(chunks.references, 1u);
  EXPECT_EQ(chunks.full, 1);
  EXPECT_TRUE(chunks.holders.empty());
  // SetServer returns the slot's previous holder, null if it had none.
  EXPECT_EQ(chunks.SetServer(5, s), nullptr);
  // The slots reach just as far as the highest index set so far: index 5 makes six.
  EXPECT_EQ(chunks.holders.size(), 6u);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(chunks.GetServer(i), nullptr);
  EXPECT_EQ(chunks.GetServer(5), s);
  EXPECT_EQ(chunks.CountServers(), 1);
  // An index beyond the slots reads as no holder.
  EXPECT_EQ(chunks.GetServer(9), nullptr);
  EXPECT_EQ(chunks.SetServer(5, t), s);
  EXPECT_EQ(chunks.SetServer(15, s), nullptr);
  EXPECT_EQ(chunks.holders.size(), 16u);
  EXPECT_EQ(chunks.CountServers(), 2);
  // Setting null clears a slot, so only the holder at index 15 is still counted.
  EXPECT_EQ(chunks.SetServer(5, nullptr), t);
  EXPECT_EQ(chunks.CountServers(), 1);
}

TEST(FileInfoTest, BothFormsGiveTheSameValues) {
  File file = MakeFile(10, 4, 3, 2, 1, 5, 4, 0);
  // The sizes add up to 4294967395, more than 32 bits hold, and the last empty entry exists only
  // in memory.
  file.fragments = {{1, 100}, {0, 0}, {3, 0xFFFFFFFF}, {0, 0}};
  file.lockIds = {42};
  const std::string bytes = Stored(file);
  const FileInfo from_memory = MakeFileInfo(file);
  const FileInfo from_stored = MakeFileInfo(*FileRecord::At(bytes.data()));
  EXPECT_EQ(from_memory, from_stored);
  EXPECT_EQ(from_memory.physicalSize, 100 + 0xFFFFFFFFull);
  EXPECT_EQ(from_memory.logicalSize, 10u);
  EXPECT_EQ(from_memory.creationTime, 4u);
  // A FileRef holds a memory record or a stored one, and callers get the same values from either.
  const FileRef memory{&file, nullptr};
  const FileRef stored{nullptr, FileRecord::At(bytes.data())};
  EXPECT_EQ(memory.GetInfo(), stored.GetInfo());
  EXPECT_EQ(FileRef().GetInfo(), FileInfo());
}

TEST(FileRefTest, GetFragmentIsZeroBeyondTheEntries) {
  File file;
  file.fragments = {{0, 0}, {7, 70}, {0, 0}};
  const std::string bytes = Stored(file);
  const FileRef memory{&file, nullptr};
  const FileRef stored{nullptr, FileRecord::At(bytes.data())};
  for (const FileRef& ref : {memory, stored}) {
    EXPECT_TRUE(ref.IsFound());
    EXPECT_EQ(ref.GetFragment(1), (Fragment{7, 70}));
    EXPECT_EQ(ref.GetFragment(0), (Fragment{0, 0}));
    // In memory this is a real empty entry, while the stored form ends after two entries; both
    // must answer alike.
    EXPECT_EQ(ref.GetFragment(2), (Fragment{0, 0}));
    EXPECT_EQ(ref.GetFragment(1000), (Fragment{0, 0}));
  }
  EXPECT_FALSE(FileRef().IsFound());
  // A ref that found nothing can still be asked for a fragment and answers with the empty entry.
  EXPECT_EQ(FileRef().GetFragment(0), (Fragment{0, 0}));
}

}  // namespace
}  // namespace Vardent
