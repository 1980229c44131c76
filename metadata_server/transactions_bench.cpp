// Cost of the transaction classes' journal records, of the factory, of
// encoding a replay and of Apply beyond its database operation.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "common/allocation_counter.h"
#include "connection_manager/request_task.h"
#include "metadata_server/database/database.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions.h"

namespace Vardent {
namespace {

const std::string kPath(40, 'p');

std::shared_ptr<Transaction> MakeMkDir() {
  auto t = std::make_shared<MkDirTransaction>();
  t->path = kPath;
  return t;
}

std::shared_ptr<Transaction> MakeOpenCreate() {
  auto t = std::make_shared<ExtendedOpenCreateTransaction>();
  t->path = kPath;
  t->flags = 1;
  t->lockType = 1;
  t->lockId = 77;
  t->info = FileInfo(0, 0, 0, 1 << 20, 3, 2, 3, 0);
  return t;
}

std::shared_ptr<SetFragmentTransaction> MakeSetFragmentAt(const std::string& path) {
  auto t = std::make_shared<SetFragmentTransaction>();
  t->path = path;
  t->lockId = 77;
  t->fragmentId = 5;
  t->oldFragmentId = 5;
  t->physicalSize = 4096;
  t->logicalSize = 4096;
  t->n = 3;
  t->k = 2;
  t->q = 3;
  t->fragmentSize = 4096;
  return t;
}

std::shared_ptr<Transaction> MakeSetFragment() { return MakeSetFragmentAt(kPath); }

using Maker = std::shared_ptr<Transaction> (*)();

// GetSize plus Serialize into a buffer of the writer's kind.
void BM_Serialize(benchmark::State& state, Maker make) {
  const auto transaction = make();
  std::string bytes(65536, '\0');
  const TransactionSerializationTraits traits;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    MutableBuffer target(bytes.data(), transaction->GetSize());
    transaction->Serialize(target, traits);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["allocations"] = benchmark::Counter(
      static_cast<double>(bench::Allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_Serialize, MkDir, &MakeMkDir);
BENCHMARK_CAPTURE(BM_Serialize, ExtendedOpenCreate, &MakeOpenCreate);
BENCHMARK_CAPTURE(BM_Serialize, SetFragment, &MakeSetFragment);

// Into one object again and again, as the reader refills a record's object.
void BM_Deserialize(benchmark::State& state, Maker make) {
  const auto transaction = make();
  const TransactionSerializationTraits traits;
  std::string bytes(transaction->GetSize(), '\0');
  MutableBuffer target(bytes.data(), bytes.size());
  transaction->Serialize(target, traits);
  const auto read = MakeTransaction(transaction->GetTypeId());
  for (auto _ : state) {
    ConstBuffer source(bytes.data(), bytes.size());
    read->Deserialize(source, traits);
    benchmark::DoNotOptimize(read.get());
  }
}
BENCHMARK_CAPTURE(BM_Deserialize, MkDir, &MakeMkDir);
BENCHMARK_CAPTURE(BM_Deserialize, ExtendedOpenCreate, &MakeOpenCreate);
BENCHMARK_CAPTURE(BM_Deserialize, SetFragment, &MakeSetFragment);

void BM_CreateById(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(MakeTransaction(0x99333204db5df62a));
  }
}
BENCHMARK(BM_CreateById);

// One replay object and its request part laid into the send tie.
void BM_WriteReplay(benchmark::State& state) {
  const auto transaction = MakeOpenCreate();
  for (auto _ : state) {
    auto request = transaction->MakeSlaveRequest();
    std::static_pointer_cast<ShortRequest>(request)->SetInvokeId(5);
    auto task = MakeRequestTask<false, false>(request);
    benchmark::DoNotOptimize(task.get());
  }
}
BENCHMARK(BM_WriteReplay);

// The same SetFragment, directly and through Apply, with logging off: the
// difference is Apply's overhead.
void BM_SetFragment(benchmark::State& state) {
  const bool through_apply = state.range(0) != 0;
  Database database;
  const std::string path = "f";
  auto transaction = MakeSetFragmentAt(path);
  transaction->lockId = 0;
  // Sets the logical size alone, to one of two values in turn.
  transaction->fragmentId = 0;
  transaction->oldFragmentId = 0;
  // Applied as a slave would, which needs no lease.
  database.SetFragment({.path = path,
                        .physicalSize = 4096,
                        .size = 4096,
                        .n = 3,
                        .k = 2,
                        .q = 3,
                        .fragmentSize = 4096});
  uint64_t size = 4096;
  for (auto _ : state) {
    size ^= 4096 ^ 8192;
    if (through_apply) {
      transaction->logicalSize = size;
      transaction->Apply();
    } else {
      database.SetFragment({.path = path,
                            .physicalSize = 4096,
                            .size = static_cast<int64_t>(size),
                            .n = 3,
                            .k = 2,
                            .q = 3,
                            .fragmentSize = 4096});
    }
  }
}
BENCHMARK(BM_SetFragment)->Arg(0)->Arg(1);

}  // namespace
}  // namespace Vardent
