// The record of one name: the in-memory form and the stored form a snapshot
// keeps it in, with the codec between them.
//
// Stored file record, little-endian, no gaps; 38 + 12 x c + 8 x m bytes:
//   offset  0   uint64   logicalSize
//           8   uint32   fragmentSize
//          12   uint8    n
//          13   uint8    k
//          14   uint8    q
//          15   uint64   modificationTime
//          23   uint64   creationTime
//          31   uint8    lockLevel
//          32   uint32   c, the stored fragment count
//          36   uint16   m, the lock id count
//          38   12 x c   fragment entries {uint64 fragmentId, uint32 physicalSize}
//    38 + 12c   8 x m    lock ids, uint64 each
// The first 32 bytes are the in-memory record's head byte for byte. c is one
// past the last entry whose id is not 0: trailing empty entries are left out,
// empty entries before the last non-empty one are stored as they are.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/buffer_serialization.h"
#include "metadata_server/database/compact_vector.h"

namespace Vardent::Metadata {

static_assert(std::endian::native == std::endian::little,
              "the record head is stored byte for byte as it lies in memory");

// One fragment of a file; fragmentId 0 means no fragment at this index, and
// then physicalSize is 0 too. 12 bytes without gaps, so that a sequence of
// them is copied to and from a stored record as one block.
struct Fragment {
  uint64_t fragmentId;
  uint32_t physicalSize;

  bool operator==(const Fragment&) const = default;
} __attribute__((packed));
static_assert(sizeof(Fragment) == 12, "a fragment entry is 12 bytes");

// modificationTime (and creationTime) of a placeholder: a name reserved by a
// lock while no file exists.
constexpr uint64_t kPlaceholderTime = ~uint64_t{0};
constexpr uint64_t kHeadSize = 32;
constexpr uint64_t kStoredHeadSize = 38;
// The stored lock count is 16 bits wide.
constexpr uint64_t kMaxLockIds = 0xFFFF;

class FileRecord;

// A record in memory. Handlers change its fields directly; a new record is
// all zeros. The first eight fields are packed into the 32-byte head.
class File {
 public:
  File() = default;
  // Builds the record from a stored one, which comes from a snapshot this
  // program wrote or validated: nothing is checked.
  explicit File(const FileRecord& stored);

  // c: one past the last fragment entry with a non-zero id.
  uint64_t GetStoredFragmentCount() const;
  // 38 + 12 c + 8 m. Throws 0x980001 when the record cannot be stored: more
  // than kMaxLockIds lock ids, or more than 2^32 - 1 stored fragments.
  uint64_t GetStoredSize() const;
  bool IsPlaceholder() const { return modificationTime == kPlaceholderTime; }

  // Writes the stored form through writer(const void* data, uint64_t length)
  // in at most three calls: the 38-byte head, the c fragment entries (when c
  // > 0), the m lock ids (when m > 0). Refuses, as GetStoredSize does, before
  // the first call.
  template <class Writer>
  void Write(Writer&& writer) const;

  uint64_t logicalSize = 0;
  uint32_t fragmentSize = 0;
  uint8_t n = 0;
  uint8_t k = 0;
  uint8_t q = 0;
  uint64_t modificationTime __attribute__((packed)) = 0;
  uint64_t creationTime __attribute__((packed)) = 0;
  uint8_t lockLevel = 0;  // of lockIds[0]; every further lock id is shared "ro"
  CompactVector<Fragment> fragments;
  CompactVector<uint64_t> lockIds;
};

static_assert(std::is_standard_layout_v<File>, "the head is addressed through the record");
static_assert(offsetof(File, lockLevel) == kHeadSize - 1, "the head is 32 bytes without gaps");
static_assert(offsetof(File, fragments) == kHeadSize, "the sequences follow the head");
static_assert(sizeof(File) == kHeadSize + 2 * sizeof(void*), "two pointers follow the head");

// A record as it lies inside stored bytes, at any alignment; only ever
// addressed through a pointer into those bytes (FileRecord::At).
class FileRecord {
 public:
  FileRecord() = delete;
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;

  static const FileRecord* At(const void* bytes) {
    return reinterpret_cast<const FileRecord*>(bytes);
  }

  // 38 + 12 c + 8 m, from the record's own counts: the step to the next record.
  uint64_t GetSize() const {
    return kStoredHeadSize + sizeof(Fragment) * GetFragmentCount() +
           sizeof(uint64_t) * GetLockCount();
  }

  uint64_t GetLogicalSize() const { return Load<uint64_t>(0); }
  uint32_t GetFragmentSize() const { return Load<uint32_t>(8); }
  uint8_t GetN() const { return bytes_[12]; }
  uint8_t GetK() const { return bytes_[13]; }
  uint8_t GetQ() const { return bytes_[14]; }
  uint64_t GetModificationTime() const { return Load<uint64_t>(15); }
  uint64_t GetCreationTime() const { return Load<uint64_t>(23); }
  uint8_t GetLockLevel() const { return bytes_[31]; }
  uint32_t GetFragmentCount() const { return Load<uint32_t>(32); }
  uint16_t GetLockCount() const { return Load<uint16_t>(36); }
  bool IsPlaceholder() const { return GetModificationTime() == kPlaceholderTime; }

  // Entry `index` below GetFragmentCount().
  Fragment GetFragment(uint64_t index) const {
    Fragment fragment;
    std::memcpy(&fragment, bytes_ + kStoredHeadSize + sizeof(Fragment) * index, sizeof fragment);
    return fragment;
  }
  // Lock id `index` below GetLockCount().
  uint64_t GetLockId(uint64_t index) const {
    return Load<uint64_t>(kStoredHeadSize + sizeof(Fragment) * GetFragmentCount() +
                          sizeof(uint64_t) * index);
  }
  // The record's first byte; the 32-byte head starts here.
  const unsigned char* GetBytes() const { return bytes_; }

 private:
  template <class T>
  T Load(uint64_t offset) const {
    return Vardent::internal::LoadLittleEndian<T>(bytes_ + offset);
  }

  unsigned char bytes_[kStoredHeadSize];
};
static_assert(alignof(FileRecord) == 1, "stored records lie at any address");

namespace internal {
// Throws 0x980001 for a record that cannot be stored.
[[noreturn]] void ThrowTooManyLockIds(uint64_t count);
[[noreturn]] void ThrowTooManyFragments(uint64_t count);
}  // namespace internal

template <class Writer>
void File::Write(Writer&& writer) const {
  const uint64_t fragment_count = GetStoredFragmentCount();
  if (lockIds.size() > kMaxLockIds) Metadata::internal::ThrowTooManyLockIds(lockIds.size());
  if (fragment_count > UINT32_MAX) Metadata::internal::ThrowTooManyFragments(fragment_count);
  unsigned char head[kStoredHeadSize];
  std::memcpy(head, this, kHeadSize);
  Vardent::internal::StoreLittleEndian(head + kHeadSize, static_cast<uint32_t>(fragment_count));
  Vardent::internal::StoreLittleEndian(head + kHeadSize + 4, static_cast<uint16_t>(lockIds.size()));
  writer(static_cast<const void*>(head), kStoredHeadSize);
  if (fragment_count > 0) {
    writer(static_cast<const void*>(fragments.data()), sizeof(Fragment) * fragment_count);
  }
  if (!lockIds.empty()) {
    writer(static_cast<const void*>(lockIds.data()), sizeof(uint64_t) * lockIds.size());
  }
}

}  // namespace Vardent::Metadata
