// The asynchronous connected byte stream that connection managers and request tasks hold.
#pragma once

#include <functional>
#include <memory>

#include "common/clock.h"
#include "common/exception.h"
#include "common/file.h"
#include "network/buffers.h"
#include "network/end_point.h"
#include "network/operation.h"

namespace Vardent::Network {

// Every transfer and watch returns at once; its completion is called exactly
// once, as a pool task (a TCP watch's success when displaced: on the I/O
// thread, so it must not block) and never inside the starting call: with success, the
// failure that ended it, the multiplexer's 0x980192 timeout, or the reason of
// a Shutdown (0x980009 "Canceled." when the multiplexer stops).
//
// One pending operation per direction (write: Send, SendFile,
// WaitExceptionOnWrite; read: Receive, ReadFile, WaitExceptionOnRead). A new
// operation displaces a watch of its direction, which then succeeds; any
// other busy direction ends the new one, when its first attempt does not
// finish it, with 0x9800FA and leaves the pending one alone.
//
// The buffers' memory and the file stay valid until the completion has run.
// Implementations are owned by std::shared_ptr: each operation keeps its
// stream alive.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;

  // Every unconsumed piece, completely; the list is consumed as bytes leave.
  virtual void Send(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                    const Clock::time_point& deadline) = 0;
  // As Send, but when its first attempt, made inside this call, sends
  // everything, returns true and drops the completion uncalled. The base
  // never finishes here.
  virtual bool SendHere(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                        const Clock::time_point& deadline);
  // Fills every unconsumed piece; the peer's end of data before that fails.
  virtual void Receive(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                       const Clock::time_point& deadline) = 0;
  // Hold the direction's slot until an error or hang-up (failure), the
  // deadline, a Shutdown, or another operation of the direction (success).
  // Never attempted inside the starting call.
  virtual void WaitExceptionOnRead(Completion&& completion, const Clock::time_point& deadline) = 0;
  virtual void WaitExceptionOnWrite(Completion&& completion, const Clock::time_point& deadline) = 0;
  // Fills at least `minimum` bytes of the unconsumed pieces (all of them
  // when they hold fewer), and whatever more has arrived by then; the list is
  // consumed by what arrived. A read-ahead buffer takes what a field needs
  // and what follows it in one read. The base receives exactly `minimum`.
  virtual void ReceiveAtLeast(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                              Completion&& completion, const Clock::time_point& deadline);
  // As ReceiveAtLeast, but when its first attempt, made inside this call,
  // finishes it, returns true and drops the completion uncalled, so that a
  // reader whose bytes have arrived goes on without a pool task. The base
  // never finishes here.
  virtual bool ReceiveAtLeastHere(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                                  Completion&& completion, const Clock::time_point& deadline);
  // Through mapped windows of the file. A window that cannot be mapped at
  // the start is thrown to the caller; later, it ends the operation. Each
  // attempt holds the I/O thread for a turn at most (FileMemoryMapBase::
  // kTurn), so other descriptors go on beside a transfer that keeps moving.
  virtual void SendFile(const FileRegion& region, Completion&& completion,
                        const Clock::time_point& deadline) = 0;
  // Exactly the region's length; the region lies within the file's size.
  virtual void ReadFile(const FileRegion& region, Completion&& completion,
                        const Clock::time_point& deadline) = 0;
  // Throws on failure.
  virtual EndPoint GetPeer() = 0;
  // The descriptor the multiplexer serves; -1 when there is none.
  virtual int GetHandle() = 0;
  // Cancels every pending operation with `reason`, then closes the sending
  // side; the descriptor stays open until destruction.
  virtual void Shutdown(const Error& reason) = 0;
  // The kernel's buffer sizes; throw on failure.
  virtual int SetSendBufferSize(int size) = 0;
  virtual int SetReceiveBufferSize(int size) = 0;

  // `deadline` when it lies in the future, else now plus the default
  // timeout: callers without a deadline pass Clock::time_point::min().
  Clock::time_point MakeDeadline(const Clock::time_point& deadline);

  // Set once while configuring, before streams are used; zero until then.
  static void SetDefaultTimeout(Clock::duration timeout);
  static Clock::duration GetDefaultTimeout();
};

}  // namespace Vardent::Network

namespace Vardent {

// What an accept or a connect of the request transport reports: the stream
// (empty only when there is none to report) and the outcome.
using ConnectCallback =
    std::function<void(const std::shared_ptr<Network::AsyncStream>&, const Error&)>;

}  // namespace Vardent
