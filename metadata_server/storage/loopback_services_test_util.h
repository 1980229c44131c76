// Test helper: the thread pool, multiplexer and client connection manager
// through which the servers monitor reaches storage-server doubles.
#pragma once

#include <string>

#include "common/buffer.h"
#include "common/thread_pool.h"
#include "connection_manager/client_connection_manager.h"
#include "metadata_server/database/database_test_util.h"
#include "network/multiplexer.h"
#include "xml/section.h"

namespace Vardent::testing {

// Started when made, the pool with `threads` workers and one I/O thread;
// Stop ends them in reverse order, before the modules that use them go.
class LoopbackServices {
 public:
  explicit LoopbackServices(int threads = 4) {
    pool.LoadConfiguration(
        *ServiceSection("<ThreadCount>" + std::to_string(threads) + "</ThreadCount>"));
    pool.Start();
    multiplexer.LoadConfiguration(*ServiceSection(
        "<NetworkOptions><ThreadCount>1</ThreadCount><InterruptTimeout><Milliseconds>20"
        "</Milliseconds></InterruptTimeout></NetworkOptions>"));
    multiplexer.Start();
    client.RegisterInstance();
  }
  void Stop() {
    client.Stop();
    multiplexer.Stop();
    pool.Stop();
  }

  ThreadPool pool;
  Network::Multiplexer multiplexer;
  ClientConnectionManagerImpl client;
};

}  // namespace Vardent::testing
