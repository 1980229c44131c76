// The journal file's header in its two versions and the serializer of its records.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/buffer.h"
#include "common/file.h"
#include "common/serializable.h"
#include "common/serializer.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"
#include "metadata_server/transactions_journal/transaction_serialization_traits.h"

namespace Vardent {

// The journal file: a header of exactly 4096 bytes, then records laid end to
// end (see common/serializer_checksumming.h); whatever follows the last
// record is not part of the journal. All integers are little-endian.
//
// Header, version 4 (written and read):
//   offset  0  16 bytes  magic 89 BD F2 98 FD BF 41 A6 98 04 63 E2 76 62 4F F1
//   offset 16   8 bytes  version, 4
//   offset 24  32 bytes  SnapshotDigest of the snapshot this journal continues
//   offset 56   8 bytes  first index: of the first transaction it may hold
//   offset 64   8 bytes  far flush base: for a journal a far flush began, the
//                        election index the server had before it (at least
//                        1); 0 for any other journal and in files written
//                        before the field existed
//   offset 72  4024 bytes zero
// Header, version 3 (read only):
//   offset  0  16 bytes  magic
//   offset 16   8 bytes  version, 3
//   offset 24   8 bytes  size of the legacy snapshot file
//   offset 32   8 bytes  Crc64 (initial 0) of that whole file
//   offset 40   8 bytes  first index
//   offset 48  4048 bytes not read
// Record body: uint64 type id, then the transaction's Serialize (index,
// time, its fields).
class TransactionsJournalFormat {
 public:
  using JournalObject = Serializable<uint64_t, TransactionSerializationTraits>;
  // A new, empty object for a type id, or null when no class has it.
  using Factory = std::function<std::shared_ptr<JournalObject>(uint64_t)>;

  static constexpr uint64_t kHeaderSize = 4096;

  // What the header promises the database holds before the first record.
  struct DatabaseState {
    static constexpr uint32_t kLegacySnapshot = 1;  // size, then CRC-64, then 16 unused bytes
    static constexpr uint32_t kSnapshotDigest = 2;  // the SnapshotDigest

    uint32_t type = 0;
    std::array<uint8_t, 32> data{};
  };

  class Version3;
  class Version4;

  virtual ~TransactionsJournalFormat() = default;

  virtual uint64_t GetVersion() const = 0;
  virtual uint64_t GetHeaderSize() const { return kHeaderSize; }
  virtual DatabaseState GetDatabaseState() const = 0;
  virtual uint64_t GetFirstIndex() const = 0;
  // The far flush base (see the header layout); 0 for version 3.
  virtual uint64_t GetFarFlushBase() const { return 0; }
  // The record framing of both versions: a CheckSummingSerializer (uint64
  // size and checksum) over a SimpleSerializer with `factory` and new traits.
  virtual std::shared_ptr<Serializer<JournalObject>> MakeSerializer(const Factory& factory) const;

  // The format of the file's header. Throws 0x98004E for a file shorter than
  // a header, a wrong magic or a version other than 3 and 4; a short read
  // fails in File::Read.
  static std::unique_ptr<TransactionsJournalFormat> Detect(const std::shared_ptr<File>& file);
};

class TransactionsJournalFormat::Version3 final : public TransactionsJournalFormat {
 public:
  // Reads snapshot size, snapshot CRC-64 and first index from the header
  // bytes after the version.
  explicit Version3(ConstBuffer header);

  uint64_t GetVersion() const override { return 3; }
  DatabaseState GetDatabaseState() const override { return state_; }
  uint64_t GetFirstIndex() const override { return first_index_; }

 private:
  DatabaseState state_;
  uint64_t first_index_ = 0;
};

class TransactionsJournalFormat::Version4 final : public TransactionsJournalFormat {
 public:
  // Reads the digest and first index from the header bytes after the version.
  explicit Version4(ConstBuffer header);
  Version4(const SnapshotDigest& digest, uint64_t first_index, uint64_t far_flush_base = 0);

  uint64_t GetVersion() const override { return 4; }
  DatabaseState GetDatabaseState() const override;
  uint64_t GetFirstIndex() const override { return first_index_; }
  uint64_t GetFarFlushBase() const override { return far_flush_base_; }

  // Writes the whole header at offset 0 in one Write; does not flush.
  void WriteHeader(const std::shared_ptr<File>& file) const;

 private:
  SnapshotDigest digest_{};
  uint64_t first_index_ = 0;
  uint64_t far_flush_base_ = 0;
};

}  // namespace Vardent
