// Durable pushes: each thread pushes a transaction and waits for its
// completion, from 1, 8 and 64 threads, against one 4 KiB write and fsync per
// push. Counters: pushes per flush and the median push-to-completion time.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/allocator.h"
#include "common/dir_delegate.h"
#include "common/file_delegate.h"
#include "common/file_lx.h"
#include "logging_lib/xml_test_util.h"
#include "metadata_server/database/database.h"
#include "metadata_server/transactions_journal/folder_bench_util.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace Vardent {
namespace {

using testing::Folder;
using testing::TestTransaction;

const std::string kPath(20, 'p');  // bodies of 60 bytes
constexpr uint64_t kPage = 4096;

// The base takes the reference while `target` is still set, since bases are initialised before
// members. `target_` then keeps the wrapped file alive.
class CountingFile final : public FileDelegateBase {
 public:
  CountingFile(std::shared_ptr<File> target, std::atomic<uint64_t>& flushes)
      : FileDelegateBase(*target), target_(std::move(target)), flushes_(flushes) {}
  void Flush() override {
    FileDelegateBase::Flush();
    // Counted once the flush has returned, so one that throws adds nothing.
    flushes_++;
  }

 private:
  std::shared_ptr<File> target_;
  std::atomic<uint64_t>& flushes_;
};

// Wraps every file opened through it, whatever its name, and all of them share one counter, which
// must outlive the folder and its files.
class CountingDir final : public DirDelegate {
 public:
  CountingDir(std::shared_ptr<Dir> target, std::atomic<uint64_t>& flushes)
      : DirDelegate(std::move(target)), flushes_(flushes) {}
  std::shared_ptr<File> OpenFile(const std::string& name, int flags) override {
    return std::make_shared<CountingFile>(DirDelegate::OpenFile(name, flags), flushes_);
  }

 private:
  std::atomic<uint64_t>& flushes_;
};

// A database and a started journal over a fresh folder on the project's
// disk, and the numbering the transaction queue does.
struct Service {
  Service() {
    // The empty journal file makes this a fresh start, with records numbered from 1, as `next`
    // expects.
    std::ofstream(folder / "journal");
    // The huge FileSizeBase keeps journal growth from triggering a snapshot, whose flushes would
    // distort the count.
    journal.LoadConfiguration(*LoggingLib::testing::ParseElement(
        "<MetadataServer><TransactionsJournal><SnapshotFile>" + (folder / "snapshot") +
            "</SnapshotFile><JournalFile>" + (folder / "journal") +
            "</JournalFile><FileSizeBase>1000000000000</FileSizeBase></TransactionsJournal>"
            "<TransactionQueue><FarFlushDistance>1000000</FarFlushDistance></TransactionQueue>"
            "</MetadataServer>",
        "MetadataServer"));
    journal.SetTransactionFactory(testing::TestFactory());
    journal.SetDirOpener([this](const std::string& path) {
      return std::shared_ptr<Dir>(std::make_shared<CountingDir>(Dir::Make(path, false), flushes));
    });
    journal.Start();
    // Drops the flushes made by the start itself, leaving those of the measured pushes.
    flushes = 0;
  }
  // Stops the journal while the database, the counter and the folder still exist, as members are
  // destroyed only after this body.
  ~Service() { journal.Stop(); }

  Folder folder;
  std::atomic<uint64_t> flushes{0};
  TransactionsJournal journal;
  Database database;  // goes first: its mapping calls back into the journal
  std::mutex queue;
  uint64_t next = 1;  // guarded by queue
};

// Partially sorts the caller's vector in place. An even count gives the upper middle value: of 4
// latencies, the third smallest. No latencies give 0.
double MedianMicroseconds(std::vector<int64_t>& nanoseconds) {
  if (nanoseconds.empty()) return 0;
  std::nth_element(nanoseconds.begin(), nanoseconds.begin() + nanoseconds.size() / 2,
                   nanoseconds.end());
  return nanoseconds[nanoseconds.size() / 2] / 1000.0;
}

void BM_DurablePush(benchmark::State& state) {
  // Shared by the threads of a run. Thread 0 sets it before the loop and the others read it only
  // inside, after the library's start barrier.
  static Service* service = nullptr;
  if (state.thread_index() == 0) service = new Service();
  std::atomic<bool> done{false};
  std::vector<int64_t> latencies;
  for (auto _ : state) {
    auto transaction = std::make_shared<TestTransaction>();
    transaction->path = kPath;
    done.store(false);
    transaction->AddHandler([&done](const Error&) {
      done.store(true);
      done.notify_one();
    });
    // Taken before the lock, so the latency includes waiting for other pushers.
    const auto start = std::chrono::steady_clock::now();
    {
      // Numbering and pushing under one lock hands over the indexes in order; the journal refuses
      // an out-of-order one. The wait is outside it, so other threads can join a batch.
      std::lock_guard lock(service->queue);
      transaction->SetIndex(service->next++);
      service->journal.Push(transaction);
    }
    done.wait(false);
    latencies.push_back((std::chrono::steady_clock::now() - start).count());
  }
  // Averaged over the threads: the mean of their medians, not the median of all pushes.
  state.counters["p50_us"] =
      benchmark::Counter(MedianMicroseconds(latencies), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // `next` starts at 1, so 6400 pushes leave it at 6401, and 100 flushes give 64. The minimum of
    // 1 avoids dividing by zero.
    state.counters["pushes_per_flush"] =
        double(service->next - 1) / double(std::max<uint64_t>(service->flushes.load(), 1));
    delete service;
  }
}
// Real time, because the threads mostly sleep until completion and CPU time would miss that.
BENCHMARK(BM_DurablePush)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2);

void BM_WriteAndFsyncPerPush(benchmark::State& state) {
  const Folder folder;
  LinuxFile file(folder / "pages", O_RDWR | O_CREAT | O_TRUNC);
  AllocatedBuffer page(kPage);
  std::fill_n(static_cast<char*>(page.GetData()), kPage, 'j');
  uint64_t offset = 0;
  std::vector<int64_t> latencies;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    file.Write(offset, page);
    file.Flush();
    latencies.push_back((std::chrono::steady_clock::now() - start).count());
    // Wraps after 256 pages, 1 MiB: from 1044480 the next offset is 0. Later passes overwrite
    // pages instead of growing the file.
    offset = (offset + kPage) % (256 * kPage);
  }
  state.counters["p50_us"] = MedianMicroseconds(latencies);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteAndFsyncPerPush)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace Vardent
