// Test helper: one Solo metadata server, the service executable in a child
// process, in a temporary folder of its own and restartable on its files.
#pragma once

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_test_util.h"
#include "network/free_port_test_util.h"
#include "ssl/certificates_test_util.h"
#include "tools/mds_wire.h"
#include "tools/service_process.h"

namespace Vardent::Tools::testing {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{20000};
constexpr milliseconds kIoTimeout{10000};
constexpr uint32_t kBlock = 1000;  // AllocateChunksCountValue
constexpr uint8_t kSolo = 4;

// A "Security" section with the test server certificate, trusting the test authority.
inline std::string Security(const Ssl::testing::TestCertificates& certificates) {
  return "<Security><CertificatePath>" + certificates.server.certificate +
         "</CertificatePath><PrivateKeyPath>" + certificates.server.key +
         "</PrivateKeyPath><CheckFiles><Pair><Certificate>" + certificates.ca.certificate +
         "</Certificate><RevocationList>" + certificates.ca_crl_empty +
         "</RevocationList></Pair></CheckFiles></Security>";
}

// One Solo server in a temporary folder, restartable on the same files.
class SoloServer {
 public:
  // `extra` goes into the service section, e.g. a "Security" section.
  explicit SoloServer(std::string extra = "") : extra_(std::move(extra)) {
    std::ofstream(dir_ / "journal");  // empty: a fresh start
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    std::ofstream(dir_ / "config.xml")
        << "<CorvaneConfiguration><MetadataServer><ThreadCount>4</ThreadCount>"
           "<LoggingSettings><Cout><WithHeader>0</WithHeader></Cout></LoggingSettings>"
           "<Statistic><DumpFileName>statistics.dump</DumpFileName>"
           "<DumpPeriod><Seconds>10</Seconds></DumpPeriod></Statistic>"
           "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>"
           "<ChunkRestorationDelays><Item><Seconds>10</Seconds></Item></ChunkRestorationDelays>"
           "<LocksTimeout><Seconds>120</Seconds></LocksTimeout><MaxSharedLocks>10</MaxSharedLocks>"
           "<TransactionsJournal><SnapshotFile>snapshot</SnapshotFile><JournalFile>journal</"
           "JournalFile><FileSizeBase>1048576</FileSizeBase></TransactionsJournal>"
           "<TransactionQueue><FarFlushDistance>1000000</FarFlushDistance>"
           "<InquireTimeout><Seconds>1</Seconds></InquireTimeout></TransactionQueue>"
           "<ListenInterface>"
        << self
        << "</ListenInterface>"
           "<KeepConnectionTime><Seconds>30</Seconds></KeepConnectionTime>"
           "<RequestTimeout><Seconds>30</Seconds></RequestTimeout>"
           "<Redundancy><SendPeriod><Milliseconds>200</Milliseconds></SendPeriod>"
           "<InitialStateTimeout><Seconds>1</Seconds></InitialStateTimeout>"
           "<RoundtripTimeout><Seconds>1</Seconds></RoundtripTimeout>"
           "<ResetStateTimeout><Seconds>2</Seconds></ResetStateTimeout></Redundancy>"
           "<MetadataServers><Item>"
        << self
        << "</Item></MetadataServers>"
           "<AllocateChunksCountValue>"
        << kBlock << "</AllocateChunksCountValue>" << extra_
        << "</MetadataServer></CorvaneConfiguration>";
  }

  // Starts the server and waits until it answers GetState with Solo.
  void Start(const TlsClient* tls = nullptr) {
    process_ = std::make_unique<ServiceProcess>(METADATA_SERVER_BINARY, dir_.Path(),
                                                std::vector<std::string>{});
    ASSERT_TRUE(process_->WaitListening(port_, kPatience)) << process_->Err() << process_->Out();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      // Until the handlers are bound, a request closes the connection.
      try {
        Connection connection(port_, kIoTimeout, tls);
        const Response state = connection.Call(Id::kGetState, "");
        if (state.code == 0 && state.fields == std::string(1, char(kSolo))) return;
      } catch (const std::runtime_error&) {
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never Solo";
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  void Kill() { process_->Kill(); }
  // A clean stop; the exit status.
  int Terminate() {
    process_->Signal(SIGTERM);
    return process_->Wait(kPatience);
  }
  std::string Out() const { return process_ ? process_->Out() : ""; }
  // Whether the log holds `text` before the patience runs out.
  bool WaitLog(const std::string& text) { return process_->WaitOutput(text, kPatience); }

  uint16_t Port() const { return port_; }
  const Vardent::testing::TempDir& Dir() const { return dir_; }

 private:
  Vardent::testing::TempDir dir_;
  const uint16_t port_ = Network::testing::UnusedLoopbackPort();
  const std::string extra_;
  std::unique_ptr<ServiceProcess> process_;
};

}  // namespace Vardent::Tools::testing
