// Gauges: the list the statistics thread reads at each pass.
#include "statistics/gauge.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace StatisticLib {

namespace {

// Every live gauge. The mutex also keeps a gauge alive while a pass reads it.
struct Registry {
  std::mutex mutex;
  std::vector<Gauge*> gauges;
};

// Never destroyed: a gauge may outlive the statics.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

}  // namespace

void Gauge::Enlist() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.gauges.push_back(this);
}

Gauge::~Gauge() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  registry.gauges.erase(std::find(registry.gauges.begin(), registry.gauges.end(), this));
  PostIfUpdated();
}

void Gauge::PostUpdated() {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  for (Gauge* gauge : registry.gauges) gauge->PostIfUpdated();
}

void Gauge::PostIfUpdated() {
  // Cleared before the value is read: an update meanwhile is posted again
  // at the next pass, never lost.
  if (!updated_.exchange(false, std::memory_order_acquire)) return;
  flow_.Set(value_.load(std::memory_order_relaxed));
}

}  // namespace StatisticLib
