// The server half of the connection manager.
#include "connection_manager/connection_manager.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "common/execute_safely.h"
#include "common/process_limits.h"
#include "common/thread_pool.h"
#include "connection_manager/answer_backlog.h"
#include "connection_manager/buffered_stream.h"
#include "connection_manager/request_pass.h"
#include "logging_lib/log_context.h"
#include "statistics/flow.h"

namespace Vardent {

namespace {

constexpr char kFile[] = "connection_manager/connection_manager";
constexpr unsigned kStopped = 0x980009;
constexpr unsigned kAcceptExhausted = 0x9800D9;
constexpr unsigned kSocketCreateFailed = 0x9800DD;
constexpr unsigned kTimeout = 0x980192;
constexpr unsigned kPeerDisconnected = 0x980190;
constexpr unsigned kTlsZeroReturn = 0x9800CF;
constexpr unsigned kTlsUnexpectedEnd = 0x9800C9;
// Expired connections leave the set in batches, after this many are tracked.
constexpr uint64_t kSweepPeriod = 256;

// Made on first use and never destroyed: sockets may outlive static
// destruction.
const std::shared_ptr<StatisticLib::Flow>& OutboundFlow() {
  static const auto* const flow =
      new std::shared_ptr<StatisticLib::Flow>(StatisticLib::MakeFlow("TCP_Outbound"));
  return *flow;
}

// The any-address of its family (0.0.0.0, ::).
bool IsWildcard(const Network::EndPoint& end_point) {
  const sockaddr* address = end_point.GetData();
  if (address->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (address->sa_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  return true;
}

// Counted in "TCP_Outbound" and in its manager's outgoing sockets while it
// lives; the manager outlives it (Stop waits for every socket guard).
class OutgoingSocket : public StatisticLib::CountedT<Network::TcpSocket> {
 public:
  OutgoingSocket(std::atomic<uint64_t>& count, std::shared_ptr<FinalizedJobGuard>&& guard)
      : CountedT(OutboundFlow(), 1, std::move(guard)), count_(count) {
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  ~OutgoingSocket() override { count_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t>& count_;
};

}  // namespace

ConnectionManagerImpl::ConnectionManagerImpl()
    : incoming_connections_(StatisticLib::MakeFlow("IncomingConnections")),
      request_memory_(std::make_shared<RequestMemory>(RequestMemory::DefaultLimit())) {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("ConnectionManager"))));
}

ConnectionManagerImpl::~ConnectionManagerImpl() = default;

std::shared_ptr<Network::TcpSocket> ConnectionManagerImpl::CreateSocket() {
  std::shared_ptr<FinalizedJobGuard> guard = GetJobGuard(socket_guards_);
  const uint64_t limit = descriptor_limit_.load(std::memory_order_relaxed);
  // The share: the largest reserve less the files' part. Connects made at
  // once may pass together, a few beyond it; the ceiling below still keeps
  // them off the files' part.
  if (limit / 2 > kFileDescriptorReserve &&
      outgoing_sockets_.load(std::memory_order_relaxed) >= limit / 2 - kFileDescriptorReserve) {
    VARDENT_THROW(kSocketCreateFailed, kFile, 64, "CreateSocket",
                  "Socket create failed with error: {%1%}",
                  VARDENT_POSIX_ERROR(EMFILE, kFile, 64, "CreateSocket"));
  }
  auto socket = std::make_shared<OutgoingSocket>(outgoing_sockets_, std::move(guard));
  if (limit > kFileDescriptorReserve) {
    socket->SetDescriptorCeiling(static_cast<int>(std::min<uint64_t>(
        limit - kFileDescriptorReserve, static_cast<uint64_t>(std::numeric_limits<int>::max()))));
  }
  return socket;
}

void ConnectionManagerImpl::SetSourceBoundPeers(std::set<Network::EndPoint> peers) {
  MutexLocker lock(&peers_mutex_);
  source_bound_peers_ = std::move(peers);
}

Network::EndPoint ConnectionManagerImpl::SourceFor(const Network::EndPoint& end_point) const {
  if (listen_interfaces_.empty() || IsWildcard(listen_interfaces_.front())) return {};
  MutexLocker lock(&peers_mutex_);
  if (source_bound_peers_.count(end_point) == 0) return {};
  return listen_interfaces_.front();
}

void ConnectionManagerImpl::DefaultCompletion(const Error& error) const {
  if (error.GetCode() == 0) {
    VARDENT_LOG(*this, LoggingLib::Debug, "Request completed successfully.");
  } else if (error.GetCode() == kStopped) {
    VARDENT_LOG(*this, LoggingLib::Warning, "Request cancelled.");
  } else {
    VARDENT_LOG(*this, LoggingLib::Debug, "Request completed with error {%1%}.", error);
  }
}

void ConnectionManagerImpl::ExecuteServerRequest(
    const std::shared_ptr<Network::AsyncStream>& stream,
    const std::weak_ptr<Dispatcher>& dispatcher, std::shared_ptr<BasicRequest>&& request,
    RequestCompletion&& completion) {
  if (!completion) completion = [this](const Error& error) { DefaultCompletion(error); };
  std::shared_ptr<Dispatcher> live = dispatcher.lock();
  // A live response dispatcher made here holds the guard for its requests,
  // each of which holds the dispatcher until its completion has run: the
  // request takes a copy, without the tracker's lock or a completion around
  // it. Every request of a connection shares one guard, so this also spares
  // the threads of many connections from taking turns on the tracker.
  if (auto* responses = dynamic_cast<ResponseDispatcher*>(live.get());
      responses != nullptr && responses->GetJobGuard() != nullptr && GetRunning() != nullptr) {
    request->SetJobGuard(std::shared_ptr<FinalizedJobGuard>(responses->GetJobGuard()));
    live->ExecuteRequest(std::move(request), std::move(completion));
    return;
  }
  std::shared_ptr<FinalizedJobGuard> guard;
  // Without CallSafely: its function would be an allocation per request.
  Error guard_error;
  try {
    guard = GetJobGuard(request_guards_);
    request->SetJobGuard(std::shared_ptr<FinalizedJobGuard>(guard));
  } catch (const Error& error) {
    guard_error = error;
  }
  if (guard_error.GetCode() != 0) {
    PostCompletion(completion, guard_error);
    return;
  }
  if (live == nullptr) {
    const bool stream_requests = request->IsStream();
    std::shared_ptr<ResponseDispatcher> made = MakeResponseDispatcher(
        stream_requests, stream, this,
        stream_requests ? std::numeric_limits<uint64_t>::max() : GetMaxParallelRequests(),
        request_memory_, max_unsent_answer_bytes_.load(std::memory_order_relaxed));
    made->SetJobGuard(guard);
    live = std::move(made);
  }
  // The completion is posted and may run after the request is gone; it
  // holds the guard too, so that Stop does not return before it has run.
  completion = [guard = std::move(guard), completion = std::move(completion)](const Error& error) {
    completion(error);
  };
  live->ExecuteRequest(std::move(request), std::move(completion));
}

uint64_t ConnectionManagerImpl::GetUnansweredRequestLimit() const {
  const uint64_t slots = GetMaxParallelRequests();
  const uint64_t bytes = max_unsent_answer_bytes_.load(std::memory_order_relaxed);
  if (bytes == 0) return slots;
  // The backlog reads while the answers expected fit in its bound.
  return std::min(slots, bytes / AnswerBacklog::kFirstAnswerBytes + 1);
}

void ConnectionManagerImpl::AddAcceptor(uint64_t id, AcceptorFunction acceptor) {
  MutexLocker lock(&acceptors_mutex_);
  acceptors_.emplace(id, std::move(acceptor));
}

void ConnectionManagerImpl::Start() {
  Listen();
  StartAccepting();
}

void ConnectionManagerImpl::Listen() {
  descriptor_limit_.store(OpenFilesLimit(), std::memory_order_relaxed);
  RegisterInstance();
  for (const Network::EndPoint& end_point : listen_interfaces_) {
    auto listener = std::make_shared<Network::Listener>();
    listener->Listen(end_point);
    auto holder = std::make_shared<ListenerHolder>(std::move(listener));
    listeners_.push_back(holder);
    VARDENT_LOG(*this, LoggingLib::Raredump, "Listen on %1%.", end_point.ToString());
  }
}

void ConnectionManagerImpl::StartAccepting() {
  for (const std::shared_ptr<ListenerHolder>& holder : listeners_) AcceptNext(holder);
}

void ConnectionManagerImpl::Stop() {
  VARDENT_LOG(*this, LoggingLib::Raredump, "Connection manager stopping.");
  for (const std::shared_ptr<ListenerHolder>& holder : listeners_) {
    std::shared_ptr<Network::Listener> listener = holder->Get();
    holder->Set(nullptr);
    if (listener != nullptr) listener->Stop();
  }
  {
    MutexLocker lock(&connections_mutex_);
    stopped_.store(true, std::memory_order_release);
    const Error finished =
        VARDENT_ERROR(kStopped, kFile, 73, "Stop", "Connection manager finished job.");
    for (const std::weak_ptr<Network::AsyncStream>& entry : connections_) {
      if (std::shared_ptr<Network::AsyncStream> stream = entry.lock()) stream->Shutdown(finished);
    }
    connections_.clear();
    incoming_connections_->Set(0);
  }
  ClientConnectionManagerImpl::Stop();
  VARDENT_LOG(*this, LoggingLib::Raredump, "Connection manager stopped.");
}

void ConnectionManagerImpl::AcceptNext(const std::shared_ptr<ListenerHolder>& holder) {
  std::shared_ptr<Network::Listener> listener = holder->Get();
  if (listener == nullptr) return;
  listener->StartAcception(
      [this, holder](const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
        OnAccepted(holder, stream, error);
      },
      socket_guards_.GetGuard());
}

void ConnectionManagerImpl::OnAccepted(const std::shared_ptr<ListenerHolder>& holder,
                                       const std::shared_ptr<Network::AsyncStream>& stream,
                                       const Error& error) {
  if (error.GetCode() == kAcceptExhausted) {
    // Holding the sockets' guard keeps Stop waiting for the retry, which
    // runs on this manager.
    ThreadPool::Instance()->PostAfter(
        kAcceptRetryDelay,
        [this, holder, guard = socket_guards_.GetGuard()] { AcceptNext(holder); });
  } else {
    AcceptNext(holder);
  }
  // Dropped, so closed at once: the descriptor goes back to the reserve.
  if (error.GetCode() == 0 && TakesReservedDescriptor(stream)) return;
  OnIncomingConnection(stream, error);
}

bool ConnectionManagerImpl::TakesReservedDescriptor(
    const std::shared_ptr<Network::AsyncStream>& stream) {
  const uint64_t limit = descriptor_limit_.load(std::memory_order_relaxed);
  if (limit == 0) return false;
  const int descriptor = stream->GetHandle();
  // Descriptors are numbered from the lowest free one, so a number inside
  // the reserve means that the descriptors below it are all taken.
  const uint64_t reserve = DescriptorReserve(limit);
  // The outgoing connections open hold their part of the reserve already.
  const uint64_t outgoing =
      std::min(outgoing_sockets_.load(std::memory_order_relaxed),
               reserve > kFileDescriptorReserve ? reserve - kFileDescriptorReserve : 0);
  const bool reserved =
      descriptor >= 0 && static_cast<uint64_t>(descriptor) + reserve - outgoing >= limit;
  uint64_t refused = 0;
  {
    const Clock::time_point now = Clock::now();
    MutexLocker lock(&refusals_mutex_);
    if (reserved) {
      refused = ++refused_connections_;
      last_refusal_ = now;
    } else if (refused_connections_ > 0 && now - last_refusal_ >= kRefusalEpisodeQuiet) {
      refused = std::exchange(refused_connections_, 0);
    }
  }
  if (reserved && refused == 1) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Refusing connections: %1% descriptors are kept for files and outgoing "
                "connections.",
                reserve);
  } else if (!reserved && refused > 0) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Accepting connections again; %1% were refused for lack of descriptors.", refused);
  }
  return reserved;
}

uint64_t ConnectionManagerImpl::DescriptorReserve(uint64_t limit) {
  // The connections open count as well as the end points: stream and long
  // requests have connections of their own, and a connect in progress
  // holds a descriptor too.
  const uint64_t outgoing =
      std::max(CountEndpoints(), outgoing_sockets_.load(std::memory_order_relaxed));
  // Half the limit at most, so that a low limit still leaves room for
  // connections.
  return std::min(std::max(kMinDescriptorReserve, kFileDescriptorReserve + outgoing), limit / 2);
}

void ConnectionManagerImpl::OnIncomingConnection(
    const std::shared_ptr<Network::AsyncStream>& stream, const Error& error) {
  if (error.GetCode() == kStopped) return;
  if (error.GetCode() != 0) {
    if (!IsEnabled(LoggingLib::Minor)) return;
    if (stream == nullptr) {
      VARDENT_LOG(*this, LoggingLib::Minor, "Error on incoming connection: {%1%}. Peer: %2%.",
                  error, std::string("(no stream)"));
      return;
    }
    try {
      const std::string peer = stream->GetPeer().ToString();
      VARDENT_LOG(*this, LoggingLib::Minor, "Error on incoming connection: {%1%}. Peer: %2%.",
                  error, peer);
    } catch (const Error& lookup) {
      VARDENT_LOG(*this, LoggingLib::Minor,
                  "Error on incoming connection: {%1%}. Error in GetPeer: {%2%}.", error, lookup);
    }
    return;
  }
  if (IsEnabled(LoggingLib::Info)) {
    try {
      VARDENT_LOG(*this, LoggingLib::Info, "Incoming connection from %1%.",
                  stream->GetPeer().ToString());
    } catch (const Error& lookup) {
      // The peer may already be gone; its read fails next.
    }
  }
  StartReading(stream, std::weak_ptr<Dispatcher>());
}

bool ConnectionManagerImpl::TrackConnection(const std::shared_ptr<Network::AsyncStream>& stream) {
  bool stopped;
  {
    MutexLocker lock(&connections_mutex_);
    stopped = stopped_.load(std::memory_order_relaxed);
    if (!stopped) {
      if (++reads_since_sweep_ >= kSweepPeriod) {
        reads_since_sweep_ = 0;
        std::erase_if(connections_, [](const auto& entry) { return entry.expired(); });
      }
      connections_.insert(stream);
      incoming_connections_->Set(static_cast<int64_t>(connections_.size()));
    }
  }
  // A connection that came after Stop's sweep would keep Stop waiting for
  // its deadline.
  if (stopped) {
    stream->Shutdown(
        VARDENT_ERROR(kStopped, kFile, 154, "TrackConnection", "Connection manager finished job."));
  }
  return !stopped;
}

// One request-id read of a connection.
struct ConnectionManagerImpl::IdRead {
  std::shared_ptr<BufferedStream> stream;
  std::weak_ptr<Dispatcher> dispatcher;
  Clock::time_point deadline;
  unsigned char bytes[sizeof(uint64_t)] = {};  // little-endian id
  uint64_t filled = 0;
};

void ConnectionManagerImpl::StartReading(const std::shared_ptr<Network::AsyncStream>& stream,
                                         const std::weak_ptr<Dispatcher>& dispatcher) {
  // A pipelined request's id is usually in the read-ahead buffer already:
  // taken here, with no read state kept for it.
  if (auto* ahead = dynamic_cast<BufferedStream*>(stream.get());
      ahead != nullptr && ahead->IsTracked() && !stopped_.load(std::memory_order_acquire) &&
      ahead->GetBuffered() >= sizeof(uint64_t)) {
    uint64_t id;  // little-endian on the wire
    ahead->TryTake(MutableBuffer(&id, sizeof(id)));
    OnIncomingRequest(id, stream, dispatcher, Success());
    return;
  }
  // The id and the fields share one read-ahead buffer per connection.
  std::shared_ptr<BufferedStream> buffered = std::dynamic_pointer_cast<BufferedStream>(stream);
  if (buffered == nullptr) buffered = std::make_shared<BufferedStream>(stream);
  // A tracked connection stays in the set until Stop, which shuts it down.
  if (!buffered->IsTracked() || stopped_.load(std::memory_order_acquire)) {
    if (!TrackConnection(buffered)) return;
    buffered->SetTracked();
  }
  auto read = std::make_shared<IdRead>();
  read->stream = std::move(buffered);
  read->dispatcher = dispatcher;
  read->deadline = Clock::now() + keep_connection_time_;
  ReadId(read);
}

void ConnectionManagerImpl::ReadId(const std::shared_ptr<IdRead>& read) {
  BufferedStream& stream = *read->stream;
  for (;;) {
    const uint64_t take = std::min(stream.GetBuffered(), sizeof(read->bytes) - read->filled);
    if (take > 0) {
      stream.TryTake(MutableBuffer(read->bytes + read->filled, take));
      read->filled += take;
    }
    if (read->filled == sizeof(read->bytes)) {
      uint64_t id;
      std::memcpy(&id, read->bytes, sizeof(id));
      OnIncomingRequest(id, read->stream, read->dispatcher, Success());
      return;
    }
    // The answer of the request whose handler is about to run goes out
    // before the socket is read again.
    if (SocketReadWaits()) {
      DeferSocketRead([this, read] { ReadId(read); });
      return;
    }
    Network::Completion completion = [this, read](const Error& error) { OnIdBytes(read, error); };
    // Bytes that have arrived go on here, with no pool task in between.
    if (!BeforeSocketRead()) {
      stream.ReceiveAhead(std::move(completion), read->deadline);
      ShutIfStopped(stream);
      return;
    }
    if (!stream.ReceiveAheadHere(std::move(completion), read->deadline)) {
      ShutIfStopped(stream);
      return;
    }
  }
}

void ConnectionManagerImpl::ShutIfStopped(Network::AsyncStream& stream) {
  if (!stopped_.load(std::memory_order_acquire)) return;
  stream.Shutdown(
      VARDENT_ERROR(kStopped, kFile, 155, "ReadId", "Connection manager finished job."));
}

void ConnectionManagerImpl::OnIdBytes(const std::shared_ptr<IdRead>& read, const Error& error) {
  if (error.GetCode() == 0) {
    ReadId(read);
    return;
  }
  if (error.GetCode() == kTimeout && !read->dispatcher.expired()) {
    // Requests of the connection are still in progress: keep waiting, and
    // keep the id bytes already here.
    read->deadline = Clock::now() + keep_connection_time_;
    ReadId(read);
    return;
  }
  OnIncomingRequest(0, read->stream, read->dispatcher, error);
}

void ConnectionManagerImpl::OnIncomingRequest(uint64_t id,
                                              const std::shared_ptr<Network::AsyncStream>& stream,
                                              const std::weak_ptr<Dispatcher>& dispatcher,
                                              const Error& error) {
  const uint32_t code = error.GetCode();
  if (code == kStopped || code == kPeerDisconnected || code == kTlsZeroReturn ||
      code == kTlsUnexpectedEnd || code == kTimeout) {
    VARDENT_LOG(*this, LoggingLib::Debug, "Client connection closed.");
    return;
  }
  if (code != 0) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Read request id failed with error: %1%.", error);
    return;
  }
  try {
    // The peer lookup is a system call: made only for a log line or an error.
    if (IsEnabled(LoggingLib::Debug)) {
      VARDENT_LOG(*this, LoggingLib::Debug, "Incoming request 0x%x1% from %2%.", id,
                  stream->GetPeer().ToString());
    }
    // Entries are never removed, so the pointer outlives the lock.
    const AcceptorFunction* acceptor = nullptr;
    {
      MutexLocker lock(&acceptors_mutex_);
      if (auto found = acceptors_.find(id); found != acceptors_.end()) acceptor = &found->second;
    }
    if (acceptor == nullptr) {
      const Error unknown =
          VARDENT_ERROR(0x980004, kFile, 204, "OnIncomingRequest",
                        "Unknown request 0x%x1% from %2%.", id, stream->GetPeer().ToString());
      VARDENT_LOG(*this, LoggingLib::Warning, "Acceptor for request not found: %1%.", unknown);
      throw unknown;
    }
    (*acceptor)(stream, dispatcher);
  } catch (const Error& failure) {
    if (id != 0) {
      VARDENT_LOG(*this, LoggingLib::Minor, "Request 0x%x1% execute error %2%.", id, failure);
    }
  }
}

}  // namespace Vardent
