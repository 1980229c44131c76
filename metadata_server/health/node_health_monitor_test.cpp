// The node health monitor on operation sequences with an injected clock and
// poster, and under timers, computations and reloads from many threads.
#include "metadata_server/health/node_health_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/locked.h"
#include "common/thread.h"
#include "common/wait_test_util.h"
#include "metadata_server/health/disk_health_test_util.h"

namespace Vardent {
namespace {

using Schedule::kTaskKindDataTransfer;
using Schedule::kTaskKindMetadataOperation;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One timed operation; times in milliseconds from the row's start.
struct Operation {
  const char* name;
  int64_t kind;
  int64_t start;
  int64_t end;
  uint64_t size;
};

// Runs the posted computations when their time comes, in place of the pool.
class ManualTime {
 public:
  NodeHealthMonitor::Environment Environment() {
    return {[this] { return now_; },
            [this](Clock::duration delay, ExecutionPool::Task task) {
              delays_.push_back(delay);
              pending_.emplace_back(now_ + delay, std::move(task));
            }};
  }

  void Set(Clock::time_point now) { now_ = now; }
  // Runs, in time order, the computations due before `limit`.
  void RunBefore(Clock::time_point limit) {
    for (;;) {
      const auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](auto& a, auto& b) { return a.first < b.first; });
      if (next == pending_.end() || next->first >= limit) return;
      auto [due, task] = std::move(*next);
      pending_.erase(next);
      now_ = due;
      task();
    }
  }
  const std::vector<Clock::duration>& Delays() const { return delays_; }

 private:
  Clock::time_point now_;
  std::vector<std::pair<Clock::time_point, ExecutionPool::Task>> pending_;
  std::vector<Clock::duration> delays_;
};

// Plays the operations: starts and ends in time order (at one time, starts
// first), each computation run when it falls due before the next event, and
// the rest at the end.
void Play(NodeHealthMonitor& monitor, ManualTime& time, const std::vector<Operation>& operations) {
  const Clock::time_point origin(seconds(1000));
  struct Event {
    int64_t at;
    bool end;
    size_t operation;
  };
  std::vector<Event> events;
  for (size_t i = 0; i < operations.size(); ++i) {
    events.push_back({operations[i].start, false, i});
    events.push_back({operations[i].end, true, i});
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.at != b.at ? a.at < b.at : a.end < b.end;
  });
  std::vector<std::shared_ptr<Schedule::TaskTimer>> timers(operations.size());
  for (const Event& event : events) {
    const Clock::time_point at = origin + milliseconds(event.at);
    time.RunBefore(at);
    time.Set(at);
    const Operation& operation = operations[event.operation];
    if (event.end) {
      timers[event.operation].reset();
    } else {
      timers[event.operation] = monitor.CreateTimer({operation.name, operation.kind});
      timers[event.operation]->SetDataSize(operation.size);
    }
  }
  time.RunBefore(Clock::time_point::max());
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(NodeHealthMonitorTest, OperationSequences) {
  struct Case {
    const char* name;  // the monitor's name, which its flows carry
    NodeHealthSettings settings;
    std::vector<Operation> operations;
    std::vector<int64_t> delays;               // of the posted computations, in ms
    std::map<std::string, std::string> flows;  // without the ":'name'" suffix
    std::vector<std::string> absent_flows;
    int warnings;
    int switch_offs;
    int callbacks;
    std::vector<std::string> log_lines;  // among the lines logged
  };
  // Period 10 s, three failures, rating threshold 10, 60 meta operations a
  // minute and 1 KB/s scoring 10.
  const NodeHealthSettings standard{seconds(10), 3, 10, 60, 1};
  const std::vector<Case> cases = {
      {"",  // the disk monitor's monitor is unnamed
       {seconds(10), 3, 10, 3, 1},
       {{"FileFlush", kTaskKindMetadataOperation, 0, 10000, 0}},
       {10000},
       // 6 flushes a minute over 3 score 20; counted as 40 KiB, but no rate.
       {{"IORate", "0"},
        {"IORating", "20"},
        {"IOFailedPeriodsCount", "0"},
        {"IOInActiveDensity", "100"},
        {"IOZeroDensityPart", "0"},
        {"IOUnitDensityPart", "100"},
        {"FileFlushFrequency", "6"},
        {"FileFlushDataSize", "40"},
        {"FileFlushMinDuration", "10000000"},
        {"FileFlushAverageDuration", "10000000"},
        {"FileFlushMaxDuration", "10000000"},
        {"FileFlushMinPerformance", "4"},
        {"FileFlushAveragePerformance", "4"},
        {"FileFlushMaxPerformance", "4"},
        {"FsMetadataFrequency", "6"},
        {"FsMetadataDataSize", "40"}},
       {},
       0,
       0,
       0,
       {"NodeHealthMonitor '': Performance rating: 20. Threshold: 10. Read/Write rate: 0 KB/s. "
        "Meta operation frequency: 6 per minute. Average density: 100%. Zero density part: 0%. "
        "Unit density part: 100%.",
        "NodeHealthMonitor '': Filesystem operation metrics: FsMetadata. Frequency: 6 per minute. "
        "Duration: 10000000 / 10000000 / 10000000 (min/aver/max) microseconds. Data size: 40 KB. "
        "Performance: 4 / 4 / 4 (min/aver/max) KB/s."}},
      {"equal",
       standard,
       {{"FileWrite", kTaskKindDataTransfer, 0, 10000, 10240}},
       {10000},
       // 1 KB/s scores exactly the threshold, which fails.
       {{"IORate", "1"}, {"IORating", "10"}, {"IOFailedPeriodsCount", "1"}},
       {"FsMetadataFrequency"},
       1,
       0,
       0,
       {"NodeHealthMonitor 'equal': Operation performance has fallen below the threshold. "
        "Performance rating: 10. Threshold: 10. Read/write rate: 1 KB/s. Meta operation "
        "frequency: 0 per minute. Failed periods count: 1"}},
      {"failing",
       standard,
       {{"FileWrite", kTaskKindDataTransfer, 0, 10000, 0},
        {"FileWrite", kTaskKindDataTransfer, 20000, 30000, 0},
        {"FileWrite", kTaskKindDataTransfer, 40000, 50000, 0}},
       {10000, 10000, 10000},
       {{"IORating", "0"}, {"IOFailedPeriodsCount", "3"}},
       {},
       2,
       1,
       1,
       {"NodeHealthMonitor 'failing': The node is being switched off due to too low operation "
        "performance. Performance rating: 0. Threshold: 10. Read/write rate: 0 KB/s. Meta "
        "operation frequency: 0 per minute. Failed periods count: 3"}},
      {"failure then success",
       standard,
       {{"FileWrite", kTaskKindDataTransfer, 0, 10000, 0},
        {"FileWrite", kTaskKindDataTransfer, 20000, 30000, 0},
        {"FileWrite", kTaskKindDataTransfer, 40000, 50000, 1 << 20}},
       {10000, 10000, 10000},
       {{"IORating", "1023"}, {"IOFailedPeriodsCount", "0"}},
       {},
       2,
       0,
       0,
       {}},
      {"idle",
       standard,
       // The computation due at 10 s finds 2 s of work and posts nothing; the
       // next operation waits for the remaining 8 s.
       {{"FileWrite", kTaskKindDataTransfer, 0, 2000, 0},
        {"FileWrite", kTaskKindDataTransfer, 100000, 108000, 0}},
       {10000, 8000},
       {{"IOFailedPeriodsCount", "1"}},
       {},
       1,
       0,
       0,
       {}},
      {"overlap",
       {seconds(2), 3, 5, 60, 1},
       // Active 1, 2, 1 for 0.5 s, 1 s and 0.5 s.
       {{"FileWrite", kTaskKindDataTransfer, 0, 1500, 1024},
        {"FileWrite", kTaskKindDataTransfer, 500, 2000, 1024}},
       {2000},
       {{"IORate", "1"},
        {"IORating", "10"},
        {"IOInActiveDensity", "150"},
        {"IOZeroDensityPart", "0"},
        {"IOUnitDensityPart", "50"},
        {"FileWriteFrequency", "60"},
        {"FileWriteMinDuration", "1500000"},
        {"FileWriteAverageDuration", "1500000"},
        {"FileWriteDataSize", "2"},
        {"FileWriteAveragePerformance", "0"}},
       {},
       0,
       0,
       0,
       {"NodeHealthMonitor 'overlap': Performance rating: 10. Threshold: 5. Read/Write rate: 1 "
        "KB/s. Meta operation frequency: 0 per minute. Average density: 150%. Zero density part: "
        "0%. Unit density part: 50%."}},
      {"rollover",
       {seconds(10), 3, 1, 1000, 1},
       // The read runs over the first period's end and counts in the second,
       // with its whole duration; the second period ends at 35 s.
       {{"FileWrite", kTaskKindDataTransfer, 0, 10000, 10240},
        {"FileTryRead", kTaskKindDataTransfer, 5000, 15000, 20480},
        {"FileFlush", kTaskKindMetadataOperation, 30000, 35000, 0}},
       {10000, 10000, 5000},
       {{"IORate", "2"},
        {"IORating", "20"},
        {"FileWriteDataSize", "10"},
        {"FileTryReadDataSize", "20"},
        {"FileTryReadMinDuration", "10000000"},
        {"FileTryReadFrequency", "6"},
        {"FsMetadataFrequency", "6"}},
       {},
       0,
       0,
       0,
       {}},
      {"switched off",
       {seconds(10), 1, 10, 60, 1},
       {{"FileWrite", kTaskKindDataTransfer, 0, 10000, 0},
        {"FileWrite", kTaskKindDataTransfer, 20000, 30000, 0},
        {"FileWrite", kTaskKindDataTransfer, 40000, 50000, 0}},
       {10000},
       {{"IOFailedPeriodsCount", "1"}},
       {},
       0,
       1,
       1,
       {}},
      {"saturated",
       standard,
       // A transfer timed at 0 ns has the largest performance, not a wrapped one.
       {{"FileWrite", kTaskKindDataTransfer, 0, 0, kMax},
        {"FileFlush", kTaskKindMetadataOperation, 0, 10000, 0}},
       {10000},
       {{"FileWriteMaxPerformance", std::to_string(kMax >> 10)},
        {"FileWriteMinDuration", "0"},
        {"FileWriteDataSize", std::to_string(kMax >> 10)}},
       {},
       0,
       0,
       0,
       {}},
  };

  testing::DiskHealthOutputs outputs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime time;
    int callbacks = 0;
    const auto monitor = std::make_shared<NodeHealthMonitor>(
        c.name, c.settings, [&callbacks] { ++callbacks; }, time.Environment());
    Play(*monitor, time, c.operations);

    std::vector<int64_t> delays;
    for (const Clock::duration delay : time.Delays()) {
      delays.push_back(std::chrono::duration_cast<milliseconds>(delay).count());
    }
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(callbacks, c.callbacks);

    const std::string suffix = ":'" + std::string(c.name) + "'";
    const auto flows = outputs.Flows();
    for (const auto& [name, value] : c.flows) {
      const auto found = flows.find(name + suffix);
      if (found == flows.end()) {
        ADD_FAILURE() << "no flow " << name;
      } else {
        EXPECT_EQ(found->second, value) << name;
      }
    }
    for (const std::string& name : c.absent_flows) EXPECT_EQ(flows.count(name + suffix), 0u);

    const auto lines = outputs.TakeLogLines();
    const auto count = [&lines](const std::string& text) {
      return std::count_if(lines.begin(), lines.end(), [&text](const std::string& line) {
        return line.find(text) != std::string::npos;
      });
    };
    EXPECT_EQ(count("Operation performance has fallen below the threshold."), c.warnings);
    EXPECT_EQ(count("The node is being switched off"), c.switch_offs);
    for (const std::string& line : c.log_lines) EXPECT_EQ(count(line), 1) << line;
  }
}

// Timers on 8 threads, each alone and in pairs, while a pool computes every
// period and reloads replace the accountant that new timers come from.
TEST(NodeHealthMonitorTest, TimersComputationsAndReloadsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kOperationsPerThread = 2000;
  constexpr int kReloads = 20;
  AsyncExecutor pool(2);
  pool.Start();
  const NodeHealthMonitor::Environment environment{
      nullptr, [&pool](Clock::duration delay, ExecutionPool::Task task) {
        pool.PostAfter(delay, std::move(task));
      }};

  std::atomic<int> callbacks{0};
  // Every operation fails its period, so the first monitor switches off
  // after two failed periods; the later ones never rate a period.
  const NodeHealthSettings failing{std::chrono::microseconds(50), 2, kMax, 1, 1};
  const NodeHealthSettings never{std::chrono::hours(1), 2, kMax, 1, 1};
  const auto first = std::make_shared<NodeHealthMonitor>(
      "stress", failing, [&callbacks] { callbacks.fetch_add(1); }, environment);
  Locked<std::shared_ptr<Schedule::StatisticsAccountant>> current(first);

  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < kReloads && !done.load(); ++i) {
      std::this_thread::sleep_for(milliseconds(1));
      current.Set(std::make_shared<NodeHealthMonitor>(
          "stress", never, [] {}, environment));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOperationsPerThread; ++i) {
        // Half of the operations time with the first monitor, so it keeps
        // working after it has been replaced.
        const auto accountant = (i + t) % 2 == 0 ? current.Get() : first;
        auto outer = accountant->CreateTimer({"FileWrite", kTaskKindDataTransfer});
        outer->SetDataSize(4096);
        auto inner = accountant->CreateTimer({"FileFlush", kTaskKindMetadataOperation});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  reloader.join();

  // Should the computations have lagged behind, a few more operations let
  // the periods end.
  EXPECT_TRUE(testing::WaitFor([&] {
    first->CreateTimer({"FileWrite", kTaskKindDataTransfer});
    return callbacks.load() >= 1;
  }));
  const TasksObserverForPeriod period = first->GetCurrentPeriod();
  EXPECT_EQ(period.active, 0u);
  pool.Stop();
  EXPECT_EQ(callbacks.load(), 1);
}

}  // namespace
}  // namespace Vardent
