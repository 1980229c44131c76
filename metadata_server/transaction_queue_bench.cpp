// The transaction queue's costs: client transactions numbered on a master
// through the real database and the real journal on this disk, each thread
// waiting for its durable completion; and a slave's ordering of replays that
// arrive shuffled within a window against in-order arrival.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "logging_lib/xml_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/server_wiring.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions.h"
#include "metadata_server/transactions_journal/folder_bench_util.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace Vardent {
namespace {

using testing::Folder;

constexpr char kMaster[] = "127.0.0.1:7001";
constexpr char kSlave[] = "127.0.0.1:7002";

auto Configuration(const Folder& folder) {
  return LoggingLib::testing::ParseElement(
      "<MetadataServer><TransactionsJournal><SnapshotFile>" + (folder / "snapshot") +
          "</SnapshotFile><JournalFile>" + (folder / "journal") +
          "</JournalFile><FileSizeBase>1000000000000</FileSizeBase></TransactionsJournal>"
          "<TransactionQueue><FarFlushDistance>1000000</FarFlushDistance>"
          "<InquireTimeout><Seconds>1</Seconds></InquireTimeout></TransactionQueue>"
          "</MetadataServer>",
      "MetadataServer");
}

// The modules a master runs its transactions through; its one slave takes
// every replay at once, so the journal's flush is what a client waits for.
struct Master {
  Master() {
    std::ofstream(folder / "journal");
    const auto section = Configuration(folder);
    journal.LoadConfiguration(*section);
    journal.Start();
    queue.LoadConfiguration(*section);
    pool.Start();
    Transaction::SetRequestSender([](const std::string&, std::shared_ptr<BasicRequest>,
                                     Transaction::Handler handler) { handler(Success()); });
    redundancy.ChangeState(RedundancyTraits::Master, kMaster, {kSlave});  // starts the queue
  }
  ~Master() {
    queue.Stop();
    pool.Stop();
    journal.Stop();
    Transaction::SetRequestSender(nullptr);
  }

  Folder folder;
  TransactionsJournal journal;
  Database database;  // goes first: its mapping calls back into the journal
  ThreadPool pool;
  Redundancy redundancy;
  TransactionQueue queue;
  ServerWiring wiring;
};

std::shared_ptr<Transaction> MakeMkDir(const std::string& path) {
  auto t = std::make_shared<MkDirTransaction>();
  t->path = path;
  return t;
}

std::shared_ptr<Transaction> MakeOpenCreate(const std::string& path) {
  auto t = std::make_shared<ExtendedOpenCreateTransaction>();
  t->path = path;
  t->flags = 1;
  t->lockType = 1;
  t->info = FileInfo(0, 0, 0, 1 << 20, 3, 2, 3, 0);
  return t;
}

using Maker = std::shared_ptr<Transaction> (*)(const std::string&);

double MedianMicroseconds(std::vector<int64_t>& nanoseconds) {
  if (nanoseconds.empty()) return 0;
  std::nth_element(nanoseconds.begin(), nanoseconds.begin() + nanoseconds.size() / 2,
                   nanoseconds.end());
  return nanoseconds[nanoseconds.size() / 2] / 1000.0;
}

// Each thread executes a client transaction and waits for its completion,
// which comes once the journal has flushed it and the slave took it.
void BM_PushToMaster(benchmark::State& state, Maker make) {
  static Master* master = nullptr;
  static std::atomic<uint64_t> failures{0};
  static std::mutex first_failure_mutex;
  static std::string first_failure;  // guarded by first_failure_mutex
  if (state.thread_index() == 0) {
    master = new Master();
    failures = 0;
  }
  uint64_t serial = 0;
  char name[48];
  std::atomic<bool> done{false};
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 16);
  for (auto _ : state) {
    std::snprintf(name, sizeof name, "t%d_%llu", state.thread_index(),
                  static_cast<unsigned long long>(serial++));
    const std::shared_ptr<Transaction> transaction = make(name);
    done.store(false);
    const auto start = std::chrono::steady_clock::now();
    transaction->Execute([&done](const Error& result) {
      if (result.GetCode() != 0 && failures++ == 0) {
        std::lock_guard lock(first_failure_mutex);
        first_failure = ErrorToText(result);
      }
      done.store(true);
      done.notify_one();
    });
    done.wait(false);
    latencies.push_back((std::chrono::steady_clock::now() - start).count());
  }
  state.counters["p50_us"] =
      benchmark::Counter(MedianMicroseconds(latencies), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (failures.load() != 0) state.SkipWithError(first_failure.c_str());
    delete master;
  }
}
BENCHMARK_CAPTURE(BM_PushToMaster, MkDir, &MakeMkDir)->Threads(64)->UseRealTime()->MinTime(3);
BENCHMARK_CAPTURE(BM_PushToMaster, ExtendedOpenCreate, &MakeOpenCreate)
    ->Threads(64)
    ->UseRealTime()
    ->MinTime(3);

// A slave's queue alone: replays that change nothing, journaled at once.
// Argument 0 sends them in index order, 64 shuffles them within each run of
// 64 indices. The difference of the two is the ordering's extra cost.
void BM_SlaveOrdering(benchmark::State& state) {
  constexpr size_t kBlock = 1 << 14;
  const size_t window = static_cast<size_t>(state.range(0));
  Folder folder;
  std::ofstream(folder / "journal");
  const auto section = Configuration(folder);
  TransactionsJournal journal;
  Database database;
  journal.LoadConfiguration(*section);
  journal.Start();
  TransactionQueue queue;
  queue.LoadConfiguration(*section);
  Transaction::SetJournalPush(
      [](const std::shared_ptr<Transaction>& transaction) { transaction->Complete(Success()); });
  queue.Start(RedundancyTraits::Slave, kMaster);
  queue.OnMasterAnnounced(kMaster, 1);
  queue.OnTransactionsInquired(kMaster, SnapshotDigest{}, 0);
  uint64_t next = queue.GetNextIndex();
  std::mt19937_64 random(1);
  std::vector<std::shared_ptr<Transaction>> block(kBlock);
  size_t position = kBlock;
  for (auto _ : state) {
    if (position == kBlock) {
      state.PauseTiming();
      for (size_t i = 0; i < kBlock; ++i) {
        auto transaction = std::make_shared<testing::TestTransaction>();
        transaction->path = "/replayed";
        transaction->SetIndex(next + i);
        transaction->AddHandler([](const Error&) {});
        block[i] = std::move(transaction);
      }
      if (window > 1) {
        for (size_t i = 0; i < kBlock; i += window)
          std::shuffle(block.begin() + i, block.begin() + std::min(i + window, kBlock), random);
      }
      next += kBlock;
      position = 0;
      state.ResumeTiming();
    }
    queue.PushToSlave(block[position]);
    block[position++].reset();
  }
  if (queue.GetHeldCount() > window) state.SkipWithError("replays left held");
  state.SetItemsProcessed(state.iterations());
  queue.Stop();
  journal.Stop();
  Transaction::SetJournalPush(nullptr);
}
BENCHMARK(BM_SlaveOrdering)->Arg(0)->Arg(64);

}  // namespace
}  // namespace Vardent
