// The disk monitor: its configuration, tracked files and the low-performance reaction.
#include "metadata_server/health/disk_monitor.h"

#include <chrono>
#include <utility>

#include "common/tracked_file.h"
#include "common/xmlloader.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "metadata_server/health/node_health_monitor.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

constexpr char kSectionName[] = "DisksDiagnostics";

// A period of 0 or less would make every operation a whole period, rated from
// a busy time of 0.
bool IsPositive(const std::chrono::nanoseconds& period) { return period.count() > 0; }

// Throws the first missing or refused key, in reading order.
NodeHealthSettings ReadSettings(const Xml::Section& section) {
  NodeHealthSettings settings;
  using AtLeastOne = Xml::CheckMin<uint64_t, 1>;
  Xml::Parameter<std::chrono::nanoseconds>("ControlPeriod", &settings.ControlPeriod, IsPositive)
      .Do(section);
  Xml::Parameter<uint64_t>("ControlPeriodsCount", &settings.ControlPeriodsCount, AtLeastOne())
      .Do(section);
  Xml::Parameter<uint64_t>("RatingThreshold", &settings.RatingThreshold, AtLeastOne()).Do(section);
  Xml::Parameter<uint64_t>("MetaOperationThreshold", &settings.MetaOperationThreshold, AtLeastOne())
      .Do(section);
  Xml::Parameter<uint64_t>("RWRateThreshold", &settings.RWRateThreshold, AtLeastOne()).Do(section);
  return settings;
}

}  // namespace

DiskMonitor::DiskMonitor() {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("DiskMonitor"))));
}

void DiskMonitor::UpdateConfiguration(Xml::Section const& section) {
  std::shared_ptr<Schedule::StatisticsAccountant> accountant;
  if (const auto diagnostics = section.FindChild(kSectionName)) {
    // The module is reached through its instance, so a replaced monitor that
    // outlives the module calls nothing that is gone.
    accountant = std::make_shared<NodeHealthMonitor>(std::string(), ReadSettings(*diagnostics), [] {
      if (DiskMonitor* const monitor = DiskMonitor::Instance()) monitor->OnLowPerformance();
    });
  } else {
    accountant = std::make_shared<Schedule::NullStatisticsAccountant>();
  }
  accountant_.Set(std::move(accountant));
}

std::shared_ptr<File> DiskMonitor::MakeTrackedFile(std::shared_ptr<File> file) {
  return std::make_shared<TrackedFile>(std::move(file), accountant_.Get());
}

void DiskMonitor::OnLowPerformance() {
  VARDENT_LOG(*this, LoggingLib::Critical, "Low disk performance.");
  PostDisableReplication();
}

}  // namespace Vardent
