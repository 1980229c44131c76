// Cost of disabled and enabled log calls, and how fast the writer drains into a binary log file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "common/allocation_counter.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/logging_class.h"
#include "logging_lib/syslog_output.h"
#include "logging_lib/xml_test_util.h"
#include "xml/section.h"

namespace LoggingLib {
namespace {

namespace fs = std::filesystem;

// Far above what a run queues, so no call is dropped and each pays the push.
constexpr char kRoomyQueue[] =
    "<Queue><OverloadThreshold>100000000</OverloadThreshold>"
    "<HighLoadThreshold>100000000</HighLoadThreshold></Queue>";
constexpr int kCallsPerThread = 200000;
// Raredump goes to syslog only: the starting line, which a gated syslog holds.
const std::string kStallOnStart =
    "<Syslog><Filter><Severity><Normal>Raredump</Normal></Severity></Filter></Syslog>";
constexpr int kDrainedRecords = 200000;
constexpr int kBatch = 10000;

// Holds the writer thread on the first syslog line until Release.
class GatedSyslog final : public SyslogOutput {
 public:
  void Open(const char*) override {}
  void Write(int, const std::string&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void Close() override {}

  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;   // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
};

class NullSyslog final : public SyslogOutput {
 public:
  void Open(const char*) override {}
  void Write(int, const std::string&) override {}
  void Close() override {}
};

fs::path BenchDir() {
  return fs::temp_directory_path() / ("log_bench_" + std::to_string(getpid()));
}

std::unique_ptr<LogWriter> MakeWriter(const std::string& settings,
                                      std::shared_ptr<SyslogOutput> syslog) {
  fs::remove_all(BenchDir());
  fs::create_directories(BenchDir());
  const auto section = testing::ParseElement(
      "<MetadataServer><LoggingSettings>" + settings + "</LoggingSettings></MetadataServer>",
      "MetadataServer");
  auto writer = std::make_unique<LogWriter>();
  writer->SetSyslogOutput(std::move(syslog));
  writer->LoadConfiguration(*section);
  return writer;
}

std::string BinaryOutput(const std::string& filter = "") {
  return "<Binary><LogFilePrefix>" + (BenchDir() / "b-").string() + "</LogFilePrefix>" + filter +
         "</Binary>";
}

// Started by Setup before the benchmark's threads run, stopped by Teardown.
std::unique_ptr<LogWriter> running_writer;

void StartWriter(const benchmark::State&) {
  running_writer = MakeWriter(BinaryOutput() + kRoomyQueue, std::make_shared<NullSyslog>());
  running_writer->Start();
}

void StopWriter(const benchmark::State&) {
  running_writer->Stop();
  running_writer.reset();
  fs::remove_all(BenchDir());
}

// Allocations per call of all the benchmark's threads, counted by thread 0;
// the writer thread allocates nothing per record.
void ReportAllocations(benchmark::State& state, uint64_t before) {
  const uint64_t made = Vardent::bench::Allocations() - before;
  const double calls = static_cast<double>(state.iterations()) * state.threads();
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(made) / calls);
}

// The binary output takes every level but Debug, so Debug calls stop at the test.
void BM_DisabledCall(benchmark::State& state) {
  LoggingClass logger;
  const std::string text = "a value that is never copied";
  const uint64_t before = Vardent::bench::Allocations();
  for (auto _ : state) {
    VARDENT_LOG(logger, Debug, "disabled %1% %2% %3%", text, 1u, 2ul);
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DisabledCall)->Setup(StartWriter)->Teardown(StopWriter);

// Counts the lines that reach syslog, so a caller can tell when the writer
// has caught up with everything it queued before.
class CountingSyslog final : public SyslogOutput {
 public:
  void Open(const char*) override {}
  void Write(int, const std::string&) override { lines_.fetch_add(1); }
  void Close() override {}

  uint64_t Lines() const { return lines_.load(); }

 private:
  std::atomic<uint64_t> lines_{0};
};

// Calls made as a service makes them: in batches the writer keeps up with.
// Between batches, untimed, a Raredump line (which only syslog takes) is
// logged and awaited, so the queue never grows beyond one batch and the heap
// is reused instead of growing.
template <class Call>
void EnabledCalls(benchmark::State& state, Call call) {
  auto syslog = std::make_shared<CountingSyslog>();
  auto writer = MakeWriter(kStallOnStart + BinaryOutput(), syslog);
  writer->Start();
  LoggingClass logger;
  const uint64_t before = Vardent::bench::Allocations();
  int in_batch = 0;
  for (auto _ : state) {
    call(logger);
    if (++in_batch == kBatch) {
      state.PauseTiming();
      const uint64_t lines = syslog->Lines();
      VARDENT_LOG(logger, Raredump, "batch done");
      while (syslog->Lines() == lines) std::this_thread::yield();
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  // Batch markers are not counted: one per kBatch calls, and untimed.
  const uint64_t made = Vardent::bench::Allocations() - before;
  const double markers = static_cast<double>(state.iterations() / kBatch);
  state.counters["allocs/op"] = benchmark::Counter((static_cast<double>(made) - 2 * markers) /
                                                   static_cast<double>(state.iterations()));
  writer->Stop();
  fs::remove_all(BenchDir());
}

void BM_EnabledCallThreeNumbers(benchmark::State& state) {
  unsigned long value = 0;
  EnabledCalls(state, [&value](const LoggingClass& logger) {
    VARDENT_LOG(logger, Info, "enabled %1% %2% %3%", 7u, ++value, 9);
  });
}
BENCHMARK(BM_EnabledCallThreeNumbers);

void BM_EnabledCallWithString(benchmark::State& state) {
  const std::string address = "10.0.0.1:7000";
  unsigned long value = 0;
  EnabledCalls(state, [&](const LoggingClass& logger) {
    VARDENT_LOG(logger, Info, "enabled %1% %2% %3%", address, 7u, ++value);
  });
}
BENCHMARK(BM_EnabledCallWithString);

// Calls back to back from 1 and 8 threads, faster than the writer drains:
// the queue and the heap grow throughout, so this includes the cost of
// fresh memory and of sharing the queue's cache lines with the writer.
void BM_EnabledCallBurst(benchmark::State& state) {
  LoggingClass logger;
  const uint64_t before = Vardent::bench::Allocations();
  unsigned long value = 0;
  for (auto _ : state) {
    VARDENT_LOG(logger, Info, "enabled %1% %2% %3%", 7u, ++value, 9);
  }
  if (state.thread_index() == 0) ReportAllocations(state, before);
}
BENCHMARK(BM_EnabledCallBurst)
    ->Setup(StartWriter)
    ->Teardown(StopWriter)
    ->Iterations(kCallsPerThread)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Each iteration queues the records while the writer is held, then times
// the writer draining them into a ".blg" file (through Stop, which returns
// once everything is written).
void BM_DrainIntoBinaryFile(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto syslog = std::make_shared<GatedSyslog>();
    auto writer = MakeWriter(kStallOnStart + BinaryOutput() + kRoomyQueue, syslog);
    LoggingClass logger;
    logger.AddContext(
        std::make_shared<const LogContext>(Vardent::Trace::Text("Server[%1%]"), "10.0.0.1:7000"));
    writer->Start();
    syslog->WaitEntered();
    for (unsigned long i = 0; i < kDrainedRecords; ++i) {
      VARDENT_LOG(logger, Info, "Chunk %1% of fragment %2% stored on %3%.", i, 3u,
                  std::string("disk-1"));
    }
    state.ResumeTiming();
    syslog->Release();
    writer->Stop();
    state.PauseTiming();
    writer.reset();
    fs::remove_all(BenchDir());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kDrainedRecords);
}
BENCHMARK(BM_DrainIntoBinaryFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace LoggingLib
