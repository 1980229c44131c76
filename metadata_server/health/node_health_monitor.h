// The measuring accountant: rates the disk from the timed file operations and
// switches the node off when the disk stays too slow.
//
// The timing interfaces live in common/node_health_monitor.h; this class needs
// the logging and statistics libraries, which build on common/, so it lives
// here beside the disk monitor that makes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/execution_pool.h"
#include "common/mutex.h"
#include "common/node_health_monitor.h"
#include "logging_lib/logging_class.h"
#include "statistics/flow.h"

namespace Vardent {

// What makes a control period and when it fails.
struct NodeHealthSettings {
  // Busy time that makes up one control period; the disk monitor accepts
  // only positive periods.
  Clock::duration ControlPeriod{0};
  // Failed periods in a row at which the node is switched off.
  uint64_t ControlPeriodsCount = 0;
  // A period whose rating is not above this fails.
  uint64_t RatingThreshold = 0;
  // Meta operations per minute that score 10 on their axis; at least 1.
  uint64_t MetaOperationThreshold = 0;
  // KB/s of data transfer that score 10 on their axis; at least 1.
  uint64_t RWRateThreshold = 0;
};

// Size recorded for an operation that reports no data, so that quick
// metadata operations still show a performance.
inline constexpr uint64_t kUnsizedOperationBytes = 40960;

// The operations of one name (or all meta operations) finished in a period.
struct OperationStatistics {
  uint64_t total_size = 0;                                               // bytes
  int64_t total_duration = 0;                                            // ns
  int64_t largest_duration = 0;                                          // ns
  int64_t smallest_duration = std::numeric_limits<int64_t>::max();       // ns
  uint64_t largest_performance = 0;                                      // bytes/s
  uint64_t smallest_performance = std::numeric_limits<uint64_t>::max();  // bytes/s
  uint64_t count = 0;

  // One operation of `size` bytes that ran from `start` to `end`.
  void Add(Clock::time_point start, Clock::time_point end, uint64_t size);
};

// The measuring state of one control period.
struct TasksObserverForPeriod {
  // Marks a density clock that has not been read yet.
  static constexpr Clock::time_point kUnset = Clock::time_point::min();

  uint64_t active = 0;              // timed operations now running
  Clock::time_point stretch_start;  // when active last went from 0 to 1
  Clock::duration busy_time{0};     // time of this period with active > 0
  uint64_t bytes = 0;               // data sizes of the operations finished here
  Clock::time_point density_clock = kUnset;
  std::map<std::string, OperationStatistics, std::less<>> per_operation;
  std::optional<OperationStatistics> meta;
  std::map<uint64_t, Clock::duration> density;  // time spent at each active count
};

// The eight statistics published for one operation name.
struct OperationFlows {
  OperationFlows(const std::string& operation, const std::string& monitor);

  StatisticLib::Flow frequency;            // per minute
  StatisticLib::Flow data_size;            // KB
  StatisticLib::Flow min_duration;         // microseconds
  StatisticLib::Flow average_duration;     // microseconds
  StatisticLib::Flow max_duration;         // microseconds
  StatisticLib::Flow min_performance;      // KB/s
  StatisticLib::Flow average_performance;  // KB/s
  StatisticLib::Flow max_performance;      // KB/s
};

// Records every finished operation per name and counts how busy the disk is.
// Whenever the disk has been busy for a whole control period it rates the
// period from the read/write rate and the meta-operation frequency, logs and
// publishes the figures, and after ControlPeriodsCount failed periods in a
// row calls the callback once, outside its lock. Computations are posted only
// while operations run, and never after the switch-off.
//
// Always made with make_shared and handed out as a StatisticsAccountant;
// timers and posted computations keep it alive. Any thread may create and end
// timers.
class NodeHealthMonitor final : public Schedule::StatisticsAccountant,
                                public std::enable_shared_from_this<NodeHealthMonitor>,
                                public LoggingLib::LoggingClass {
 public:
  // Where the monitor reads the time and posts its computations; empty
  // members mean the monotonic clock and the thread pool module.
  struct Environment {
    std::function<Clock::time_point()> now;
    std::function<void(Clock::duration delay, ExecutionPool::Task task)> post_after;
  };

  NodeHealthMonitor(std::string name, const NodeHealthSettings& settings,
                    std::function<void()> callback, Environment environment = {});

  std::shared_ptr<Schedule::TaskTimer> CreateTimer(
      const Schedule::TaskAttributes& attributes) override;

  // Rates the current period once it is complete; posted by the monitor.
  void ComputePerformance();

  const std::string& GetName() const { return name_; }
  const NodeHealthSettings& GetSettings() const { return settings_; }
  // A copy of the current period's state.
  TasksObserverForPeriod GetCurrentPeriod() const;

 private:
  friend class NodeTaskTimer;

  // Ends one timed task: called when its timer is destroyed.
  void RecordTask(const Schedule::TaskAttributes& attributes, Clock::time_point start,
                  uint64_t size);

  // The following run with mutex_ held.
  void AccountDensity(Clock::time_point now);
  void ScheduleComputation();
  void PublishStatistics(const std::string& name, const OperationStatistics& statistics,
                         OperationFlows& flows);

  Clock::time_point Now() const;

  const std::string name_;
  const NodeHealthSettings settings_;
  const std::function<void()> callback_;
  const Environment environment_;

  StatisticLib::Flow rating_flow_;
  StatisticLib::Flow rate_flow_;
  StatisticLib::Flow failed_periods_flow_;
  StatisticLib::Flow average_density_flow_;
  StatisticLib::Flow zero_density_flow_;
  StatisticLib::Flow unit_density_flow_;

  mutable Mutex mutex_;
  TasksObserverForPeriod observer_;  // guarded by mutex_
  uint64_t failed_periods_ = 0;      // guarded by mutex_
  bool scheduled_ = false;           // guarded by mutex_
  bool switched_off_ = false;        // guarded by mutex_
  // Made on their first publication; guarded by mutex_.
  std::map<std::string, OperationFlows, std::less<>> operation_flows_;
  std::optional<OperationFlows> meta_flows_;
};

// Times one task for its monitor; its destruction records the task once the
// monitor has started it.
class NodeTaskTimer final : public Schedule::TaskTimer {
 public:
  explicit NodeTaskTimer(const Schedule::TaskAttributes& attributes) : attributes_(attributes) {}
  ~NodeTaskTimer() override;

  void SetDataSize(uint64_t size) override { size_ = size; }

 private:
  friend class NodeHealthMonitor;

  // Set by the monitor, under its mutex, once the task counts as running.
  std::shared_ptr<NodeHealthMonitor> monitor_;
  Clock::time_point start_;
  const Schedule::TaskAttributes attributes_;
  uint64_t size_ = 0;
};

}  // namespace Vardent
