// The monitor of the server's own disk: times the journal's and the database's
// file operations and takes a slow server out of the election.
//
// The health room (metadata_server/health/) owns the server's view of its
// own disk: this monitor and the node health monitor that rates it. It must
// not reach into the namespace or the storage servers; a slow disk acts only
// by disabling the replication through the wired role
// (requests/server_role.h).
#pragma once

#include <memory>

#include "common/file.h"
#include "common/locked.h"
#include "common/module.h"
#include "common/node_health_monitor.h"
#include "logging_lib/logging_class.h"

namespace Vardent {

// Owns the accountant that times every tracked file: a node health monitor
// while the optional "DisksDiagnostics" section is configured, otherwise the
// null accountant, which measures nothing. Has no thread and no start or stop
// work of its own.
//
// Configuration, "DisksDiagnostics" below the service section, every key
// required when the section is present, read in this order:
//   "ControlPeriod"           duration, above 0: busy time of one period
//   "ControlPeriodsCount"     >= 1: failed periods in a row that disable
//   "RatingThreshold"         >= 1: a period rated not above it fails
//   "MetaOperationThreshold"  >= 1: meta operations per minute scoring 10
//   "RWRateThreshold"         >= 1: read/write KB/s scoring 10
// Every load and reload installs a fresh accountant, only once the whole
// section has been read; a failure leaves the previous one in place.
class DiskMonitor : public Module<DiskMonitor>, public LoggingLib::LoggingClass {
 public:
  DiskMonitor();

  void LoadConfiguration(Xml::Section const& section) override { UpdateConfiguration(section); }
  void UpdateConfiguration(Xml::Section const& section) override;

  // The file wrapped so that each operation is timed by the current
  // accountant, which the file keeps across reloads. Not before the first
  // configuration load.
  std::shared_ptr<File> MakeTrackedFile(std::shared_ptr<File> file);

  // Called by the node health monitor, outside its lock, when the disk has
  // stayed too slow: logs and has the replication module disable this server
  // on a pool thread, since state changes take other locks.
  void OnLowPerformance();

  // The accountant new files are made with; empty before the first load.
  std::shared_ptr<Schedule::StatisticsAccountant> GetAccountant() const {
    return accountant_.Get();
  }

 private:
  Locked<std::shared_ptr<Schedule::StatisticsAccountant>> accountant_;
};

}  // namespace Vardent
