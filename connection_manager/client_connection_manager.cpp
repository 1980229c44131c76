// The outgoing half of the connection manager.
#include "connection_manager/client_connection_manager.h"

namespace Vardent {

namespace {

constexpr char kFile[] = "connection_manager/client_connection_manager";

// Nanoseconds; written while configuring, read by connections.
std::atomic<int64_t> g_keep_connection_time{0};

}  // namespace

void SetKeepConnectionTime(std::chrono::nanoseconds time) {
  g_keep_connection_time.store(time.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds GetKeepConnectionTime() {
  return std::chrono::nanoseconds(g_keep_connection_time.load(std::memory_order_relaxed));
}

ClientConnectionManagerImpl::~ClientConnectionManagerImpl() {
  // A manager destroyed without Stop must not stay published.
  ClientConnectionManagerImpl* self = this;
  running_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

std::shared_ptr<Network::AsyncStream> ClientConnectionManagerImpl::Connect(
    const Network::EndPoint& end_point, const ConnectCallback& callback) {
  std::shared_ptr<Network::TcpSocket> socket = CreateSocket();
  socket->BeginConnect(end_point,
                       [socket, callback](const Error& error) { callback(socket, error); });
  return socket;
}

std::shared_ptr<Network::TcpSocket> ClientConnectionManagerImpl::CreateSocket() {
  return std::make_shared<Network::TcpSocket>(GetJobGuard(socket_guards_));
}

void ClientConnectionManagerImpl::DefaultCompletion(const Error& error) const {
  if (error.GetCode() != 0 && error.GetCode() != 0x980009) error.Print();
}

std::shared_ptr<FinalizedJobGuard> ClientConnectionManagerImpl::GetJobGuard(JobTracker& tracker) {
  std::shared_ptr<FinalizedJobGuard> guard = tracker.GetGuard();
  if (GetRunning() == nullptr) {
    VARDENT_THROW(0x980009, kFile, 44, "GetJobGuard", "Connection manager stopped.");
  }
  return guard;
}

void ClientConnectionManagerImpl::RegisterInstance() {
  ClientConnectionManagerImpl* expected = nullptr;
  running_.compare_exchange_strong(expected, this, std::memory_order_acq_rel);
}

void ClientConnectionManagerImpl::Stop() {
  ClientConnectionManagerImpl* self = this;
  running_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  request_guards_.WaitAll();
  socket_guards_.WaitAll();
}

}  // namespace Vardent
