// The node health monitor: per-period accounting, the rating and its statistics.
#include "metadata_server/health/node_health_monitor.h"

#include <cmath>
#include <utility>

#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"

namespace Vardent {

namespace {

// Timed operations feed one shared record, observer_, guarded by mutex_. CreateTimer raises its
// active count, the destruction of the timer leads to RecordTask, which lowers the count and adds
// the operation's figures, and ComputePerformance turns the record into a rating and puts a new
// one in its place. No periodic tick drives this: ScheduleComputation posts a computation for the
// busy time still lacking, and scheduled_ keeps a second one from being posted beside it. Time is
// charged before the active count changes, because both busy time and density depend on the old
// count.
constexpr double kNanosecondsPerSecond = 1e9;
constexpr double kNanosecondsPerMinute = 6e10;
constexpr double kBytesPerKilobyte = 1024.0;
constexpr int kKilobyteShift = 10;
constexpr int64_t kNanosecondsPerMicrosecond = 1000;
constexpr double kRatingScale = 10.0;  // the score of a threshold on its axis
constexpr double kPercent = 100.0;

// A double converted to uint64_t, saturating: out of range (a huge transfer
// timed at 0 ns, a threshold's quotient) the plain conversion is undefined.
// NaN and negative values give 0.
uint64_t SaturatedUint64(double value) {
  // 2^64 is exact in a double, while the largest uint64_t is not, so the limit is tested with >=
  // against this value.
  constexpr double kTwoToThe64 = 18446744073709551616.0;
  // Written as a negation because NaN fails every comparison; `value <= 0` would let it through to
  // the cast.
  if (!(value > 0)) return 0;
  if (value >= kTwoToThe64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

// A divisor in double that is never 0 or negative.
double AtLeastOne(double divisor) { return divisor > 0 ? divisor : 1.0; }

// Operations of `count` per minute over `period`.
uint64_t PerMinute(uint64_t count, Clock::duration period) {
  // The product is formed in double, so a large count cannot wrap. One operation in a 10 s period
  // gives 1 * 6e10 / 1e10 = 6 per minute.
  return SaturatedUint64(static_cast<double>(count) * kNanosecondsPerMinute /
                         AtLeastOne(static_cast<double>(period.count())));
}

// The percentage of `part` in `whole`; 0 when `whole` is 0.
uint64_t Percentage(double part, double whole) {
  // The fraction is dropped, and the result may exceed 100 when `part` is a weighted sum: an
  // average of 1.5 active operations gives 150.
  return whole > 0 ? SaturatedUint64(kPercent * part / whole) : 0;
}

void DefaultPostAfter(Clock::duration delay, ExecutionPool::Task task) {
  // Without a pool (the service is going down) nothing is computed any more.
  if (ThreadPool* const pool = ThreadPool::Instance()) pool->PostAfter(delay, std::move(task));
}

}  // namespace

// The smallest values start at their type's maximum and the largest at 0, so the first operation
// sets both ends. For example, 40960 bytes in 10 s give 4096 bytes/s; a duration of 0 is divided
// as 1 ns.
void OperationStatistics::Add(Clock::time_point start, Clock::time_point end, uint64_t size) {
  const int64_t duration = (end - start).count();
  total_duration += duration;
  if (duration > largest_duration) largest_duration = duration;
  if (duration < smallest_duration) smallest_duration = duration;
  const uint64_t performance = SaturatedUint64(static_cast<double>(size) * kNanosecondsPerSecond /
                                               AtLeastOne(static_cast<double>(duration)));
  if (performance > largest_performance) largest_performance = performance;
  if (performance < smallest_performance) smallest_performance = performance;
  ++count;
  total_size += size;
}

// The operation name is joined directly to the metric: "FileFlush" in a monitor named "equal"
// gives FileFlushFrequency:'equal'.
OperationFlows::OperationFlows(const std::string& operation, const std::string& monitor)
    : frequency("%1%Frequency:'%2%'", operation, monitor),
      data_size("%1%DataSize:'%2%'", operation, monitor),
      min_duration("%1%MinDuration:'%2%'", operation, monitor),
      average_duration("%1%AverageDuration:'%2%'", operation, monitor),
      max_duration("%1%MaxDuration:'%2%'", operation, monitor),
      min_performance("%1%MinPerformance:'%2%'", operation, monitor),
      average_performance("%1%AveragePerformance:'%2%'", operation, monitor),
      max_performance("%1%MaxPerformance:'%2%'", operation, monitor) {}

// The flows take their names from name_, not from the moved-from parameter, so name_ must stay
// declared before them in the class.
NodeHealthMonitor::NodeHealthMonitor(std::string name, const NodeHealthSettings& settings,
                                     std::function<void()> callback, Environment environment)
    : name_(std::move(name)),
      settings_(settings),
      callback_(std::move(callback)),
      environment_(std::move(environment)),
      rating_flow_("IORating:'%1%'", name_),
      rate_flow_("IORate:'%1%'", name_),
      failed_periods_flow_("IOFailedPeriodsCount:'%1%'", name_),
      average_density_flow_("IOInActiveDensity:'%1%'", name_),
      zero_density_flow_("IOZeroDensityPart:'%1%'", name_),
      unit_density_flow_("IOUnitDensityPart:'%1%'", name_) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("NodeHealthMonitor '%1%'")), name_));
}

Clock::time_point NodeHealthMonitor::Now() const {
  return environment_.now ? environment_.now() : Clock::now();
}

// busy_time in the copy leaves out a stretch still running; that is added when the active count
// falls to 0 or when a computation runs.
TasksObserverForPeriod NodeHealthMonitor::GetCurrentPeriod() const {
  MutexLocker lock(&mutex_);
  return observer_;
}

std::shared_ptr<Schedule::TaskTimer> NodeHealthMonitor::CreateTimer(
    const Schedule::TaskAttributes& attributes) {
  // Made before the lock: a failure under the lock then ends a task that
  // counts as running, after the lock is released.
  auto timer = std::make_shared<NodeTaskTimer>(attributes);
  // Needs a monitor already owned by a shared_ptr and throws otherwise, here before any state has
  // changed.
  auto self = shared_from_this();
  MutexLocker lock(&mutex_);
  // Read under the lock, so that starts and ends enter the record in the order of their times.
  const Clock::time_point now = Now();
  const bool was_idle = observer_.active == 0;
  if (was_idle) observer_.stretch_start = now;
  // Must precede the increment: the time up to now was spent at the old active count.
  AccountDensity(now);
  ++observer_.active;
  // From here on the timer's destructor records the task, which balances the increment above with
  // exactly one decrement.
  timer->monitor_ = std::move(self);
  timer->start_ = now;
  if (was_idle) ScheduleComputation();
  return timer;
}

NodeTaskTimer::~NodeTaskTimer() {
  // A timer that never got its monitor was never counted as running, so recording it would take
  // the active count below its true value.
  if (monitor_ == nullptr) return;
  ExecuteSafely([this] { monitor_->RecordTask(attributes_, start_, size_); });
}

void NodeHealthMonitor::RecordTask(const Schedule::TaskAttributes& attributes,
                                   Clock::time_point start, uint64_t size) {
  MutexLocker lock(&mutex_);
  // The current period, which may be later than the one the task began in.
  const Clock::time_point now = Now();
  // The rate uses the reported size, so an operation without data adds nothing to it, although its
  // own statistics below count kUnsizedOperationBytes.
  observer_.bytes += size;
  AccountDensity(now);
  // Only the end of the last running operation closes the stretch, so overlaps count once: runs of
  // 0 to 1.5 s and 0.5 to 2 s add 2 s, not 3 s.
  if (--observer_.active == 0) observer_.busy_time += now - observer_.stretch_start;
  const uint64_t recorded = size == 0 ? kUnsizedOperationBytes : size;
  auto entry = observer_.per_operation.find(attributes.name);
  if (entry == observer_.per_operation.end()) {
    entry = observer_.per_operation.emplace(attributes.name, OperationStatistics()).first;
  }
  entry->second.Add(start, now, recorded);
  // A meta operation is counted twice on purpose: under its own name, and in the total from which
  // the rating takes its frequency.
  if (attributes.kind == Schedule::kTaskKindMetadataOperation) {
    if (!observer_.meta) observer_.meta.emplace();
    observer_.meta->Add(start, now, recorded);
  }
}

// Charges the time since the last call to the current active count, so it must run before that
// count changes. The first call of a period only sets the clock.
void NodeHealthMonitor::AccountDensity(Clock::time_point now) {
  if (observer_.density_clock != TasksObserverForPeriod::kUnset) {
    observer_.density[observer_.active] += now - observer_.density_clock;
  }
  observer_.density_clock = now;
}

// Called on the change from idle to busy and after each computation. With nothing running it posts
// nothing, since busy time cannot grow; the next CreateTimer posts instead.
void NodeHealthMonitor::ScheduleComputation() {
  if (switched_off_ || observer_.active == 0 || scheduled_) return;
  const auto post_after = environment_.post_after ? environment_.post_after : DefaultPostAfter;
  // The earliest moment at which the period can be complete.
  post_after(settings_.ControlPeriod - observer_.busy_time,
             [self = shared_from_this()] { self->ComputePerformance(); });
  scheduled_ = true;
}

void NodeHealthMonitor::ComputePerformance() {
  const Clock::time_point now = Now();
  std::function<void()> switch_off;
  {
    MutexLocker lock(&mutex_);
    // Cleared first, or the ScheduleComputation calls below would refuse to post the next
    // computation.
    scheduled_ = false;
    TasksObserverForPeriod& period = observer_;
    // Adds the running stretch up to now and restarts it there, so a later computation or
    // RecordTask does not count the same time again.
    if (period.active > 0) {
      period.busy_time += now - period.stretch_start;
      period.stretch_start = now;
    }
    const Clock::duration busy = period.busy_time;
    // Operations paused after this computation was posted, so the period goes on with all its
    // figures kept.
    if (busy < settings_.ControlPeriod) {
      ScheduleComputation();
      return;
    }

    // Divided by the busy time actually measured, which exceeds ControlPeriod when the computation
    // runs late.
    const uint64_t rate =
        SaturatedUint64(static_cast<double>(period.bytes) * kNanosecondsPerSecond /
                        AtLeastOne(static_cast<double>(busy.count())));
    const uint64_t frequency =
        period.meta ? PerMinute(period.meta->count, settings_.ControlPeriod) : 0;
    const double x = static_cast<double>(rate) / kBytesPerKilobyte /
                     static_cast<double>(settings_.RWRateThreshold);
    const double y =
        static_cast<double>(frequency) / static_cast<double>(settings_.MetaOperationThreshold);
    // The distance from the origin, so either kind of load can carry the rating alone: x = 1, y =
    // 0 scores 10, and x = 3, y = 4 scores 50.
    const uint64_t rating = SaturatedUint64(kRatingScale * std::sqrt(x * x + y * y));
    // For display only; the rating keeps the fraction, so 1.5 KB/s against a threshold of 1 scores
    // 15 but shows as 1 KB/s.
    const uint64_t rate_kb = rate >> kKilobyteShift;

    // Shares of the time the density map covers.
    double covered = 0;
    // Idle gaps between operations are in the map under count 0, unlike in busy_time. With 10 s at
    // one active operation and 98 s idle, the average density is 10 / 108, shown as 9%, and the
    // zero part is 90%.
    double weighted = 0;
    for (const auto& [active, time] : period.density) {
      covered += static_cast<double>(time.count());
      weighted += static_cast<double>(active) * static_cast<double>(time.count());
    }
    // Looks up without inserting, so a count that never occurred reads as 0 and the map stays
    // unchanged.
    const auto at = [&period](uint64_t active) {
      const auto found = period.density.find(active);
      return found == period.density.end() ? 0.0 : static_cast<double>(found->second.count());
    };
    const uint64_t average_density = Percentage(weighted, covered);
    const uint64_t zero_part = Percentage(at(0), covered);
    const uint64_t unit_part = Percentage(at(1), covered);

    average_density_flow_.Set(average_density);
    zero_density_flow_.Set(zero_part);
    unit_density_flow_.Set(unit_part);
    rating_flow_.Set(rating);
    rate_flow_.Set(rate_kb);
    VARDENT_LOG(*this, LoggingLib::Event,
                "Performance rating: %1%. Threshold: %2%. Read/Write rate: %3% KB/s. Meta "
                "operation frequency: %4% per minute. Average density: %5%%. Zero density part: "
                "%6%%. Unit density part: %7%%.",
                rating, settings_.RatingThreshold, rate_kb, frequency, average_density, zero_part,
                unit_part);

    for (const auto& [name, statistics] : period.per_operation) {
      // PublishStatistics divides by the count, so it must not be 0 there.
      if (statistics.count == 0) continue;
      auto flows = operation_flows_.find(name);
      // Flows outlive the period: they are kept by name in the monitor, while the statistics go
      // away with observer_.
      if (flows == operation_flows_.end()) {
        flows = operation_flows_.try_emplace(name, name, name_).first;
      }
      PublishStatistics(name, statistics, flows->second);
    }
    if (period.meta && period.meta->count > 0) {
      static const std::string kMetaName = "FsMetadata";
      if (!meta_flows_) meta_flows_.emplace(kMetaName, name_);
      PublishStatistics(kMetaName, *period.meta, *meta_flows_);
    }

    bool switch_off_due = false;
    // A rating equal to the threshold fails. One good period clears the row, so with
    // ControlPeriodsCount 3 the first two failures in a row warn and the third switches off.
    if (rating > settings_.RatingThreshold) {
      failed_periods_ = 0;
    } else if (++failed_periods_ < settings_.ControlPeriodsCount) {
      VARDENT_LOG(*this, LoggingLib::Warning,
                  "Operation performance has fallen below the threshold. Performance rating: "
                  "%1%. Threshold: %2%. Read/write rate: %3% KB/s. Meta operation frequency: %4% "
                  "per minute. Failed periods count: %5%",
                  rating, settings_.RatingThreshold, rate_kb, frequency, failed_periods_);
    } else {
      VARDENT_LOG(*this, LoggingLib::Major,
                  "The node is being switched off due to too low operation performance. "
                  "Performance rating: %1%. Threshold: %2%. Read/write rate: %3% KB/s. Meta "
                  "operation frequency: %4% per minute. Failed periods count: %5%",
                  rating, settings_.RatingThreshold, rate_kb, frequency, failed_periods_);
      switch_off_due = true;
    }
    failed_periods_flow_.Set(failed_periods_);
    // The callback is only copied here and called after the lock is released, so it may call back
    // into the monitor. The flag makes sure this happens once, even if ComputePerformance is
    // called again.
    if (switch_off_due && !switched_off_) {
      switch_off = callback_;
      switched_off_ = true;
    }

    // Operations still running go on into the new period.
    TasksObserverForPeriod next;
    // Their timers will still each take one off the count, so it must carry over; their time
    // before now already belongs to the finished period.
    next.active = period.active;
    if (next.active > 0) next.stretch_start = now;
    // `period` refers to observer_, so from here it names the new period and the old figures are
    // gone.
    observer_ = std::move(next);
    ScheduleComputation();
  }
  if (switch_off) switch_off();
}

// Expects mutex_ held and at least one operation in `statistics`.
void NodeHealthMonitor::PublishStatistics(const std::string& name,
                                          const OperationStatistics& statistics,
                                          OperationFlows& flows) {
  const uint64_t frequency = PerMinute(statistics.count, settings_.ControlPeriod);
  const uint64_t size_kb = statistics.total_size >> kKilobyteShift;
  const uint64_t min_kb = statistics.smallest_performance >> kKilobyteShift;
  const uint64_t max_kb = statistics.largest_performance >> kKilobyteShift;
  // Divides by the summed durations, so overlapping operations give the speed of a single one, not
  // the joint throughput. Two 1 KB writes of 1.5 s each give 2 / 3 KB/s, shown as 0.
  const uint64_t average_kb =
      SaturatedUint64(static_cast<double>(size_kb) * kNanosecondsPerSecond /
                      AtLeastOne(static_cast<double>(statistics.total_duration)));
  const int64_t min_duration = statistics.smallest_duration / kNanosecondsPerMicrosecond;
  const int64_t max_duration = statistics.largest_duration / kNanosecondsPerMicrosecond;
  // The mean is cut to whole nanoseconds and then to whole microseconds, so an average below 1
  // microsecond shows as 0.
  const uint64_t average_duration =
      static_cast<uint64_t>(statistics.total_duration / static_cast<int64_t>(statistics.count)) /
      kNanosecondsPerMicrosecond;
  VARDENT_LOG(*this, LoggingLib::Event,
              "Filesystem operation metrics: %1%. Frequency: %2% per minute. Duration: %3% / %4% "
              "/ %5% (min/aver/max) microseconds. Data size: %6% KB. Performance: %7% / %8% / %9% "
              "(min/aver/max) KB/s.",
              name, frequency, min_duration, average_duration, max_duration, size_kb, min_kb,
              average_kb, max_kb);
  flows.frequency.Set(frequency);
  flows.data_size.Set(size_kb);
  flows.min_duration.Set(min_duration);
  flows.average_duration.Set(average_duration);
  flows.max_duration.Set(max_duration);
  flows.min_performance.Set(min_kb);
  flows.average_performance.Set(average_kb);
  flows.max_performance.Set(max_kb);
}

}  // namespace Vardent
