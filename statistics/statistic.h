// The statistics module: its thread feeds the filters and writes the dump file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/condition.h"
#include "common/funnel_queue.h"
#include "common/module.h"
#include "common/mutex.h"
#include "statistics/filters.h"
#include "statistics/ticket.h"

namespace StatisticLib {

// Reads the "Statistic" section below the service section:
//   "DumpFileName"  path of the dump file (required)
//   "DumpPeriod"    duration, at least one second (required)
//   "Filter"        holding exactly one filter element, the root (optional;
//                   without a root every flow stays silent and no dump file
//                   is written)
// Statistics settings change only with a restart.
//
// Flows push tickets from any thread into a lock-free queue; the one
// statistics thread passes them to the root filter about every 100 ms and,
// every DumpPeriod, has the filters write their lines into DumpFileName
// followed by ".tmp", which then replaces DumpFileName by a rename, so a
// reader always sees a whole dump. A dump that cannot be written completely
// leaves the previous file in place and the kept values as they were, for
// the next period. The module writes no log lines.
class Statistic : public Vardent::Module<Statistic> {
 public:
  static constexpr std::chrono::seconds kMinDumpPeriod{1};
  // How long the thread rests after each pass.
  static constexpr std::chrono::milliseconds kPassInterval{100};
  // The ticket that carries the wall-clock time of each dump, in
  // milliseconds since the Unix epoch.
  static constexpr char kTimestampName[] = "Timestamp";
  static constexpr char kTemporarySuffix[] = ".tmp";

  Statistic() = default;
  // The thread must have been stopped; tickets still queued are dropped.
  ~Statistic() override;

  void LoadConfiguration(Vardent::Xml::Section const& section) override;
  void UpdateConfiguration(Vardent::Xml::Section const& /*section*/) override {}
  void Start();
  // Lets the thread make a last pass over the queue (it dumps only when a
  // dump is due) and joins it.
  void Stop();

  // Takes the ticket while running; otherwise leaves it with the caller.
  void Push(std::unique_ptr<Ticket>& ticket);
  // Whether the root filter accepts the name; false without a root.
  bool Match(std::string& name) const;

  // Set at the end of LoadConfiguration, cleared by Stop.
  static bool IsConfigured() { return configured_.load(std::memory_order_acquire); }

 protected:
  // The statistics thread's work, for a test that drives it in the thread's
  // place: opens or closes the queue, and makes one pass at monotonic time
  // `now`. RunPass returns true when it wrote a dump.
  void SetRunning(bool running) { running_.store(running, std::memory_order_release); }
  bool RunPass(Vardent::Clock::time_point now);

 private:
  void Run();
  // Writes the root's lines to the temporary file and renames it onto the
  // dump file; true when the new dump is in place.
  bool WriteDump();

  Vardent::FunnelQueue<std::unique_ptr<Ticket>> queue_;
  // Push tests it on any thread; Stop clears it under wake_mutex_ so that the
  // thread cannot miss the wake-up.
  std::atomic<bool> running_{false};
  std::thread thread_;
  // Set by LoadConfiguration before Start; fixed while the thread runs.
  std::shared_ptr<Filters::Filter> root_;
  std::optional<std::chrono::nanoseconds> dump_period_;
  std::string dump_file_name_;
  // Used only by the statistics thread.
  Vardent::Clock::time_point last_dump_{};

  // Lets Stop cut the thread's rest short.
  Vardent::Mutex wake_mutex_;
  Vardent::Condition wake_;

  inline static std::atomic<bool> configured_{false};
};

}  // namespace StatisticLib
