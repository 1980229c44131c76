// mds_restart_folder: writes what a server's folder holds after it made a
// namespace of FILES files, took a snapshot and journaled RECORDS more
// changes, for measuring a start of the server on it.
//
//   mds_restart_folder FOLDER FILES RECORDS [--mix=1]
//
// FOLDER receives "database.snapshot.<digest>" and "transactions.journal"
// (the names of config/metadata_server.xml), written through the server's
// own database and journal code. Every change creates a file, as
// `mds_load --fill=1` does; with --mix=1 each file of the snapshot has a
// fragment, and every second record of the journal sets one of the file the
// record before created.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/allocator.h"
#include "common/file_lx.h"
#include "metadata_server/database/database.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions.h"
#include "metadata_server/transactions_journal/sha_calculating_file.h"
#include "metadata_server/transactions_journal/snapshot_digest.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"

namespace Vardent::Tools {
namespace {

constexpr uint8_t kCreateExclusive = 0x01 | 0x04;
constexpr uint8_t kNoLock = 3;
constexpr uint8_t kN = 3, kK = 2, kQ = 2;
constexpr uint32_t kFragmentSize = 2 * 65536;
constexpr uint32_t kPhysical = 3 * 65536;
// Names spread over as many folders as mds_load's default of connections
// would make.
constexpr uint64_t kFolders = 16;
// Records are serialized into this much memory before each write.
constexpr uint64_t kWriteChunk = 8 << 20;

std::string Name(uint64_t serial) {
  return "fill/c" + std::to_string(serial % kFolders) + "/f" + std::to_string(serial);
}

// Fragment 0 of the file, with `id`.
void SetFirstFragment(SetFragmentTransaction& transaction, uint64_t serial, uint64_t id) {
  transaction.path = Name(serial);
  transaction.fragmentId = id;
  transaction.physicalSize = kPhysical;
  transaction.logicalSize = kFragmentSize;
  transaction.n = kN;
  transaction.k = kK;
  transaction.q = kQ;
  transaction.fragmentSize = kFragmentSize;
}

void Create(ExtendedOpenCreateTransaction& transaction, uint64_t serial) {
  transaction.path = Name(serial);
  transaction.flags = kCreateExclusive;
  transaction.lockType = kNoLock;
  transaction.info.n = kN;
  transaction.info.k = kK;
  transaction.info.q = kQ;
  transaction.info.fragmentSize = kFragmentSize;
}

int Main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (argc == 5 && std::string(argv[4]) != "--mix=1")) {
    std::fprintf(stderr, "usage: mds_restart_folder FOLDER FILES RECORDS [--mix=1]\n");
    return 2;
  }
  const std::string folder = argv[1];
  const uint64_t files = std::stoull(argv[2]);
  const uint64_t records = std::stoull(argv[3]);
  const bool mix = argc == 5;
  std::filesystem::create_directories(folder);

  Database database;
  database.SetBulkChanges(true);
  uint64_t serial = 0;
  for (; serial < files; ++serial) {
    ExtendedOpenCreateTransaction transaction;
    Create(transaction, serial);
    transaction.SetIndex(serial + 1);
    transaction.Apply();
    if (!mix) continue;
    SetFragmentTransaction fragment;
    SetFirstFragment(fragment, serial, serial + 1);
    fragment.SetIndex(serial + 1);
    fragment.Apply();
  }
  database.SetBulkChanges(false);
  const std::string temporary = folder + "/database.snapshot.0.tmp";
  SnapshotDigest digest{};
  {
    LinuxFile file(temporary, O_RDWR | O_CREAT | O_TRUNC);
    ShaCalculatingFile hashing(file, [](const SnapshotDigest&) {});
    database.TakeSnapshot(hashing);
    digest = hashing.GetDigest();
  }
  std::filesystem::rename(temporary, SnapshotDigestName(folder + "/database.snapshot", digest));

  auto journal =
      std::make_shared<LinuxFile>(folder + "/transactions.journal", O_RDWR | O_CREAT | O_TRUNC);
  const uint64_t first = files + 1;
  const TransactionsJournalFormat::Version4 format(digest, first);
  format.WriteHeader(journal);
  const auto serializer = format.MakeSerializer(&MakeTransaction);
  AllocatedBuffer chunk(kWriteChunk);
  MutableBuffer writer(chunk);
  uint64_t offset = format.GetHeaderSize();
  const auto write_out = [&] {
    const uint64_t used = chunk.GetSize() - writer.GetSize();
    journal->Write(offset, ConstBuffer(chunk.GetData(), used));
    offset += used;
    writer = MutableBuffer(chunk);
  };
  for (uint64_t index = first; index < first + records; ++index) {
    if (writer.GetSize() < Transaction::kMaxBodySize + 64) write_out();
    if (mix && (index - first) % 2 == 1) {
      SetFragmentTransaction transaction;
      SetFirstFragment(transaction, serial - 1, index);
      transaction.SetIndex(index);
      serializer->Serialize(transaction, writer);
    } else {
      ExtendedOpenCreateTransaction transaction;
      Create(transaction, serial++);
      transaction.SetIndex(index);
      serializer->Serialize(transaction, writer);
    }
  }
  write_out();
  journal->Flush();
  std::printf("%llu files in the snapshot, journal of %llu records from #%llu\n",
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(first));
  return 0;
}

}  // namespace
}  // namespace Vardent::Tools

int main(int argc, char** argv) { return Vardent::Tools::Main(argc, argv); }
