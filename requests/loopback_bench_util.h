// Benchmark helpers for request transfers: a running pool and multiplexer, and a stream connected
// to a raw descriptor over loopback TCP.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "common/thread_pool.h"
#include "network/multiplexer.h"
#include "network/tcp_socket.h"
#include "xml/tree_builder.h"

namespace Vardent::bench {

// A running pool and one-unit multiplexer; SIGPIPE blocked, as the
// application blocks it.
struct Engine {
  explicit Engine(int pool_threads = 4) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Network::AsyncStream::SetDefaultTimeout(std::chrono::seconds(30));
    Load(pool, "<ThreadCount>" + std::to_string(pool_threads) + "</ThreadCount>");
    Load(multiplexer,
         "<NetworkOptions><ThreadCount>1</ThreadCount><InterruptTimeout><Milliseconds>20"
         "</Milliseconds></InterruptTimeout></NetworkOptions>");
    pool.Start();
    multiplexer.Start();
  }
  ~Engine() {
    multiplexer.Stop();
    pool.Stop();
  }
  template <class Module>
  static void Load(Module& module, const std::string& inside) {
    std::string text = "<MetadataServer>" + inside + "</MetadataServer>";
    text.append(2, '\0');
    module.LoadConfiguration(
        *Xml::LoadSectionFromBuffer(ConstBuffer(text.data(), text.size()), "MetadataServer"));
  }

  ThreadPool pool;
  Network::Multiplexer multiplexer;
};

// This process's socket connected over loopback to a plain blocking
// descriptor, which the caller closes.
inline std::pair<std::shared_ptr<Network::TcpSocket>, int> ConnectRaw() {
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listening, 1);
  socklen_t length = sizeof(address);
  getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
  auto socket = std::make_shared<Network::TcpSocket>(nullptr);
  std::promise<void> connected;
  socket->BeginConnect(Network::EndPoint("127.0.0.1:" + std::to_string(ntohs(address.sin_port))),
                       [&connected](const Error&) { connected.set_value(); });
  const int raw = accept(listening, nullptr, nullptr);
  connected.get_future().wait();
  close(listening);
  return {socket, raw};
}

}  // namespace Vardent::bench
