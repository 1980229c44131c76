// Replay speed of a journal file: header detection and record reading with a no-op apply.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/allocator.h"
#include "common/buffer_serialization.h"
#include "common/file_lx.h"
#include "metadata_server/transaction.h"
#include "metadata_server/transactions_journal/folder_bench_util.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"

namespace Vardent {
namespace {

// Measures a full replay of a journal of a million records. The file is built once; each iteration
// then opens it anew, detects its format, maps what follows the header and deserializes until no
// record is left. Indexes are compared with the expected ones along the way, so a short or
// misordered read aborts the run. Records go through the real Transaction::Apply, but without an
// on_apply hook the database step does nothing.
constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kBodySize = 64;  // type id, index, time, path, lock id
// The fixed fields, the path's own length among them, are five times 8 bytes, so 24 characters
// bring the body to 64.
const std::string kPath(kBodySize - 40, 'p');

using testing::TestFactory;
using testing::TestTransaction;

// A journal of kRecords records, written once for every run.
class JournalFile {
 public:
  JournalFile() : path_(folder_ / "journal") {
    auto file = std::make_shared<LinuxFile>(path_, O_RDWR | O_CREAT | O_TRUNC);
    const TransactionsJournalFormat::Version4 format(SnapshotDigest{}, 1);
    format.WriteHeader(file);
    const auto serializer = format.MakeSerializer(TestFactory());
    TestTransaction transaction;
    transaction.path = kPath;
    const uint64_t record_size = serializer->GetSize(transaction);
    // A record is its body behind a size and a checksum, 16 bytes together: 80 here.
    if (record_size != kBodySize + 16) std::abort();
    AllocatedBuffer records(kRecords * record_size);
    // A view that moves on with each record, while the buffer itself stays whole for the single
    // write below.
    MutableBuffer writer(records);
    for (uint64_t index = 1; index <= kRecords; ++index) {
      transaction.SetIndex(index);
      serializer->Serialize(transaction, writer);
    }
    file->Write(format.GetHeaderSize(), records);
  }
  const std::string& Path() const { return path_; }

 private:
  testing::Folder folder_;
  std::string path_;
};

void BM_Replay(benchmark::State& state) {
  // Static, so repeated calls by the benchmark library reuse one file, and building it stays
  // outside the timed loop.
  static const JournalFile journal;
  for (auto _ : state) {
    auto file = std::make_shared<LinuxFile>(journal.Path(), O_RDONLY);
    const auto format = TransactionsJournalFormat::Detect(file);
    const auto serializer = format->MakeSerializer(TestFactory());
    const uint64_t start = format->GetHeaderSize();
    const auto mapping = file->MapForRead(start, file->GetSize() - start);
    ConstBuffer rest(*mapping);
    uint64_t next = format->GetFirstIndex();
    while (const auto object = serializer->Deserialize(rest)) {
      auto& transaction = static_cast<Transaction&>(*object);
      if (transaction.GetIndex() != next) std::abort();
      ++next;
      transaction.Apply();
    }
    // Indexes start at 1, so a complete read ends at 1000001; a reader that stops early is caught
    // here.
    if (next != kRecords + 1) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
