// Cost of timing file operations with the node health monitor, against the
// null accountant, and of rating one period.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/file_lx.h"
#include "common/tracked_file.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/xml_test_util.h"
#include "metadata_server/health/node_health_monitor.h"
#include "statistics/statistic.h"

namespace Vardent {
namespace {

constexpr uint64_t kBlockSize = 4096;
constexpr char kTmpfsFile[] = "/dev/shm/corvane-node-health-bench";
constexpr int kOperationNames = 10;

// A period long enough that no computation falls due while measuring.
const NodeHealthSettings kQuietSettings{std::chrono::hours(1), 3, 1, 1, 1};

// Shared by the benchmark's threads; made and dropped by thread 0 outside
// the timed loop.
std::shared_ptr<File> tracked;

// One 4 KiB write per iteration and thread, each thread at its own offset of
// one tmpfs file, timed by the null accountant (0) or a monitor (1).
void BM_TrackedWrite(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::shared_ptr<Schedule::StatisticsAccountant> accountant;
    if (state.range(0) == 0) {
      accountant = std::make_shared<Schedule::NullStatisticsAccountant>();
    } else {
      accountant = std::make_shared<NodeHealthMonitor>("bench", kQuietSettings, [] {});
    }
    tracked = std::make_shared<TrackedFile>(
        std::make_shared<LinuxFile>(kTmpfsFile, O_RDWR | O_CREAT | O_TRUNC), accountant);
  }
  const std::string data(kBlockSize, 'x');
  const ConstBuffer block(data.data(), data.size());
  const uint64_t offset = static_cast<uint64_t>(state.thread_index()) * kBlockSize;
  for (auto _ : state) tracked->Write(offset, block);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlockSize));
  if (state.thread_index() == 0) {
    tracked.reset();
    unlink(kTmpfsFile);
  }
}
BENCHMARK(BM_TrackedWrite)->ArgName("monitor")->Arg(0)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_TrackedWrite)->ArgName("monitor")->Arg(0)->Arg(1)->Threads(8)->UseRealTime();

// The statistics module drained by hand, in place of its thread.
class DrainedStatistic : public StatisticLib::Statistic {
 public:
  using Statistic::RunPass;
  using Statistic::SetRunning;
};

// Statistics and a binary log taking what is published, as in the service,
// so that flows and Event lines cost what they cost there. In the service a
// period's tickets are long taken when the next period ends; Drain does so
// between two computations.
class PublishingOutputs {
 public:
  PublishingOutputs() {
    const auto section = LoggingLib::testing::ParseElement(
        "<MetadataServer><LoggingSettings><Binary><LogFilePrefix>" + prefix_ +
            "</LogFilePrefix></Binary></LoggingSettings><Statistic><DumpFileName>" + dump_ +
            "</DumpFileName><DumpPeriod><Seconds>10</Seconds></DumpPeriod><Filter><Last/>"
            "</Filter></Statistic></MetadataServer>",
        "MetadataServer");
    writer_.LoadConfiguration(*section);
    statistic_.LoadConfiguration(*section);
    writer_.Start();
    statistic_.SetRunning(true);
  }
  void Drain() { statistic_.RunPass(Clock::now()); }

  ~PublishingOutputs() {
    statistic_.SetRunning(false);
    writer_.Stop();
    for (const auto& entry : std::filesystem::directory_iterator(kFolder)) {
      if (entry.path().filename().string().rfind(kFilePrefix, 0) == 0) {
        std::filesystem::remove(entry.path());
      }
    }
  }

 private:
  static constexpr char kFolder[] = "/dev/shm";
  static constexpr char kFilePrefix[] = "corvane-node-health-bench-";
  const std::string prefix_ = std::string(kFolder) + "/" + kFilePrefix + "log-";
  const std::string dump_ = std::string(kFolder) + "/" + kFilePrefix + "statistics";
  LoggingLib::LogWriter writer_;
  DrainedStatistic statistic_;
};

// Rates one period that saw ten operation names, a meta one among them.
// Argument 1 publishes into running statistics and a binary log.
void BM_ComputePerformance(benchmark::State& state) {
  std::unique_ptr<PublishingOutputs> outputs;
  if (state.range(0) != 0) outputs = std::make_unique<PublishingOutputs>();
  Clock::time_point now(std::chrono::seconds(1));
  const NodeHealthSettings settings{std::chrono::milliseconds(1), 3, 1, 1, 1};
  const auto monitor = std::make_shared<NodeHealthMonitor>(
      "bench", settings, [] {},
      NodeHealthMonitor::Environment{[&now] { return now; },
                                     [](Clock::duration, ExecutionPool::Task) {}});
  std::vector<Schedule::TaskAttributes> operations;
  for (int i = 0; i < kOperationNames; ++i) {
    operations.push_back(
        {"FileOperation" + std::to_string(i),
         i == 0 ? Schedule::kTaskKindMetadataOperation : Schedule::kTaskKindDataTransfer});
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (outputs) outputs->Drain();
    for (const Schedule::TaskAttributes& attributes : operations) {
      auto timer = monitor->CreateTimer(attributes);
      timer->SetDataSize(kBlockSize);
      now += std::chrono::microseconds(100);
    }
    state.ResumeTiming();
    monitor->ComputePerformance();
  }
}
BENCHMARK(BM_ComputePerformance)->ArgName("published")->Arg(0)->Arg(1);

}  // namespace
}  // namespace Vardent
