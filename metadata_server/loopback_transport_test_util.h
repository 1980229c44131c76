// The transport of a test server on a loopback port: its own thread pool,
// multiplexer and connection manager, which also carries its outgoing
// requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "common/thread_pool.h"
#include "network/multiplexer.h"
#include "ssl/security_test_util.h"
#include "ssl/universal_certificates_manager.h"
#include "ssl/universal_connection_manager.h"

namespace Vardent::testing {

inline std::string LoopbackAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A thread pool, a multiplexer and a plain connection manager listening on
// `port`, started in that order; `serve` adds acceptors before the start.
// Every socket operation without a deadline of its own ends after
// `request_timeout`.
class LoopbackTransport {
 public:
  explicit LoopbackTransport(
      uint16_t port, const std::function<void(Ssl::UniversalConnectionManager&)>& serve = {},
      std::chrono::milliseconds request_timeout = std::chrono::seconds(10)) {
    pool_.LoadConfiguration(*Ssl::testing::ServiceSection("<ThreadCount>4</ThreadCount>"));
    pool_.Start();
    multiplexer_.LoadConfiguration(*Ssl::testing::ServiceSection(
        "<NetworkOptions><ThreadCount>1</ThreadCount><InterruptTimeout><Milliseconds>20"
        "</Milliseconds></InterruptTimeout></NetworkOptions>"));
    multiplexer_.Start();
    certificates_.LoadConfiguration(*Ssl::testing::ServiceSection(""));
    certificates_.Start();
    if (serve) serve(manager_);
    manager_.LoadConfiguration(*Ssl::testing::ServiceSection(
        Ssl::testing::Element("ListenInterface", LoopbackAddress(port)) +
        Ssl::testing::Element("KeepConnectionTime", "<Seconds>10</Seconds>") +
        Ssl::testing::Element(
            "RequestTimeout",
            "<Milliseconds>" + std::to_string(request_timeout.count()) + "</Milliseconds>")));
    manager_.Start();
    manager_.OnChainStarted();
  }
  ~LoopbackTransport() {
    manager_.Stop();
    multiplexer_.Stop();
    pool_.Stop();
  }
  LoopbackTransport(const LoopbackTransport&) = delete;
  LoopbackTransport& operator=(const LoopbackTransport&) = delete;

  Ssl::UniversalConnectionManager& Manager() { return manager_; }

 private:
  ThreadPool pool_;
  Network::Multiplexer multiplexer_;
  Ssl::UniversalCertificatesManager certificates_;
  Ssl::UniversalConnectionManager manager_;
};

}  // namespace Vardent::testing
