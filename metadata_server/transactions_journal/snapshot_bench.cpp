// Snapshot costs: writing the database through the hashing wrapper against a
// plain write, and mapping with validation of an existing snapshot.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "common/file_lx.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/namespace_test_util.h"
#include "metadata_server/transactions_journal/folder_bench_util.h"
#include "metadata_server/transactions_journal/sha_calculating_file.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace Vardent {
namespace {

using testing::Folder;

constexpr size_t kFiles = 200000;
constexpr uint64_t kSnapshotSize = uint64_t{256} << 20;

// Writes the database into a new file, through the hashing wrapper or not,
// and with argument 1 flushes it to disk as a new snapshot is; the database
// then lives in that file, as after every snapshot.
void TakeSnapshots(benchmark::State& state, bool hashed) {
  const bool durable = state.range(0) != 0;
  const Folder folder;
  Database database;
  testing::BuildRandomNamespace(database, 7, kFiles);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const std::string path = folder / "snapshot";
    std::filesystem::remove(path);
    LinuxFile file(path, O_RDWR | O_CREAT | O_EXCL);
    if (hashed) {
      ShaCalculatingFile hashing(file, [](const SnapshotDigest&) {});
      database.TakeSnapshot(hashing);
    } else {
      database.TakeSnapshot(file);
    }
    if (durable) file.Flush();
    bytes += file.GetSize();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_SnapshotPlainWrite(benchmark::State& state) { TakeSnapshots(state, false); }
void BM_SnapshotThroughShaCalculatingFile(benchmark::State& state) { TakeSnapshots(state, true); }
BENCHMARK(BM_SnapshotPlainWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotThroughShaCalculatingFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Validating a snapshot that nothing maps: map the whole file and hash it.
void BM_MapAndValidateSnapshot(benchmark::State& state) {
  const Folder folder;
  std::string data(kSnapshotSize, '\0');
  std::mt19937_64 random(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(data.data() + i, &word, 8);
  }
  SnapshotDigest digest{};
  EVP_Digest(data.data(), data.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  const std::string name = SnapshotDigestName(folder / "snapshot", digest);
  LinuxFile(name, O_RDWR | O_CREAT).Write(0, ConstBuffer(data.data(), data.size()));
  data.clear();
  data.shrink_to_fit();

  TransactionsJournal journal;
  journal.LoadConfiguration(*testing::ServiceSection(
      "<TransactionsJournal><SnapshotFile>" + (folder / "snapshot") +
      "</SnapshotFile><JournalFile>" + (folder / "journal") +
      "</JournalFile><FileSizeBase>1</FileSizeBase></TransactionsJournal>"
      "<TransactionQueue><FarFlushDistance>1000000</FarFlushDistance></TransactionQueue>"));
  for (auto _ : state) {
    const std::shared_ptr<MemoryBuffer> mapping =
        journal.MapAndValidateSnapshot(name, name, digest);
    benchmark::DoNotOptimize(mapping->GetData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSnapshotSize));
}
BENCHMARK(BM_MapAndValidateSnapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
