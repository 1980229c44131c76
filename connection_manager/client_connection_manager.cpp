// The outgoing half of the connection manager.
#include "connection_manager/client_connection_manager.h"

#include <functional>
#include <utility>
#include <vector>

#include "common/execute_safely.h"
#include "connection_manager/short_request_supervisor.h"
#include "connection_manager/stream_request_supervisor.h"

namespace Vardent {

namespace {

constexpr char kFile[] = "connection_manager/client_connection_manager";

// Nanoseconds; written while configuring, read by connections.
std::atomic<int64_t> g_keep_connection_time{0};

thread_local bool lock_free_sender = false;
// The sends of the outermost LockFreeSender on this thread, in order.
thread_local std::vector<std::function<void()>> deferred_sends;

}  // namespace

LockFreeSender::LockFreeSender() : outer_(!lock_free_sender) { lock_free_sender = true; }

LockFreeSender::~LockFreeSender() {
  if (!outer_) return;
  // A send may defer more (a reconnect's first write): those run too.
  std::vector<std::function<void()>> sends;
  while (!deferred_sends.empty()) {
    sends.swap(deferred_sends);
    for (const std::function<void()>& send : sends) ExecuteSafely(send);
    sends.clear();
  }
  lock_free_sender = false;
}

void LockFreeSender::SendAtEnd(std::function<void()> send) {
  deferred_sends.push_back(std::move(send));
}

bool LockFreeSender::Active() { return lock_free_sender; }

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

void ClientConnectionManagerImpl::ExecuteClientRequest(const Network::EndPoint& end_point,
                                                       std::shared_ptr<BasicRequest>&& request,
                                                       RequestCompletion&& completion) {
  if (!completion) {
    completion = [this](const Error& error) { DefaultCompletion(error); };
  }
  const Error refused = CallSafely([&] { request->SetJobGuard(GetJobGuard(request_guards_)); });
  if (refused.GetCode() != 0) {
    PostCompletion(completion, refused);
    return;
  }
  // A failure drops the request before its posted completion runs: the
  // completion holds the guard too, so Stop also waits for it.
  completion = [inner = std::move(completion), guard = request->GetJobGuard()](const Error& error) {
    inner(error);
  };
  const bool stream = request->IsStream();
  Mutex& mutex = stream ? stream_mutex_ : short_mutex_;
  Supervisors& supervisors = stream ? stream_supervisors_ : short_supervisors_;
  MutexLocker lock(&mutex);
  std::shared_ptr<Dispatcher>& supervisor = supervisors[end_point];
  if (supervisor == nullptr) {
    if (stream) {
      supervisor =
          std::make_shared<StreamRequestSupervisor<StreamRequestDispatcher>>(end_point, this);
    } else {
      supervisor = ShortRequestSupervisor::Create(end_point, this);
    }
  }
  supervisor->ExecuteRequest(std::move(request), std::move(completion));
}

void ClientConnectionManagerImpl::ExecuteClientRequest(const Network::EndPoint& end_point,
                                                       std::shared_ptr<LongRequest> request,
                                                       RequestCompletion&& completion) {
  const Error refused = CallSafely([&] { request->SetJobGuard(GetJobGuard(request_guards_)); });
  if (refused.GetCode() != 0) {
    PostCompletion(completion, refused);
    return;
  }
  MutexLocker lock(&long_mutex_);
  std::shared_ptr<Dispatcher>& supervisor = long_supervisors_[end_point];
  if (supervisor == nullptr) {
    supervisor = std::make_shared<StreamRequestSupervisor<LongRequestExecutor>>(end_point, this);
  }
  supervisor->ExecuteRequest(std::move(request), std::move(completion));
}

void ClientConnectionManagerImpl::DefaultCompletion(const Error& error) const {
  if (error.GetCode() != 0 && error.GetCode() != 0x980009) error.Print();
}

void ClientConnectionManagerImpl::CloseDispatchers(Mutex& mutex, Supervisors& supervisors) {
  MutexLocker lock(&mutex);
  const Error reason =
      VARDENT_ERROR(0x980009, kFile, 110, "CloseDispatchers", "Connection manager finished job.");
  for (auto& [end_point, supervisor] : supervisors) supervisor->Shutdown(reason);
  supervisors.clear();
}

std::shared_ptr<Network::AsyncStream> ClientConnectionManagerImpl::Connect(
    const Network::EndPoint& end_point, const ConnectCallback& callback) {
  std::shared_ptr<Network::TcpSocket> socket = CreateSocket();
  const Network::EndPoint source = SourceFor(end_point);
  if (!source.Empty()) socket->SetSource(source);
  socket->BeginConnect(end_point,
                       [socket, callback](const Error& error) { callback(socket, error); });
  return socket;
}

Network::EndPoint ClientConnectionManagerImpl::SourceFor(const Network::EndPoint&) const {
  return Network::EndPoint();
}

std::shared_ptr<Network::TcpSocket> ClientConnectionManagerImpl::CreateSocket() {
  return std::make_shared<Network::TcpSocket>(GetJobGuard(socket_guards_));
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
  CloseDispatchers(short_mutex_, short_supervisors_);
  CloseDispatchers(stream_mutex_, stream_supervisors_);
  CloseDispatchers(long_mutex_, long_supervisors_);
  socket_guards_.WaitAll();
}

uint64_t ClientConnectionManagerImpl::CountEndpoints() {
  MutexLocker lock(&short_mutex_);
  return short_supervisors_.size();
}

}  // namespace Vardent
