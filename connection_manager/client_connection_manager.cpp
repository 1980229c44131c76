// The outgoing half of the connection manager.
#include "connection_manager/client_connection_manager.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "connection_manager/short_request_supervisor.h"
#include "connection_manager/stream_request_supervisor.h"

namespace Vardent {

namespace {

constexpr char kFile[] = "connection_manager/client_connection_manager";

// The shortest pause between sweeps of unused supervisors, whatever the
// keep-connection time (0 before it is set).
constexpr Clock::duration kMinSweepPeriod = std::chrono::milliseconds(100);

// Nanoseconds; written while configuring, read by connections.
std::atomic<int64_t> g_keep_connection_time{0};

// Set while a LockFreeSender lives on this thread; it tells an outermost one from those nested in
// it.
thread_local bool lock_free_sender = false;
// The sends of the outermost LockFreeSender on this thread, in order.
thread_local std::vector<std::function<void()>> deferred_sends;

}  // namespace

LockFreeSender::LockFreeSender() : outer_(!lock_free_sender) { lock_free_sender = true; }

LockFreeSender::~LockFreeSender() {
  // Sends deferred within a nested scope wait for the outermost one to end.
  if (!outer_) return;
  // A send may defer more (a reconnect's first write): those run too.
  std::vector<std::function<void()>> sends;
  while (!deferred_sends.empty()) {
    // Swapping first lets a running send append to deferred_sends without disturbing the loop over
    // `sends`. The clear afterwards hands an empty vector to the next swap, so the outer loop ends
    // once no send adds another.
    sends.swap(deferred_sends);
    for (const std::function<void()>& send : sends) ExecuteSafely(send);
    sends.clear();
  }
  // Cleared last: during the sends Active() is still true, and a LockFreeSender made by one of
  // them counts as nested and doesn't start a second round.
  lock_free_sender = false;
}

// Call while a LockFreeSender lives on this thread, since the outermost one's destructor is what
// runs the queue.
void LockFreeSender::SendAtEnd(std::function<void()> send) {
  deferred_sends.push_back(std::move(send));
}

bool LockFreeSender::Active() { return lock_free_sender; }

void SetKeepConnectionTime(std::chrono::nanoseconds time) {
  // Relaxed order is enough, as the value stands alone and publishes no other data.
  g_keep_connection_time.store(time.count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds GetKeepConnectionTime() {
  return std::chrono::nanoseconds(g_keep_connection_time.load(std::memory_order_relaxed));
}

ClientConnectionManagerImpl::~ClientConnectionManagerImpl() {
  // A manager destroyed without Stop must not stay published.
  ClientConnectionManagerImpl* self = this;
  running_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  DetachSweep();
}

void ClientConnectionManagerImpl::ExecuteClientRequest(const Network::EndPoint& end_point,
                                                       std::shared_ptr<BasicRequest>&& request,
                                                       RequestCompletion&& completion, Lane lane) {
  if (!completion) {
    completion = [this](const Error& error) { DefaultCompletion(error); };
  }
  // Once the manager has stopped, GetJobGuard throws; CallSafely turns that into an error, which
  // reaches the caller through its completion like any other failure.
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
  if (request->IsStream()) {
    MutexLocker lock(&stream_mutex_);
    // The first request to an end point inserts a null entry, which is filled below. The lock is
    // held through ExecuteRequest, so CloseDispatchers can't shut the supervisor down between
    // lookup and use.
    std::shared_ptr<Dispatcher>& supervisor = stream_supervisors_[end_point];
    if (supervisor == nullptr) {
      supervisor =
          std::make_shared<StreamRequestSupervisor<StreamRequestDispatcher>>(end_point, this);
    }
    supervisor->ExecuteRequest(std::move(request), std::move(completion));
    return;
  }
  MutexLocker lock(&short_mutex_);
  // Keyed by lane as well as end point, so requests to one end point in different lanes get
  // separate supervisors.
  std::shared_ptr<ShortRequestSupervisor>& supervisor = short_supervisors_[{end_point, lane}];
  if (supervisor == nullptr) {
    supervisor = ShortRequestSupervisor::Create(end_point, this);
    // Arming on creation suffices: a sweep arms the next one itself while supervisors remain.
    ArmSweep();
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
  // 0x980009 is the code that GetJobGuard and CloseDispatchers use for a stopped manager, so an
  // ordinary stop prints nothing.
  if (error.GetCode() != 0 && error.GetCode() != 0x980009) error.Print();
}

// A template because the maps differ in key and supervisor type. The mutex stays held through each
// Shutdown, so no request can be added to a supervisor already told to stop.
template <class Map>
void ClientConnectionManagerImpl::CloseDispatchers(Mutex& mutex, Map& supervisors) {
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
  // The callback holds the socket, which keeps it alive until the attempt ends even if the caller
  // drops the returned pointer.
  socket->BeginConnect(end_point,
                       [socket, callback](const Error& error) { callback(socket, error); });
  return socket;
}

Network::EndPoint ClientConnectionManagerImpl::SourceFor(const Network::EndPoint&) const {
  // An empty end point makes Connect leave the source unset.
  return Network::EndPoint();
}

std::shared_ptr<Network::TcpSocket> ClientConnectionManagerImpl::CreateSocket() {
  return std::make_shared<Network::TcpSocket>(GetJobGuard(socket_guards_));
}

std::shared_ptr<FinalizedJobGuard> ClientConnectionManagerImpl::GetJobGuard(JobTracker& tracker) {
  // The guard is taken before the check, while Stop clears running_ before it waits. Checking
  // first would let a request pass, then take its guard after WaitAll had already returned.
  std::shared_ptr<FinalizedJobGuard> guard = tracker.GetGuard();
  if (GetRunning() == nullptr) {
    VARDENT_THROW(0x980009, kFile, 44, "GetJobGuard", "Connection manager stopped.");
  }
  return guard;
}

void ClientConnectionManagerImpl::RegisterInstance() {
  ClientConnectionManagerImpl* expected = nullptr;
  // Publishes this manager only if none is published; a later one leaves the first in place.
  running_.compare_exchange_strong(expected, this, std::memory_order_acq_rel);
}

// The order matters: clearing running_ refuses new requests, then the accepted ones finish, and
// only then are their supervisors shut down. Socket guards come last because supervisors may hold
// connections until their shutdown.
void ClientConnectionManagerImpl::Stop() {
  ClientConnectionManagerImpl* self = this;
  running_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  request_guards_.WaitAll();
  DetachSweep();
  CloseDispatchers(short_mutex_, short_supervisors_);
  CloseDispatchers(stream_mutex_, stream_supervisors_);
  CloseDispatchers(long_mutex_, long_supervisors_);
  socket_guards_.WaitAll();
}

uint64_t ClientConnectionManagerImpl::CountEndpoints() {
  MutexLocker lock(&short_mutex_);
  // Counts entries, so an end point used in two lanes counts twice.
  return short_supervisors_.size();
}

// Call with short_mutex_ held. A non-null sweep_ means one is already pending, so at most one is
// armed at a time.
void ClientConnectionManagerImpl::ArmSweep() {
  if (sweep_ != nullptr) return;
  ThreadPool* const pool = ThreadPool::Instance();
  if (pool == nullptr) return;
  sweep_ = std::make_shared<Sweep>(this);
  // A keep time of 30 s gives a pause of 30 s, and 0 gives 100 ms instead of a busy loop. The task
  // holds the Sweep and not the manager, so it may fire after the manager is gone.
  pool->PostAfter(std::max<Clock::duration>(GetKeepConnectionTime(), kMinSweepPeriod),
                  [sweep = sweep_] {
                    // Held for the whole sweep, which is what makes DetachSweep wait for one in
                    // progress.
                    MutexLocker lock(&sweep->mutex);
                    if (sweep->manager != nullptr) sweep->manager->SweepShortSupervisors(sweep);
                  });
}

void ClientConnectionManagerImpl::SweepShortSupervisors(const std::shared_ptr<Sweep>& sweep) {
  const Clock::time_point unused_before = Clock::now() - GetKeepConnectionTime();
  MutexLocker lock(&short_mutex_);
  // Detached meanwhile: Stop waits for this sweep, which must arm no other.
  if (sweep_ != sweep) return;
  // Cleared so that ArmSweep below can arm a successor; it returns at once while sweep_ is set.
  sweep_ = nullptr;
  // A supervisor is only given a request under short_mutex_, so one found
  // unused here stays so until it is erased.
  std::erase_if(short_supervisors_, [unused_before](const auto& entry) {
    return entry.second->UnusedSince(unused_before);
  });
  // With no supervisors left the sweeping ends, until a new one is created.
  if (!short_supervisors_.empty()) ArmSweep();
}

void ClientConnectionManagerImpl::DetachSweep() {
  std::shared_ptr<Sweep> sweep;
  {
    MutexLocker lock(&short_mutex_);
    // Taking sweep_ away makes a sweep that is waiting for short_mutex_ give up. The lock is
    // released before the sweep's own mutex is taken: a sweep locks the two in the opposite order,
    // so holding both here could deadlock.
    sweep = std::move(sweep_);
  }
  // Nothing is pending, as when the destructor runs after Stop.
  if (sweep == nullptr) return;
  MutexLocker lock(&sweep->mutex);
  // A task that fires later finds null and does nothing.
  sweep->manager = nullptr;
}

}  // namespace Vardent
