// The listener.
#include "network/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include "common/thread_pool.h"
#include "network/multiplexer.h"
#include "network/socket_bind.h"
#include "network/socket_error.h"
#include "network/tcp_socket.h"
#include "statistics/flow.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/listener";

// Made on first use and never destroyed: sockets may outlive static
// destruction.
const std::shared_ptr<StatisticLib::Flow>& InboundFlow() {
  static const auto* const flow =
      new std::shared_ptr<StatisticLib::Flow>(StatisticLib::MakeFlow("TCP_Inbound"));
  return *flow;
}

}  // namespace

ListenerImpl::ListenerImpl(int family) : descriptor_(socket(family, SOCK_STREAM, 0)) {
  if (descriptor_ < 0) {
    const int error_number = errno;
    VARDENT_THROW(0x9800DD, kFile, 33, "ListenerImpl", "Socket create failed: {%1%}",
                  MakePosixError(error_number));
  }
}

ListenerImpl::~ListenerImpl() {
  if (close(descriptor_) == 0) return;
  try {
    VARDENT_THROW_API_FAIL(0x9800E5, kFile, 41, "~ListenerImpl");
  } catch (const Error& error) {
    error.Print();
  }
}

void ListenerImpl::Listen(const EndPoint& end_point) {
  // A restarted server binds again while connections of the last run wait in TIME_WAIT.
  ReuseAndBind(descriptor_, end_point, AddressReuse::kAllowed,
               Trace::Text(VARDENT_STATIC_TEXT(kFile)), 48,
               Trace::Text(VARDENT_STATIC_TEXT("Listen")));
  if (listen(descriptor_, kBacklog) != 0) VARDENT_THROW_API_FAIL(0x9800DB, kFile, 58, "Listen");
}

void Listener::Listen(const EndPoint& end_point) {
  MutexLocker lock(&mutex_);
  auto next = std::make_shared<ListenerImpl>(end_point.GetData()->sa_family);
  impl_ = next;
  next->Listen(end_point);
}

void Listener::StartAcception(const ConnectCallback& callback,
                              std::shared_ptr<FinalizedJobGuard>&& guard) {
  MutexLocker lock(&mutex_);
  if (!impl_) {
    const Error stopped = VARDENT_ERROR(0x9801FE, kFile, 72, "StartAcception",
                                        "Impossible to accept, object is destroyed.");
    // The guard rides with the posted call, so that its owner's Stop waits
    // for the call instead of letting it run on a destroyed owner.
    ThreadPool::Instance()->Post(
        [callback, stopped, guard = std::move(guard)] { callback(nullptr, stopped); });
    return;
  }
  auto socket =
      std::make_shared<StatisticLib::CountedT<TcpSocket>>(InboundFlow(), 1, std::move(guard));
  const std::shared_ptr<AsyncStream> stream = socket;
  socket->BeginAccept(
      impl_->GetHandle(), [callback, stream](const Error& error) { callback(stream, error); },
      impl_);
}

void Listener::Stop() {
  MutexLocker lock(&mutex_);
  if (!impl_) return;
  const Error stop = VARDENT_ERROR(0x980009, kFile, 88, "Stop", "Stop listen.");
  Multiplexer::Instance()->Cancel(impl_->GetHandle(), stop);
  impl_.reset();
}

int Listener::GetHandle() {
  MutexLocker lock(&mutex_);
  return impl_ ? impl_->GetHandle() : -1;
}

}  // namespace Vardent::Network
