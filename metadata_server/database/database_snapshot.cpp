// Writing the database into a snapshot file and restoring it from one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/assertion.h"
#include "common/buffer.h"
#include "common/buffer_serialization.h"
#include "common/file.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/snapshot_format.h"
#include "metadata_server/storage/servers_monitor.h"

namespace Vardent {

namespace {

using namespace SnapshotFormat;
using internal::LoadLittleEndian;
using Metadata::FileRecord;
using TrieImplementation::kHeaderSize;
using TrieImplementation::kLeafFlag;
using TrieImplementation::kMaxKeyLength;
using TrieImplementation::kMaxNodeSize;
using TrieImplementation::kStoredFlag;
using TrieImplementation::kStoredInnerSize;

constexpr char kSourceFile[] = "metadata_server/database_snapshot";
constexpr unsigned kUnknownFormatCode = 0x98009B;
constexpr unsigned kDamagedCode = 0x98009D;
constexpr uint8_t kStoredLeafFlags = kStoredFlag | kLeafFlag;
constexpr uint8_t kMaxRecordedLockLevel = 2;
// How far ahead of a walk along the node stream its lines are asked for:
// each node's place follows from the one before, so that the walk would
// otherwise meet its misses one at a time.
constexpr uint64_t kReadAhead = 1024;

// Gathers the pieces of a snapshot into large writes, in order, at a
// running offset, so that the file is written strictly front to back.
class SequentialWriter {
 public:
  static constexpr uint64_t kBlockSize = 1 << 20;

  explicit SequentialWriter(File& file) : file_(file) { block_.reserve(kBlockSize); }

  void Append(const void* data, uint64_t length) {
    if (block_.size() + length > kBlockSize) Flush();
    if (length >= kBlockSize) {
      WriteAt(data, length);
      return;
    }
    const char* bytes = static_cast<const char*>(data);
    block_.insert(block_.end(), bytes, bytes + length);
  }

  void Flush() {
    if (block_.empty()) return;
    WriteAt(block_.data(), block_.size());
    block_.clear();
  }

  // Of everything appended, flushed or not.
  uint64_t GetOffset() const { return offset_ + block_.size(); }

 private:
  void WriteAt(const void* data, uint64_t length) {
    file_.Write(offset_, ConstBuffer(data, length));
    offset_ += length;
  }

  File& file_;
  uint64_t offset_ = 0;  // of the block's first byte
  std::vector<char> block_;
};

// Whether `length` bytes hold a zero byte. Most fragments are a few bytes,
// for which a call costs more than the look.
bool HoldsZero(const char* bytes, uint64_t length) {
  constexpr uint64_t kInlineLength = 16;
  if (length > kInlineLength) return std::memchr(bytes, 0, length) != nullptr;
  for (uint64_t i = 0; i < length; ++i) {
    if (bytes[i] == 0) return true;
  }
  return false;
}

[[noreturn]] void ThrowDamaged(uint64_t offset) {
  VARDENT_THROW(kDamagedCode, kSourceFile, 73, "RestoreSnapshot",
                "Damaged snapshot file at offset %1%.", offset);
}

// Checks a format-8 file before anything is cleared, so that a damaged one
// leaves the database as it was and the trie never follows a bad offset:
// every node lies inside the node stream and is a stored leaf or inner node;
// each inner node's child 1 is the node just before it and its child 0 the
// root of the subtree just before that; one subtree remains, ending at the
// trailer, which names its root's size and its number of leaves; keys are at
// most kMaxKeyLength bytes without a zero byte; a record holding lock ids
// has a lock level up to rw_excl. Throws 0x98009D at the first damage.
// Returns the number of fragment entries the records store.
uint64_t ValidateV8(const char* data, uint64_t size) {
  if (size < kEmptySize) ThrowDamaged(size);
  const uint64_t stream_end = size - kTrailerSize;
  // The complete subtrees seen so far, awaiting their parents.
  struct Subtree {
    uint64_t start;  // offset of its leftmost leaf
    uint64_t node;   // offset of its own node
    uint64_t end;    // just after its own node
    uint64_t depth;  // its longest key, counted from its own fragment
    uint64_t leaves;
  };
  std::vector<Subtree> pending;
  uint64_t fragment_entries = 0;
  uint64_t position = kVersionSize;
  while (position < stream_end) {
    __builtin_prefetch(data + position + kReadAhead);
    const uint64_t left = stream_end - position;
    if (left < kHeaderSize) ThrowDamaged(position);
    const uint8_t flags = static_cast<uint8_t>(data[position]);
    const uint64_t length = LoadLittleEndian<uint16_t>(data + position + 1);
    if (left - kHeaderSize < length) ThrowDamaged(position);
    if (HoldsZero(data + position + kHeaderSize, length)) ThrowDamaged(position);
    const uint64_t after_fragment = position + kHeaderSize + length;
    if (flags == kStoredLeafFlags) {
      if (stream_end - after_fragment < Metadata::kStoredHeadSize) ThrowDamaged(position);
      const FileRecord* record = FileRecord::At(data + after_fragment);
      const uint64_t record_size = record->GetSize();
      if (stream_end - after_fragment < record_size) ThrowDamaged(position);
      if (record->GetLockCount() > 0 && record->GetLockLevel() > kMaxRecordedLockLevel) {
        ThrowDamaged(position);
      }
      const uint64_t node_size = kHeaderSize + length + record_size;
      if (node_size > kMaxNodeSize) ThrowDamaged(position);
      fragment_entries += record->GetFragmentCount();
      pending.push_back(Subtree{position, position, position + node_size, length, 1});
    } else if ((flags & ~TrieImplementation::kBitMask) == kStoredFlag) {
      if (left - kHeaderSize - length < kStoredInnerSize - kHeaderSize) ThrowDamaged(position);
      const uint64_t child0 = LoadLittleEndian<uint64_t>(data + after_fragment);
      const uint64_t child1 = LoadLittleEndian<uint32_t>(data + after_fragment + 8);
      if (pending.size() < 2) ThrowDamaged(position);
      const Subtree one = pending.back();
      pending.pop_back();
      Subtree& zero = pending.back();
      if (one.end != position || child1 != position - one.node || zero.end != one.start ||
          child0 != position - zero.node) {
        ThrowDamaged(position);
      }
      zero.node = position;
      zero.end = after_fragment + kStoredInnerSize - kHeaderSize;
      zero.depth = length + std::max(zero.depth, one.depth);
      zero.leaves += one.leaves;
    } else {
      ThrowDamaged(position);
    }
    if (pending.back().depth > kMaxKeyLength) ThrowDamaged(position);
    position = pending.back().end;
  }
  const uint64_t root_size = LoadLittleEndian<uint32_t>(data + stream_end);
  const uint64_t count = LoadLittleEndian<uint64_t>(data + stream_end + 4);
  const bool matches = pending.empty()
                           ? root_size == 0 && count == 0
                           : pending.size() == 1 && root_size == stream_end - pending[0].node &&
                                 count == pending[0].leaves;
  if (!matches) ThrowDamaged(stream_end);
  return fragment_entries;
}

// One format-7 record, its sequences still in the file.
struct RecordV7 {
  uint64_t logicalSize;
  uint32_t fragmentSize;
  uint32_t fragmentCount;
  uint64_t modificationTime;
  uint64_t creationTime;
  uint8_t n, k, q;
  uint16_t lockCount;
  std::string_view path;
  const char* fragments;
  const char* locks;
};

// Runs one record's share of a restore. What it refuses (lock entries that
// exclude each other, records that disagree about a fragment) no database
// could have written: the snapshot is damaged, and the refusal keeps its text.
template <class Step>
void RefuseAsDamaged(Step&& step) {
  try {
    step();
  } catch (const Error& error) {
    throw ErrorT<kDamagedCode>(error);
  }
}

// Reads the record at `cursor` and advances past it; throws 0x98009D for a
// record cut short or a path the trie cannot hold.
RecordV7 ReadRecordV7(const char*& cursor, const char* end) {
  const uint64_t left = static_cast<uint64_t>(end - cursor);
  if (left < kRecordHeadSizeV7) {
    VARDENT_THROW(kDamagedCode, kSourceFile, 173, "RestoreFileV7", "Can't read snapshot tail.");
  }
  RecordV7 record;
  record.logicalSize = LoadLittleEndian<uint64_t>(cursor + 1);
  record.fragmentSize = LoadLittleEndian<uint32_t>(cursor + 9);
  record.fragmentCount = LoadLittleEndian<uint32_t>(cursor + 13);
  record.modificationTime = LoadLittleEndian<uint64_t>(cursor + 17);
  record.creationTime = LoadLittleEndian<uint64_t>(cursor + 25);
  record.n = static_cast<uint8_t>(cursor[33]);
  record.k = static_cast<uint8_t>(cursor[34]);
  record.q = static_cast<uint8_t>(cursor[35]);
  const uint64_t path_length = LoadLittleEndian<uint32_t>(cursor + 36);
  record.lockCount = LoadLittleEndian<uint16_t>(cursor + 40);
  // In 64 bits: 12 x c wraps in 32.
  const uint64_t body = kLockSizeV7 * record.lockCount +
                        kFragmentSizeV7 * uint64_t{record.fragmentCount} + path_length;
  if (left - kRecordHeadSizeV7 < body) {
    VARDENT_THROW(kDamagedCode, kSourceFile, 190, "RestoreFileV7", "Can't read snapshot tail.");
  }
  cursor += kRecordHeadSizeV7;
  record.path = std::string_view(cursor, path_length);
  if (path_length > kMaxKeyLength || record.path.find('\0') != std::string_view::npos) {
    VARDENT_THROW(kDamagedCode, kSourceFile, 195, "RestoreFileV7", "Can't read snapshot tail.");
  }
  cursor += path_length;
  record.fragments = cursor;
  cursor += kFragmentSizeV7 * uint64_t{record.fragmentCount};
  record.locks = cursor;
  cursor += kLockSizeV7 * record.lockCount;
  return record;
}

}  // namespace

std::pair<char*, char*> Database::TakeSnapshot(File& file) {
  WriteLocker lock(&mutex_);
  return TakeSnapshotInternal(file, true);
}

std::pair<char*, char*> Database::TakeSnapshotInternal(File& file, bool mapForReading) {
  SequentialWriter writer(file);
  unsigned char version[kVersionSize];
  internal::StoreLittleEndian(version, kVersion);
  writer.Append(version, sizeof version);
  uint64_t root_size = 0;
  if (trie_.GetRoot() != nullptr) {
    root_size =
        TrieImplementation::DumpNode(trie_.GetRoot(), [&writer](const void* data, uint64_t length) {
          writer.Append(data, length);
        }).second;
  }
  unsigned char trailer[kTrailerSize];
  internal::StoreLittleEndian(trailer, static_cast<uint32_t>(root_size));
  internal::StoreLittleEndian(trailer + 4, trie_.GetCount());
  writer.Append(trailer, sizeof trailer);
  writer.Flush();
  const uint64_t length = writer.GetOffset();

  std::shared_ptr<MemoryBuffer> mapping =
      mapForReading ? file.MapForRead(0, length) : file.MapForWrite(0, length);
  VARDENT_ASSERT(mapping != nullptr && mapping->GetSize() == length, kSourceFile, 233,
                 "TakeSnapshotInternal");
  char* begin = static_cast<char*>(mapping->GetData());
  char* end = begin + length;
  const uint64_t mapped_root_size = LoadLittleEndian<uint32_t>(end - kTrailerSize);
  const uint64_t count = LoadLittleEndian<uint64_t>(end - 8);
  const auto* root =
      mapped_root_size == 0
          ? nullptr
          : reinterpret_cast<const Trie::Node*>(end - kTrailerSize - mapped_root_size);
  // The memory nodes go while the mapping they may point into still lives.
  trie_.Assign(root, count);
  snapshot_ = std::move(mapping);
  return {begin + kVersionSize, end};
}

void Database::RestoreSnapshot(std::shared_ptr<MemoryBuffer> snapshot) {
  WriteLocker lock(&mutex_);
  const char* data = snapshot != nullptr ? static_cast<const char*>(snapshot->GetData()) : nullptr;
  const uint64_t size = snapshot != nullptr ? snapshot->GetSize() : 0;
  const bool v8 = size >= kVersionSize && LoadLittleEndian<uint64_t>(data) == kVersion;
  // An upper bound of the fragment index's size: clones share entries.
  uint64_t fragment_entries = 0;
  if (v8) {
    fragment_entries = ValidateV8(data, size);
  } else {
    if (size < sizeof kMagicV7 || std::memcmp(data, kMagicV7, sizeof kMagicV7) != 0) {
      VARDENT_THROW(kUnknownFormatCode, kSourceFile, 260, "RestoreSnapshot",
                    "Unknown snapshot file format version.");
    }
    for (const char* cursor = data + sizeof kMagicV7; cursor < data + size;) {
      fragment_entries += ReadRecordV7(cursor, data + size).fragmentCount;
    }
  }

  garbage_.Clear();
  tolerance_.Clear();
  locks_.Reset();
  trie_.Assign(nullptr, 0);
  snapshot_.reset();
  fragments_.clear();
  fragments_.reserve(fragment_entries);
  tolerance_.Reserve(fragment_entries);
  files_statistic_.Set(0);
  fragments_statistic_.Set(0);
  files_size_statistic_.Set(0);
  bulk_files_size_ = 0;

  if (v8) {
    VARDENT_LOG(*this, LoggingLib::Raredump, "Restore using format version 8.");
    const uint64_t stream_end = size - kTrailerSize;
    // Only records with fragments need this second walk.
    for (uint64_t position = kVersionSize; fragment_entries > 0 && position < stream_end;) {
      __builtin_prefetch(data + position + kReadAhead);
      const auto* node = reinterpret_cast<const Trie::Node*>(data + position);
      const uint64_t after_fragment = position + kHeaderSize + node->GetLength();
      if (!node->IsLeaf()) {
        position = after_fragment + kStoredInnerSize - kHeaderSize;
        continue;
      }
      const FileRecord* record = FileRecord::At(data + after_fragment);
      RefuseAsDamaged([this, record] {
        const uint32_t count = record->GetFragmentCount();
        uint64_t end_of_fragment = 0;
        for (uint32_t i = 0; i < count; ++i) {
          end_of_fragment += record->GetFragmentSize();
          const Metadata::Fragment fragment = record->GetFragment(i);
          MakeFragment(fragment.fragmentId, end_of_fragment <= record->GetLogicalSize(),
                       record->GetN(), record->GetK(), record->GetQ(), fragment.physicalSize);
        }
      });
      position = after_fragment + record->GetSize();
    }
    const uint64_t root_size = LoadLittleEndian<uint32_t>(data + stream_end);
    const auto* root = root_size == 0
                           ? nullptr
                           : reinterpret_cast<const Trie::Node*>(data + stream_end - root_size);
    trie_.Assign(root, LoadLittleEndian<uint64_t>(data + stream_end + 4));
    snapshot_ = std::move(snapshot);
  } else {
    VARDENT_LOG(*this, LoggingLib::Raredump, "Restore using format version 7.");
    for (const char* cursor = data + sizeof kMagicV7; cursor < data + size;) {
      RestoreFileV7(cursor, data + size);
    }
  }

  NoteFiles();
  NoteFragments();
  if (ServersMonitor* const servers = ServersMonitor::Instance()) servers->ApplyAllChunks();
}

void Database::RestoreFileV7(const char*& cursor, const char* end) {
  const RecordV7 read = ReadRecordV7(cursor, end);
  VARDENT_LOG(*this, LoggingLib::Debug,
              "Loaded file record '%1%': n=%2%, k=%3%, q=%4%, fragment size=%5%, fragments=%6%, "
              "logic size=%7%, locks=%8%.",
              read.path, read.n, read.k, read.q, read.fragmentSize, read.fragmentCount,
              read.logicalSize, read.lockCount);
  Metadata::File* record = trie_.Insert(read.path, true);
  if (record == nullptr) {
    VARDENT_THROW(kDamagedCode, kSourceFile, 327, "RestoreFileV7",
                  "File name '%1%' occurs twice in the snapshot.", read.path);
  }
  record->fragments.resize(read.fragmentCount);
  if (read.fragmentCount > 0) {
    std::memcpy(static_cast<void*>(record->fragments.data()), read.fragments,
                kFragmentSizeV7 * read.fragmentCount);
  }
  RefuseAsDamaged([this, record, &read] {
    uint64_t end_of_fragment = 0;
    for (const Metadata::Fragment& fragment : record->fragments) {
      end_of_fragment += read.fragmentSize;
      MakeFragment(fragment.fragmentId, end_of_fragment <= read.logicalSize, read.n, read.k, read.q,
                   fragment.physicalSize);
    }
    for (uint16_t i = 0; i < read.lockCount; ++i) {
      const char* lock = read.locks + kLockSizeV7 * i;
      locks_.Restore(*record, read.path, static_cast<uint8_t>(lock[8]),
                     LoadLittleEndian<uint64_t>(lock));
    }
  });
  record->logicalSize = read.logicalSize;
  record->creationTime = read.creationTime;
  if (read.fragmentSize == kPlaceholderFragmentSizeV7) {
    record->fragmentSize = 0;
    record->n = record->k = record->q = 0;
    record->modificationTime = Metadata::kPlaceholderTime;
  } else {
    record->fragmentSize = read.fragmentSize;
    record->n = read.n;
    record->k = read.k;
    record->q = read.q;
    record->modificationTime = read.modificationTime;
  }
}

}  // namespace Vardent
