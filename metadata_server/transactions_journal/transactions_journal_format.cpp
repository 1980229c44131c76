// Reading and writing the journal header; building the record serializer.
#include "metadata_server/transactions_journal/transactions_journal_format.h"

#include <cstring>

#include "common/allocator.h"
#include "common/buffer_serialization.h"
#include "common/exception.h"
#include "common/serializer_checksumming.h"
#include "common/serializer_simple.h"

namespace Vardent {

namespace {

// Turns the first 4096 bytes of a journal into a format object, and writes such a header back for
// version 4. Detect checks the size and the magic, reads the version and hands the rest of the
// buffer to the constructor of that version, which takes its fields in file order. WriteHeader
// lays fields out in the order Detect and Version4 read them, so a change on one side must be
// matched on the other. MakeSerializer uses no header field, which lets both versions share it.
constexpr char kSourceFile[] = "metadata_server/transactions_journal/transactions_journal_format";

constexpr std::array<uint8_t, 16> kMagic = {0x89, 0xBD, 0xF2, 0x98, 0xFD, 0xBF, 0x41, 0xA6,
                                            0x98, 0x04, 0x63, 0xE2, 0x76, 0x62, 0x4F, 0xF1};

using JournalObject = TransactionsJournalFormat::JournalObject;

// The method name is passed as a literal, so the error names Detect although it is thrown here.
[[noreturn]] void ThrowInvalidFile() {
  VARDENT_THROW(0x98004E, kSourceFile, 24, "Detect",
                "Invalid file or unsupported transaction log file format version.");
}

}  // namespace

std::shared_ptr<Serializer<JournalObject>> TransactionsJournalFormat::MakeSerializer(
    const Factory& factory) const {
  auto traits = std::make_shared<TransactionSerializationTraits>();
  auto simple = std::make_shared<SimpleSerializer<JournalObject>>(factory, std::move(traits));
  return std::make_shared<CheckSummingSerializer<JournalObject, uint64_t, uint64_t>>(
      std::move(simple));
}

std::unique_ptr<TransactionsJournalFormat> TransactionsJournalFormat::Detect(
    const std::shared_ptr<File>& file) {
  if (file->GetSize() < kHeaderSize) ThrowInvalidFile();
  AllocatedBuffer header(kHeaderSize);
  file->Read(0, header);
  ConstBuffer reader(header);
  if (std::memcmp(reader.GetData(), kMagic.data(), kMagic.size()) != 0) ThrowInvalidFile();
  reader.Cut(kMagic.size());
  uint64_t version = 0;
  reader >> version;
  // The reader now stands at offset 24, past 16 bytes of magic and 8 of version, where both
  // constructors start.
  switch (version) {
    case 3:
      return std::make_unique<Version3>(reader);
    case 4:
      return std::make_unique<Version4>(reader);
    default:
      VARDENT_THROW(0x98004E, kSourceFile, 54, "Detect",
                    "Unsupported transaction log file format version: %1%.", version);
  }
}

TransactionsJournalFormat::Version3::Version3(ConstBuffer header) {
  uint64_t snapshot_size = 0;
  uint64_t snapshot_crc = 0;
  header >> snapshot_size >> snapshot_crc >> first_index_;
  state_.type = DatabaseState::kLegacySnapshot;
  // This buffer is a view of state_.data, so the two values land in its bytes 0 to 15; bytes 16 to
  // 31 keep the zeros of the initializer.
  MutableBuffer data(state_.data.data(), state_.data.size());
  data << snapshot_size << snapshot_crc;
}

TransactionsJournalFormat::Version4::Version4(ConstBuffer header) {
  // memcpy checks no bounds, so the size is checked before it.
  header.ValidateSize(digest_.size());
  std::memcpy(digest_.data(), header.GetData(), digest_.size());
  header.Cut(digest_.size());
  header >> first_index_ >> far_flush_base_;
}

TransactionsJournalFormat::Version4::Version4(const SnapshotDigest& digest, uint64_t first_index,
                                              uint64_t far_flush_base)
    : digest_(digest), first_index_(first_index), far_flush_base_(far_flush_base) {}

TransactionsJournalFormat::DatabaseState TransactionsJournalFormat::Version4::GetDatabaseState()
    const {
  DatabaseState state;
  state.type = DatabaseState::kSnapshotDigest;
  state.data = digest_;
  return state;
}

void TransactionsJournalFormat::Version4::WriteHeader(const std::shared_ptr<File>& file) const {
  AllocatedBuffer header(GetHeaderSize());
  // Zeroing first settles the tail: the fields end at 16 + 8 + 32 + 8 + 8 = 72, and the 4024 bytes
  // after them are not written again.
  std::memset(header.GetData(), 0, header.GetSize());
  MutableBuffer writer(header);
  std::memcpy(writer.GetData(), kMagic.data(), kMagic.size());
  writer.Cut(kMagic.size());
  writer << GetVersion();
  std::memcpy(writer.GetData(), digest_.data(), digest_.size());
  writer.Cut(digest_.size());
  writer << first_index_ << far_flush_base_;
  file->Write(0, header);
}

}  // namespace Vardent
