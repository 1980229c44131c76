// The metadata server process: its module list, what it says of itself, the
// line of a reload, and main.
#include <string>

#include "common/module_chain.h"
#include "common/process_limits.h"
#include "common/program_options.h"
#include "common/thread_pool.h"
#include "logging_lib/level.h"
#include "logging_lib/log_writer.h"
#include "metadata_server/chunk_id_generator.h"
#include "metadata_server/database/database.h"
#include "metadata_server/health/disk_monitor.h"
#include "metadata_server/metadata_server.h"
#include "metadata_server/redundancy/redundancy.h"
#include "metadata_server/storage/servers_monitor.h"
#include "metadata_server/transaction_queue.h"
#include "metadata_server/transactions_journal/transactions_journal.h"
#include "network/multiplexer.h"
#include "ssl/universal_certificates_manager.h"
#include "ssl/universal_connection_manager.h"
#include "statistics/statistic.h"

namespace Vardent {

// Constructed, configured and started in this order; stopped and destroyed
// in reverse.
using MetadataServerModules =
    TypeList<ProgramOptionsModule, ProcessLimits, LoggingLib::LogWriter, StatisticLib::Statistic,
             ThreadPool, Network::Multiplexer, DiskMonitor, TransactionsJournal, TransactionQueue,
             Ssl::UniversalCertificatesManager, Ssl::UniversalConnectionManager, Database,
             ServersMonitor, Redundancy, ChunkIdGenerator, MetadataServer, NullType>;

// The module chain, and one line in the log for each reload it took.
class MetadataServerApplication : public ApplicationT<MetadataServerModules> {
 public:
  void ConfigurationReread(const std::string& file) override {
    if (MetadataServer* const server = MetadataServer::Instance()) {
      VARDENT_LOG(*server, LoggingLib::Info, "Configuration reread from '%1%'.", file);
    }
  }
};

void GetApplicationInfo(ApplicationInfo& info) {
  info.name = "Metadata server";
  info.description = "Corvane Metadata server service. Quellix.";
  info.majorVersion = 1;
  info.minorVersion = 7;
  info.buildNumber = 23;
  info.serviceName = "MetadataServer";
}

}  // namespace Vardent

int main(int argc, char** argv) {
  Vardent::MetadataServerApplication application;
  return Vardent::Application::MainEntry(argc, argv);
}
