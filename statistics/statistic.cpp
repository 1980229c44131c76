// The statistics module: configuration, the statistics thread and the dump file.
#include "statistics/statistic.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/xmlloader.h"
#include "statistics/gauge.h"
#include "xml/section.h"

namespace StatisticLib {

namespace {

constexpr uint64_t kMicrosecondsPerMillisecond = 1000;

int64_t WallClockMilliseconds() {
  return static_cast<int64_t>(Vardent::GetSystemTime() / kMicrosecondsPerMillisecond);
}

}  // namespace

Statistic::~Statistic() {
  // A flow updated after this point must not reach for a module that is gone.
  configured_.store(false, std::memory_order_release);
}

void Statistic::LoadConfiguration(Vardent::Xml::Section const& section) {
  std::shared_ptr<Vardent::Xml::Section> const statistic = section["Statistic"];
  Vardent::Xml::Parameter<std::string>("DumpFileName", &dump_file_name_).Do(*statistic);
  std::chrono::nanoseconds period{0};
  Vardent::Xml::Parameter<std::chrono::nanoseconds>(
      "DumpPeriod", &period, Vardent::Xml::MinChecker<std::chrono::seconds>(kMinDumpPeriod))
      .Do(*statistic);
  dump_period_ = period;
  if (std::shared_ptr<Vardent::Xml::Section> const filter = statistic->FindChild("Filter")) {
    if (std::shared_ptr<Vardent::Xml::Section> const only = filter->GetSingleChild()) {
      root_ = Filters::MakeFilter(*only);
    }
  }
  configured_.store(true, std::memory_order_release);
}

void Statistic::Start() {
  SetRunning(true);
  try {
    thread_ = std::thread(&Statistic::Run, this);
  } catch (std::system_error const&) {
    SetRunning(false);
    throw;
  }
}

void Statistic::Stop() {
  {
    Vardent::MutexLocker locker(&wake_mutex_);
    SetRunning(false);
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
  configured_.store(false, std::memory_order_release);
}

void Statistic::Push(std::unique_ptr<Ticket>& ticket) {
  if (!running_.load(std::memory_order_acquire)) return;
  queue_.Push(std::move(ticket));
}

bool Statistic::Match(std::string& name) const { return root_ && root_->Match(name); }

void Statistic::Run() {
  for (;;) {
    RunPass(Vardent::Clock::now());
    if (!running_.load(std::memory_order_acquire)) return;
    Vardent::MutexLocker locker(&wake_mutex_);
    Vardent::Clock::time_point const deadline = Vardent::Clock::now() + kPassInterval;
    // Stop clears running_ under the mutex, then wakes us for a last pass.
    while (running_.load(std::memory_order_acquire) && wake_.Wait(locker, deadline)) {
    }
  }
}

bool Statistic::RunPass(Vardent::Clock::time_point now) {
  Gauge::PostUpdated();
  while (!queue_.IsEmpty()) {
    std::unique_ptr<Ticket> ticket = std::move(queue_.Front());
    queue_.PopFront();
    if (root_) root_->Process(ticket);
  }
  // Compared as a difference: last dump + a very long period could overflow.
  if (!dump_period_ || now - last_dump_ < *dump_period_) return false;
  last_dump_ = now;
  if (!root_) return false;
  std::unique_ptr<Ticket> timestamp =
      std::make_unique<TicketT<kSet>>(kTimestampName, WallClockMilliseconds());
  root_->Process(timestamp);
  return WriteDump();
}

bool Statistic::WriteDump() {
  std::string const temporary = dump_file_name_ + kTemporarySuffix;
  std::ofstream out(temporary, std::ios::out | std::ios::trunc | std::ios::binary);
  // A missing directory or a forbidden path: nothing to write this period.
  if (!out.is_open()) return false;
  root_->Dump(out);
  out.flush();
  out.close();
  if (out.fail() || std::rename(temporary.c_str(), dump_file_name_.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  root_->Commit();
  return true;
}

}  // namespace StatisticLib
