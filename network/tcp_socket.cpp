// The TCP stream.
#include "network/tcp_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "common/thread_pool.h"
#include "network/multiplexer.h"
#include "network/socket_error.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/tcp_socket";

static_assert(std::is_same_v<socklen_t, uint32_t>, "end points keep a socklen_t length");

// Calls that may simply be tried again at the next readiness.
bool WouldBlock(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR;
}

// The unconsumed pieces from the first that holds bytes, at most kMaxPieces
// of them; false when none holds any. Leading empty pieces are skipped so
// that a call never goes out with no room while bytes remain further on;
// the cut after the call passes over them.
bool NextPieces(Buffers& buffers, iovec** pieces, uint64_t* count) {
  // With piece lengths 0, 0, 5, 3 the loop stops at index 2 and hands out two pieces, or fewer if
  // kMaxPieces is lower.
  const uint64_t total = buffers.Count();
  uint64_t first = 0;
  while (first < total && buffers[first].iov_len == 0) ++first;
  if (first == total) return false;
  *pieces = &buffers[first];
  *count = std::min(total - first, TcpSocket::kMaxPieces);
  return true;
}

bool HasBytes(Buffers& buffers) {
  iovec* pieces;
  uint64_t count;
  return NextPieces(buffers, &pieces, &count);
}

// The pending error of the socket, read as the connect and the watches do.
// Returns false with errno set when getsockopt fails.
bool PendingError(int descriptor, int* pending) {
  *pending = EINVAL;
  // Reading SO_ERROR also clears it, so the error found here is gone for a later read.
  socklen_t length = sizeof(*pending);
  return getsockopt(descriptor, SOL_SOCKET, SO_ERROR, pending, &length) == 0;
}

// Reports a failed start through the pool, so the completion does not run inside the call that
// began the operation.
void PostError(Completion&& completion, const Error& error) {
  ThreadPool::Instance()->Post(CompletionTask(std::move(completion), error));
}

}  // namespace

TcpSocket::TcpSocket(std::shared_ptr<FinalizedJobGuard>&& guard) : Job(std::move(guard)) {}

// Each operation made by MakeOperation holds a shared reference to its socket, so this cannot run
// while one of them is still held. A failed close is printed, as a destructor must not throw.
TcpSocket::~TcpSocket() {
  const int descriptor = descriptor_.exchange(-1);
  if (descriptor >= 0 && close(descriptor) != 0) {
    const int error_number = errno;
    VARDENT_ERROR(0x9800E5, kFile, 71, "~TcpSocket", "Close socket failed with error: {%1%}",
                  MakePosixError(error_number))
        .Print();
  }
}

// Binds the step to a shared reference to this socket and to its arguments. Steps take those
// arguments by reference, so whatever they change, such as a remaining minimum or a first-attempt
// mark, is still there at the next attempt. The socket must already be owned by a shared_ptr, or
// shared_from_this() throws.
template <bool kWrite, WantedFlag kFlag, class Step, class... Args>
OperationPtr TcpSocket::MakeOperation(Completion&& completion, Clock::time_point deadline,
                                      Step step, Args&&... args) {
  auto bound = Bind(step, shared_from_this(), std::forward<Args>(args)...);
  return std::make_shared<ParameterizedOperation<kWrite, kFlag, decltype(bound)>>(
      std::move(completion), deadline, std::move(bound));
}

template <bool kWrite, WantedFlag kFlag, class Step, class... Args>
void TcpSocket::Start(int descriptor, Completion&& completion, Clock::time_point deadline,
                      Step step, Args&&... args) {
  OperationPtr operation = MakeOperation<kWrite, kFlag>(std::move(completion), deadline, step,
                                                        std::forward<Args>(args)...);
  Multiplexer& multiplexer = *Multiplexer::Instance();
  // An ordinary transfer has to go through the unit's queue while a watch is counted in its
  // direction, since the queue is what displaces the watch. Index 1 counts write watches, index 0
  // read watches. A watch itself takes the general path.
  if (kFlag != kWantError && watches_[kWrite].load(std::memory_order_acquire) > 0) {
    multiplexer.UnitFor(descriptor).Add(descriptor, std::move(operation));
  } else {
    multiplexer.Add(descriptor, std::move(operation));
  }
}

// Starts an operation that waits for trouble on one direction and keeps that direction's count,
// which Start, SendHere and ReceiveAtLeastHere consult to pick their route.
void TcpSocket::StartWatch(bool write, Completion&& completion, const Clock::time_point& deadline) {
  std::atomic<int>& watches = watches_[write];
  // The lambda refers to a counter inside the socket, so it holds the socket too.
  Completion counted = [self = shared_from_this(), &watches,
                        completion = std::move(completion)](const Error& error) {
    // Counted out before the owner's completion runs, so a transfer begun from that completion no
    // longer sees this watch.
    watches.fetch_sub(1, std::memory_order_acq_rel);
    completion(error);
  };
  // Raised before the operation is added: its completion may run on another thread at once, and
  // would otherwise lower the count first.
  watches.fetch_add(1, std::memory_order_acq_rel);
  OperationPtr operation =
      write ? MakeOperation<true, kWantError>(std::move(counted), MakeDeadline(deadline),
                                              &TcpSocket::OnException)
            : MakeOperation<false, kWantError>(std::move(counted), MakeDeadline(deadline),
                                               &TcpSocket::OnException);
  // Displaced, it only counts itself out: the I/O thread does that, no pool
  // task. Its owners' completions return at once on success.
  operation->AllowCompletionOnIoThread();
  Multiplexer::Instance()->Add(GetHandle(), std::move(operation));
}

// Creates and prepares the descriptor on the calling thread, then leaves the connect itself to
// TryConnect's first attempt. Errors met during the preparation go to the completion by PostError
// instead of being thrown at the caller.
void TcpSocket::BeginConnect(const EndPoint& end_point, Completion&& completion) {
  if (GetHandle() >= 0) {
    PostError(std::move(completion),
              VARDENT_ERROR(0x9800DC, kFile, 89, "BeginConnect", "Connect on existent socket."));
    return;
  }
  int descriptor = socket(end_point.GetData()->sa_family, SOCK_STREAM, 0);
  // Saved at once because later calls may overwrite errno; it matters only when socket() failed.
  int error_number = errno;
  // A descriptor numbered at or above the ceiling is given back and reported as EMFILE, as if the
  // process had run out. With a ceiling of 100, descriptor 99 is kept and 100 is refused; a
  // negative ceiling turns the check off.
  if (descriptor >= 0 && descriptor_ceiling_ >= 0 && descriptor >= descriptor_ceiling_) {
    close(descriptor);
    descriptor = -1;
    error_number = EMFILE;
  }
  if (descriptor < 0) {
    PostError(std::move(completion), VARDENT_ERROR(0x9800DD, kFile, 96, "BeginConnect",
                                                   "Socket create failed with error: {%1%}",
                                                   MakePosixError(error_number)));
    return;
  }
  // Stored before the setup steps, so that if one of them throws, the destructor still closes the
  // descriptor.
  descriptor_.store(descriptor, std::memory_order_release);
  try {
    InitSocket(descriptor);
    if (outgoing_no_delay_.load(std::memory_order_relaxed)) SetNoDelay(descriptor, 1);
    // A source of the other address family could not be bound to this socket, so it is passed over
    // and the system picks the local address.
    if (!source_.Empty() && source_.GetData()->sa_family == end_point.GetData()->sa_family) {
      // A copy, so that clearing the port leaves source_ as it was set.
      EndPoint source = source_;
      // Any port (the port field leads both address families' data), and
      // chosen at connect, so that sources are not bound apart per port.
      std::memset(source.GetData()->sa_data, 0, 2);
      const int on = 1;
      // The result is not checked: without the option, bind with port zero picks a port at once,
      // and the connect can still go on.
      setsockopt(descriptor, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
      if (bind(descriptor, source.GetData(), source.GetLength()) != 0) {
        VARDENT_THROW(0x9800DE, kFile, 131, "BeginConnect", "bind failed with error: {%1%}",
                      MakePosixError(errno));
      }
    }
    // A non-blocking connect signals its end, good or bad, by making the socket writable, hence
    // the wanted flag. The bound `true` is the first-attempt mark.
    Start<true, kWantWrite>(descriptor, std::move(completion),
                            MakeDeadline(Clock::time_point::min()), &TcpSocket::TryConnect,
                            end_point, true);
  } catch (const Error& error) {
    PostError(std::move(completion), error);
  }
}

// The first attempt issues the connect and later ones only collect its result. In the usual course
// connect gives EINPROGRESS and the step returns false; once the socket is writable, a pending
// error of 0 means connected, while ECONNREFUSED, for example, is thrown.
bool TcpSocket::TryConnect(EndPoint& end_point, bool& first_attempt) {
  const int descriptor = GetHandle();
  if (first_attempt) {
    first_attempt = false;
    if (connect(descriptor, end_point.GetData(), end_point.GetLength()) == 0) return true;
    const int error_number = errno;
    if (error_number == EINPROGRESS) return false;
    VARDENT_THROW(0x9800DE, kFile, 120, "TryConnect", "connect failed with error: {%1%}",
                  MakePosixError(error_number));
  }
  int pending;
  if (!PendingError(descriptor, &pending))
    VARDENT_THROW_API_FAIL(0x9800DE, kFile, 124, "TryConnect");
  if (pending == 0) return true;
  if (pending == EINPROGRESS) return false;
  VARDENT_THROW(0x9800DE, kFile, 127, "TryConnect", "connect failed with error: %1%",
                VARDENT_POSIX_ERROR(pending, kFile, 128, "TryConnect"));
}

// Called on a socket that has no descriptor yet, which receives the accepted connection. The
// operation waits on the listening descriptor, with the latest possible deadline. The keeper is
// only held among the bound arguments, so what it owns lives as long as the operation does.
void TcpSocket::BeginAccept(int listening, Completion&& completion,
                            std::shared_ptr<const void> keeper) {
  Start<false, kWantRead>(listening, std::move(completion), Clock::time_point::max(),
                          &TcpSocket::TryAccept, listening, std::move(keeper));
}

bool TcpSocket::TryAccept(int& listening, std::shared_ptr<const void>& /*keeper*/) {
  // Checked before accept, so that no connection is taken from the backlog with nowhere to put it.
  if (GetHandle() >= 0) {
    VARDENT_THROW(0x9800DF, kFile, 139, "TryAccept", "accept to existent socket");
  }
  // The length works both ways: it tells accept how much room there is and comes back as the size
  // of the peer's address.
  EndPoint peer;
  *peer.GetLengthPointer() = EndPoint::kCapacity;
  const int descriptor = accept(listening, peer.GetData(), peer.GetLengthPointer());
  if (descriptor < 0) {
    const int error_number = errno;
    if (WouldBlock(error_number)) return false;
    // Shortages of memory or descriptors get their own code, so the completion can tell them from
    // 0x9800DF, the code of other accept failures.
    if (error_number == ENOMEM || error_number == ENFILE || error_number == EMFILE ||
        error_number == ENOBUFS) {
      VARDENT_THROW(0x9800D9, kFile, 147, "TryAccept", "Can't accept right now. Error: {%1%}",
                    VARDENT_POSIX_ERROR(error_number, kFile, 148, "TryAccept"));
    }
    VARDENT_THROW(0x9800DF, kFile, 150, "TryAccept", "accept failed: {%1%}",
                  MakePosixError(error_number));
  }
  // Published with the descriptor, before the accept's completion.
  accepted_peer_ = peer;
  peer_known_ = true;
  // The release store follows the peer fields, so a thread that reads the descriptor with acquire
  // sees them too.
  descriptor_.store(descriptor, std::memory_order_release);
  // A throw from here on fails the accept, and the stored descriptor is left for the destructor to
  // close.
  InitSocket(descriptor);
  if (incoming_no_delay_.load(std::memory_order_relaxed)) SetNoDelay(descriptor, 1);
  return true;
}

// The pieces are cut in place as bytes go out, so the Buffers object must be left alone until the
// completion, after which it no longer holds what was sent.
void TcpSocket::Send(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                     const Clock::time_point& deadline) {
  Start<true, kWantWrite>(GetHandle(), std::move(completion), MakeDeadline(deadline),
                          &TcpSocket::TryWrite, buffers);
}

// Returns what AddHere returns, or false when a watch makes the call go through Send instead.
bool TcpSocket::SendHere(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                         const Clock::time_point& deadline) {
  // A watch in place needs the queue to displace it.
  if (watches_[1].load(std::memory_order_acquire) > 0) {
    Send(buffers, std::move(completion), deadline);
    return false;
  }
  return Multiplexer::Instance()->AddHere(
      GetHandle(), MakeOperation<true, kWantWrite>(std::move(completion), MakeDeadline(deadline),
                                                   &TcpSocket::TryWrite, buffers));
}

void TcpSocket::Receive(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                        const Clock::time_point& deadline) {
  Start<false, kWantRead>(GetHandle(), std::move(completion), MakeDeadline(deadline),
                          &TcpSocket::TryRead, buffers);
}

void TcpSocket::ReceiveAtLeast(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                               Completion&& completion, const Clock::time_point& deadline) {
  Start<false, kWantRead>(GetHandle(), std::move(completion), MakeDeadline(deadline),
                          &TcpSocket::TryReadAtLeast, buffers, minimum);
}

// The same choice as in SendHere, but the operation is built first, because the queued path must
// mark it before adding it.
bool TcpSocket::ReceiveAtLeastHere(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                                   Completion&& completion, const Clock::time_point& deadline) {
  OperationPtr operation = MakeOperation<false, kWantRead>(
      std::move(completion), MakeDeadline(deadline), &TcpSocket::TryReadAtLeast, buffers, minimum);
  // A watch in place needs the queue to displace it; the completion may
  // still run on the I/O thread.
  if (watches_[0].load(std::memory_order_acquire) > 0) {
    operation->AllowCompletionOnIoThread();
    Multiplexer::Instance()->UnitFor(GetHandle()).Add(GetHandle(), std::move(operation));
    return false;
  }
  return Multiplexer::Instance()->AddHere(GetHandle(), std::move(operation));
}

void TcpSocket::WaitExceptionOnRead(Completion&& completion, const Clock::time_point& deadline) {
  StartWatch(false, std::move(completion), deadline);
}

void TcpSocket::WaitExceptionOnWrite(Completion&& completion, const Clock::time_point& deadline) {
  StartWatch(true, std::move(completion), deadline);
}

void TcpSocket::SendFile(const FileRegion& region, Completion&& completion,
                         const Clock::time_point& deadline) {
  // The reader keeps the position in the region, so each attempt resumes where the last one
  // stopped.
  auto reader = std::make_shared<FileMemoryMapReader>(region);
  Start<true, kWantWrite>(GetHandle(), std::move(completion), MakeDeadline(deadline),
                          &TcpSocket::TrySendFile, std::move(reader));
}

void TcpSocket::ReadFile(const FileRegion& region, Completion&& completion,
                         const Clock::time_point& deadline) {
  auto writer = std::make_shared<FileMemoryMapWriter>(region);
  Start<false, kWantRead>(GetHandle(), std::move(completion), MakeDeadline(deadline),
                          &TcpSocket::TryReadFile, std::move(writer));
}

// Returns the number of bytes sent, which may be less than offered, or -1 when the call should be
// tried again; other errors throw. MSG_NOSIGNAL turns a write to a closed connection into EPIPE
// rather than a SIGPIPE. Linux moves less than 2 GiB per call, so the count fits an int.
int TcpSocket::SendPieces(iovec* pieces, uint64_t count) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  const ssize_t sent = sendmsg(GetHandle(), &message, MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  const int error_number = errno;
  if (WouldBlock(error_number)) return -1;
  VARDENT_THROW(0x9800E1, kFile, 203, "Send", "sendmsg failed: {%1%}.",
                MakePosixError(error_number));
}

// Follows SendPieces' convention, with one more case: 0 means that the peer has ended its stream.
// That holds only if the pieces have room, which the callers see to.
int TcpSocket::ReceivePieces(iovec* pieces, uint64_t count) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  const ssize_t received = recvmsg(GetHandle(), &message, 0);
  if (received >= 0) return static_cast<int>(received);
  const int error_number = errno;
  if (WouldBlock(error_number)) return -1;
  VARDENT_THROW(0x9800E0, kFile, 215, "Receive", "recvmsg failed: {%1%}",
                MakePosixError(error_number));
}

// One call per attempt; the operation finishes when the unconsumed pieces
// hold no bytes, so a trailing empty piece never needs a call of its own.
bool TcpSocket::TryWrite(std::shared_ptr<Buffers>& buffers) {
  iovec* pieces;
  uint64_t count;
  // Buffers without bytes finish here, with no system call.
  if (!NextPieces(*buffers, &pieces, &count)) return true;
  const int sent = SendPieces(pieces, count);
  if (sent < 0) return false;
  // With pieces of 3 and 5 bytes and 4 sent, the cut leaves 4 bytes of the second piece; the step
  // returns false and the next attempt goes on from there.
  buffers->Cut(static_cast<uint64_t>(sent));
  return !HasBytes(*buffers);
}

bool TcpSocket::TryRead(std::shared_ptr<Buffers>& buffers) {
  iovec* pieces;
  uint64_t count;
  if (!NextPieces(*buffers, &pieces, &count)) return true;
  const int received = ReceivePieces(pieces, count);
  // NextPieces has ensured some room, so 0 can only be the end of the stream; an empty receive
  // would return 0 as well and look the same.
  if (received == 0) VARDENT_THROW(0x980190, kFile, 236, "TryRead", "Peer disconnected.");
  if (received < 0) return false;
  buffers->Cut(static_cast<uint64_t>(received));
  return !HasBytes(*buffers);
}

// Done once `minimum` bytes have arrived in all, or the pieces are full.
bool TcpSocket::TryReadAtLeast(std::shared_ptr<Buffers>& buffers, uint64_t& minimum) {
  iovec* pieces;
  uint64_t count;
  // A minimum of zero is met without touching the socket, so even a closed connection goes
  // unnoticed here.
  if (minimum == 0 || !NextPieces(*buffers, &pieces, &count)) return true;
  const int received = ReceivePieces(pieces, count);
  if (received == 0) {
    VARDENT_THROW(0x980190, kFile, 290, "TryReadAtLeast", "Peer disconnected.");
  }
  if (received < 0) return false;
  buffers->Cut(static_cast<uint64_t>(received));
  // Capped so that the unsigned minimum cannot wrap. With a minimum of 10, receiving 6 leaves 4;
  // receiving 20 next subtracts just 4 and the step is done, the extra bytes staying in the
  // pieces.
  minimum -= std::min<uint64_t>(minimum, static_cast<uint64_t>(received));
  return minimum == 0 || !HasBytes(*buffers);
}

// The file steps go on until the socket would block, the attempt's turn is
// taken or the region is done.
bool TcpSocket::TrySendFile(std::shared_ptr<FileMemoryMapReader>& reader) {
  // Unlike TryWrite, this step may make several calls per attempt, so a turn limits how long one
  // transfer keeps the thread from other sockets. It is begun anew at each attempt.
  reader->BeginTurn();
  while (!reader->IsDone()) {
    const ConstBuffer window = reader->GetBuffer();
    // An iovec has no const form; sendmsg only reads from it.
    iovec piece{const_cast<void*>(window.GetData()), window.GetSize()};
    const int sent = SendPieces(&piece, 1);
    if (sent < 0) return false;
    // Without this, a send that moves nothing would repeat on the same window.
    if (sent == 0) VARDENT_THROW(0x980190, kFile, 249, "TrySendFile", "Peer disconnected.");
    reader->Advance(static_cast<uint64_t>(sent));
    // The send that uses up the turn may also finish the region, so the answer is IsDone() and not
    // a plain false, which would ask for an attempt with nothing left to send.
    if (reader->TurnTaken()) return reader->IsDone();
  }
  return true;
}

// The receiving twin of TrySendFile: bytes go from the socket straight into the writer's window. A
// stream that ends before the region is full is an error, though the windows already advanced over
// keep their data.
bool TcpSocket::TryReadFile(std::shared_ptr<FileMemoryMapWriter>& writer) {
  writer->BeginTurn();
  while (!writer->IsDone()) {
    const MutableBuffer window = writer->GetBuffer();
    iovec piece{window.GetData(), window.GetSize()};
    const int received = ReceivePieces(&piece, 1);
    if (received < 0) return false;
    if (received == 0) VARDENT_THROW(0x980190, kFile, 261, "TryReadFile", "Peer disconnected.");
    writer->Advance(static_cast<uint64_t>(received));
    if (writer->TurnTaken()) return writer->IsDone();
  }
  return true;
}

// Throws on each path, so a watch never succeeds by its own step; a success reaches its completion
// only from outside, as when a transfer displaces it. Readiness with no pending error is taken as
// the peer's shutdown.
bool TcpSocket::OnException() {
  int pending;
  if (!PendingError(GetHandle(), &pending)) {
    VARDENT_THROW_API_FAIL(0x9800D8, kFile, 270, "OnException");
  }
  if (pending == 0) VARDENT_THROW(0x9800D8, kFile, 272, "OnException", "socket shutdown from peer");
  VARDENT_THROW(0x9800D8, kFile, 273, "OnException", "socket error: {%1%}",
                VARDENT_POSIX_ERROR(pending, kFile, 274, "OnException"));
}

EndPoint TcpSocket::GetPeer() {
  // An accepted socket answers from the address saved by TryAccept, which works even after the
  // connection is gone. A connected one asks the system, which fails once there is no peer.
  if (peer_known_) return accepted_peer_;
  EndPoint peer;
  *peer.GetLengthPointer() = EndPoint::kCapacity;
  if (getpeername(GetHandle(), peer.GetData(), peer.GetLengthPointer()) != 0) {
    const int error_number = errno;
    VARDENT_THROW(0x9800E3, kFile, 282, "GetPeer", "getpeername failed with error: {%1%}",
                  MakePosixError(error_number));
  }
  return peer;
}

// Cancels before shutting down, so that pending operations end with `reason` and not with an error
// caused by the shutdown. Only the sending half is closed; the descriptor itself stays open until
// the destructor.
void TcpSocket::Shutdown(const Error& reason) {
  // Without a descriptor no operation can be pending: each failed at once.
  const int descriptor = GetHandle();
  if (descriptor >= 0) {
    Multiplexer::Instance()->Cancel(descriptor, reason);
    shutdown(descriptor, SHUT_WR);
  }
  // Set even without a descriptor. IsOpen() is false from here on, although GetHandle() may still
  // return a valid number.
  shut_.store(true, std::memory_order_release);
}

// The result is always 0; a failure is thrown, including the one setsockopt gives when there is no
// descriptor yet.
int TcpSocket::SetSendBufferSize(int size) {
  SetSockOpt(GetHandle(), SOL_SOCKET, SO_SNDBUF, size);
  return 0;
}

int TcpSocket::SetReceiveBufferSize(int size) {
  SetSockOpt(GetHandle(), SOL_SOCKET, SO_RCVBUF, size);
  return 0;
}

bool TcpSocket::IsOpen() { return GetHandle() >= 0 && !shut_.load(std::memory_order_acquire); }

// Read once, when a connection is accepted, so a change leaves existing sockets as they are. The
// outgoing setting works the same way in BeginConnect.
void TcpSocket::SetIncomingNoDelay(bool enabled) {
  incoming_no_delay_.store(enabled, std::memory_order_relaxed);
}

void TcpSocket::SetOutgoingNoDelay(bool enabled) {
  outgoing_no_delay_.store(enabled, std::memory_order_relaxed);
}

// The steps rely on this: a blocking call would hold the thread that runs them instead of
// returning for another attempt. Accepted sockets need it as well, since on Linux they do not
// inherit the listener's flag.
void TcpSocket::InitSocket(int descriptor) {
  if (fcntl(descriptor, F_SETFL, O_NONBLOCK) != 0) {
    VARDENT_THROW_API_FAIL(0x9800DA, kFile, 317, "InitSocket");
  }
}

void TcpSocket::SetNoDelay(int descriptor, int value) {
  SetSockOpt(descriptor, IPPROTO_TCP, TCP_NODELAY, value);
}

void TcpSocket::SetSockOpt(int descriptor, int level, int name, int value) {
  if (setsockopt(descriptor, level, name, &value, sizeof(value)) != 0) {
    const int error_number = errno;
    VARDENT_THROW(0x9800DA, kFile, 328, "SetSockOpt", "setsockopt failed with error: {%1%}",
                  MakePosixError(error_number));
  }
}

}  // namespace Vardent::Network
