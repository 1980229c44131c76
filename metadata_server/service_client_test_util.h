// A fixture for driving the service executable over loopback: a fresh
// working folder with a Solo configuration, and a client transport.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/file_test_util.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/server_process_test_util.h"
#include "network/free_port_test_util.h"
#include "network/socket_test_util.h"
#include "requests/mds_requests.h"

namespace Vardent::testing {

// The configuration (kGoodConfig on a free port, which serves both TCP and
// the storage servers' datagrams) and an empty journal are written to
// `dir_`; the server itself is started by the test.
class ServiceClientTest : public Network::testing::SocketTest {
 protected:
  ServiceClientTest() {
    std::ofstream(dir_ / "journal");  // empty: a fresh start
    port_ = Network::testing::UnusedLoopbackPort();
    const std::string port = std::to_string(port_);
    std::string config = kGoodConfig;
    for (const char* mark : {"%MAXFILES%", "%GARBAGE%"})
      config.erase(config.find(mark), std::string(mark).size());
    config.insert(config.find("<ChunkRestorationDelays>"),
                  "<GarbageRemoveDelay><Hours>1</Hours></GarbageRemoveDelay>");
    for (size_t at; (at = config.find("%PORT%")) != std::string::npos;) config.replace(at, 6, port);
    std::ofstream(dir_ / "config.xml") << config;
    end_point_ = Network::EndPoint("127.0.0.1:" + port);
    SetKeepConnectionTime(std::chrono::seconds(10));
    client_.RegisterInstance();
  }
  ~ServiceClientTest() override { client_.Stop(); }

  // The result code of `request`, or ~0u when no answer came in time.
  template <class Request>
  uint32_t Run(const std::shared_ptr<Request>& request) {
    auto done = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> code = done->get_future();
    client_.ExecuteClientRequest(end_point_, std::shared_ptr<BasicRequest>(request),
                                 [done](const Error& error) { done->set_value(error.GetCode()); });
    if (code.wait_for(kPatience) != std::future_status::ready) return ~0u;
    return code.get();
  }

  // Waits until the server answers as Solo.
  bool WaitSolo() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      auto state = std::make_shared<MdsRequests::GetState>();
      if (Run(state) == 0 && state->state == RedundancyTraits::Solo) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  TempDir temp_;
  const std::filesystem::path dir_ = temp_.Path();
  uint16_t port_ = 0;
  Network::EndPoint end_point_;
  ClientConnectionManagerImpl client_;
};

}  // namespace Vardent::testing
