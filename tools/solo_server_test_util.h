// Test helper: one Solo metadata server, the service executable in a child
// process, in a temporary folder of its own and restartable on its files.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_test_util.h"
#include "metadata_server/server_process_test_util.h"
#include "network/free_port_test_util.h"
#include "ssl/certificates_test_util.h"
#include "tools/mds_wire.h"

namespace Vardent::Tools::testing {

using std::chrono::milliseconds;

using Vardent::testing::kPatience;
constexpr milliseconds kIoTimeout = Vardent::testing::kWaitBound;
constexpr uint32_t kBlock = 1024;  // AllocateChunksCountValue of the configuration
constexpr uint8_t kSolo = 4;
constexpr uint8_t kDisabled = 5;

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
  explicit SoloServer(const std::string& extra = "",
                      milliseconds request_timeout = std::chrono::seconds(30)) {
    std::ofstream(dir_ / "journal");  // empty: a fresh start
    std::string config = Vardent::testing::kGoodConfig;
    auto replace = [&](const std::string& from, const std::string& to) {
      for (size_t at = 0; (at = config.find(from, at)) != std::string::npos; at += to.size())
        config.replace(at, from.size(), to);
    };
    replace("%MAXFILES%", "");
    replace("%GARBAGE%", "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>");
    replace("%PORT%", std::to_string(port_));
    replace("<RequestTimeout><Seconds>30</Seconds></RequestTimeout>",
            "<RequestTimeout><Milliseconds>" + std::to_string(request_timeout.count()) +
                "</Milliseconds></RequestTimeout>");
    // The log on standard output, for the tests that look for lines in it.
    replace("<LoggingSettings/>",
            "<LoggingSettings><Cout><WithHeader>0</WithHeader></Cout></LoggingSettings>");
    replace("</MetadataServer>", extra + "</MetadataServer>");
    std::ofstream(dir_ / "config.xml") << config;
  }

  // Starts the server and waits until it answers GetState with Solo.
  // Waits until the server answers as Solo, or in `or_state`: a server may
  // leave Solo on its own before it is first asked.
  void Start(const TlsClient* tls = nullptr, uint8_t or_state = kSolo) {
    Launch();
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (true) {
      // Until it listens, connecting fails.
      try {
        Connection connection(port_, kIoTimeout, tls);
        const Response state = connection.Call(Id::kGetState, "");
        if (state.code == 0 && (state.fields == std::string(1, char(kSolo)) ||
                                state.fields == std::string(1, char(or_state))))
          return;
      } catch (const std::runtime_error&) {
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "never Solo: " << Out();
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  // Starts the process and returns at once.
  void Launch() {
    process_ = std::make_unique<Vardent::testing::Server>(dir_.Path(), std::vector<std::string>{});
  }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait();
  }
  // A clean stop; the exit status.
  int Terminate() {
    process_->Signal(SIGTERM);
    return process_->Wait();
  }
  std::string Out() const { return process_ ? process_->Out() : ""; }
  // Whether the log holds `text` before the patience runs out.
  bool WaitLog(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (Out().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // The running server's process.
  Vardent::testing::Server& Process() { return *process_; }
  uint16_t Port() const { return port_; }
  const Vardent::testing::TempDir& Dir() const { return dir_; }

 private:
  Vardent::testing::TempDir dir_;
  const uint16_t port_ = Network::testing::UnusedLoopbackPort();
  std::unique_ptr<Vardent::testing::Server> process_;
};

}  // namespace Vardent::Tools::testing
