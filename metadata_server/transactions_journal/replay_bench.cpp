// Replay speed of a journal file: header detection and record reading with a no-op apply.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/buffer_serialization.h"
#include "common/file_lx.h"
#include "metadata_server/transactions_journal/transaction.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"

namespace Vardent {
namespace {

constexpr uint64_t kRecords = 1000000;
constexpr uint64_t kBodySize = 64;  // type id, index, time, path, lock id

// A transaction shaped like the namespace's: a path and a lock id.
class BenchTransaction final : public Transaction {
 public:
  static constexpr uint64_t kTypeId = 0xBE7C000000000001;

  void Serialize(MutableBuffer& buffer,
                 const TransactionSerializationTraits& context) const override {
    Transaction::Serialize(buffer, context);
    buffer << path_ << lock_id_;
  }
  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override {
    Transaction::Deserialize(buffer, context);
    buffer >> path_ >> lock_id_;
  }
  uint64_t GetTypeId() const override { return kTypeId; }
  uint64_t GetSize() const override { return Transaction::GetSize() + 8 + path_.size() + 8; }
  void Describe() const override {}

  std::string path_ = std::string(kBodySize - 40, 'p');
  uint64_t lock_id_ = 0;

 protected:
  void DoApply() override {}
};

std::shared_ptr<TransactionsJournalFormat::JournalObject> Create(uint64_t type_id) {
  if (type_id == BenchTransaction::kTypeId) return std::make_shared<BenchTransaction>();
  return nullptr;
}

// A journal of kRecords records, written once for every run.
class JournalFile {
 public:
  JournalFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    path_ = dir_ + "/journal";
    auto file = std::make_shared<LinuxFile>(path_, O_RDWR | O_CREAT | O_TRUNC);
    const TransactionsJournalFormat::Version4 format(SnapshotDigest{}, 1);
    format.WriteHeader(file);
    const auto serializer = format.MakeSerializer(Create);
    BenchTransaction transaction;
    const uint64_t record_size = serializer->GetSize(transaction);
    AllocatedBuffer records(kRecords * record_size);
    MutableBuffer writer(records);
    for (uint64_t index = 1; index <= kRecords; ++index) {
      transaction.SetIndex(index);
      serializer->Serialize(transaction, writer);
    }
    file->Write(format.GetHeaderSize(), records);
  }
  ~JournalFile() { std::filesystem::remove_all(dir_); }

  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

void BM_Replay(benchmark::State& state) {
  static const JournalFile journal;
  for (auto _ : state) {
    auto file = std::make_shared<LinuxFile>(journal.Path(), O_RDONLY);
    const auto format = TransactionsJournalFormat::Detect(file);
    const auto serializer = format->MakeSerializer(Create);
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
    if (next != kRecords + 1) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace Vardent
