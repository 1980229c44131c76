// The read-ahead buffer of a connection.
#include "connection_manager/buffered_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/thread_pool.h"
#include "connection_manager/task.h"
#include "network/buffers.h"

namespace Vardent {

namespace {

// Receives at least this large skip the buffer and fill their target directly.
uint64_t DirectThreshold(uint64_t capacity) { return capacity / 2; }

// Adds up what is still to be filled. When the pieces cover the tail of buffer_, the capacity
// minus this sum is the offset where the received bytes end.
uint64_t Unconsumed(Network::Buffers& buffers) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < buffers.Count(); ++i) total += buffers[i].iov_len;
  return total;
}

// Delivers a result that is already known from a pool task, so a completion that starts the next
// receive doesn't nest inside the call that found it. A ThreadPool instance must exist.
void PostResult(Network::Completion&& completion, const Error& error) {
  ThreadPool::Instance()->Post(
      [completion = std::move(completion), error]() { completion(error); });
}

}  // namespace

// The array starts uninitialised; only the bytes in [begin_, end_) may be read, and that range
// starts empty.
BufferedStream::BufferedStream(std::shared_ptr<Network::AsyncStream> inner, uint64_t capacity)
    : inner_(std::move(inner)), capacity_(capacity), buffer_(new char[capacity]) {}

bool BufferedStream::TryTake(const MutableBuffer& target) {
  const uint64_t size = target.GetSize();
  // All or nothing: with 3 bytes buffered and 4 wanted, nothing is copied and the 3 stay for the
  // caller's next attempt.
  if (end_ - begin_ < size) return false;
  if (size > 0) std::memcpy(target.GetData(), buffer_.get() + begin_, size);
  // Unlike Drain, this may leave an empty range at a non-zero offset. Fill and ReceiveAheadOn
  // don't rely on it: the one runs after a Drain, the other moves the range itself.
  begin_ += size;
  return true;
}

void BufferedStream::ReceiveInto(const MutableBuffer& target, Network::Completion&& completion,
                                 const Clock::time_point& deadline) {
  std::shared_ptr<Network::Buffers> buffers = Network::MakeBuffers(target);
  Drain(*buffers);
  if (buffers->Count() == 0) {
    PostResult(std::move(completion), Success());
    return;
  }
  Fill(buffers, std::move(completion), deadline);
}

void BufferedStream::ReceiveAhead(Network::Completion&& completion,
                                  const Clock::time_point& deadline) {
  ReceiveAheadOn(false, std::move(completion), deadline);
}

bool BufferedStream::ReceiveAheadHere(Network::Completion&& completion,
                                      const Clock::time_point& deadline) {
  return ReceiveAheadOn(true, std::move(completion), deadline);
}

bool BufferedStream::ReceiveAheadOn(bool here, Network::Completion&& completion,
                                    const Clock::time_point& deadline) {
  // Moves the buffered bytes to the front so that all free room is one piece behind them. The
  // ranges may overlap, hence memmove. With begin_ 100 and end_ 300, 200 bytes move and the range
  // becomes [0, 200).
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  std::shared_ptr<Network::Buffers> room =
      Network::MakeBuffers(MutableBuffer(buffer_.get() + end_, capacity_ - end_));
  // One byte at least: a time-out then means nothing arrived.
  Network::Completion received = [self = shared_from_this(), room,
                                  completion = std::move(completion)](const Error& error) {
    // The room reached to the end of buffer_, so its unfilled rest gives the new end. With a
    // capacity of 1000 and end_ at 200, 50 arriving bytes leave 750 unfilled and end_ becomes 250.
    // On an error the range stays as it was.
    if (error.GetCode() == 0) self->end_ = self->capacity_ - Unconsumed(*room);
    completion(error);
  };
  if (!here) {
    inner_->ReceiveAtLeast(room, 1, std::move(received), inner_->MakeDeadline(deadline));
    return false;
  }
  if (!inner_->ReceiveAtLeastHere(room, 1, std::move(received), inner_->MakeDeadline(deadline))) {
    return false;
  }
  // The completion is dropped uncalled in this case, so the update of end_ that it would have made
  // happens here.
  end_ = capacity_ - Unconsumed(*room);
  return true;
}

uint64_t BufferedStream::Drain(Network::Buffers& buffers) {
  uint64_t copied = 0;
  // Fills the pieces in order, until either side runs out. With 10 bytes buffered and pieces of 4
  // and 20, it copies 4, then 6, returns 10 and leaves 14 to be received.
  while (begin_ < end_ && buffers.Count() > 0) {
    Network::Piece& piece = buffers[0];
    const uint64_t n = std::min<uint64_t>(piece.iov_len, end_ - begin_);
    if (n > 0) std::memcpy(piece.iov_base, buffer_.get() + begin_, n);
    begin_ += n;
    copied += n;
    buffers.Cut(n);
  }
  // An empty range goes back to offset 0, which lets Fill offer the whole buffer to the inner
  // stream.
  if (begin_ == end_) begin_ = end_ = 0;
  return copied;
}

// Call only after a Drain that left something in `buffers`; buffered bytes still present would be
// overwritten.
void BufferedStream::Fill(const std::shared_ptr<Network::Buffers>& buffers,
                          Network::Completion&& completion, const Clock::time_point& deadline) {
  const uint64_t missing = Unconsumed(*buffers);
  // At the default capacity of 65536, 32768 missing bytes go straight to their target and 32767 go
  // through the buffer. A minimum below half the capacity also always fits into the room asked for
  // next.
  if (missing >= DirectThreshold(capacity_)) {
    inner_->Receive(buffers, std::move(completion), inner_->MakeDeadline(deadline));
    return;
  }
  // Drain emptied the buffer, so the whole of it is free room.
  std::shared_ptr<Network::Buffers> room =
      Network::MakeBuffers(MutableBuffer(buffer_.get(), capacity_));
  inner_->ReceiveAtLeast(
      room, missing,
      [self = shared_from_this(), buffers, room,
       completion = std::move(completion)](const Error& error) {
        // At least the missing bytes are now in buffer_, so this Drain completes the caller's
        // pieces and the surplus stays as read-ahead: with 100 missing and 300 received, 200
        // remain. It must come before the completion, which may start the next receive.
        if (error.GetCode() == 0) {
          self->begin_ = 0;
          self->end_ = self->capacity_ - Unconsumed(*room);
          self->Drain(*buffers);
        }
        completion(error);
      },
      inner_->MakeDeadline(deadline));
}

void BufferedStream::Receive(const std::shared_ptr<Network::Buffers>& buffers,
                             Network::Completion&& completion, const Clock::time_point& deadline) {
  Drain(*buffers);
  if (buffers->Count() == 0) {
    PostResult(std::move(completion), Success());
    return;
  }
  Fill(buffers, std::move(completion), deadline);
}

void BufferedStream::ReceiveAtLeast(const std::shared_ptr<Network::Buffers>& buffers,
                                    uint64_t minimum, Network::Completion&& completion,
                                    const Clock::time_point& deadline) {
  const uint64_t drained = Drain(*buffers);
  // Drained bytes count towards the minimum. Returning here when they reach it also keeps the
  // subtraction below from wrapping: a minimum of 10 with 4 drained asks the inner stream for 6.
  if (drained >= minimum || buffers->Count() == 0) {
    PostResult(std::move(completion), Success());
    return;
  }
  inner_->ReceiveAtLeast(buffers, minimum - drained, std::move(completion), deadline);
}

void BufferedStream::ReadFile(const FileRegion& region, Network::Completion&& completion,
                              const Clock::time_point& deadline) {
  // The buffered bytes come before anything still in the inner stream, so they must reach the file
  // first; bytes beyond the region stay buffered for the next reader.
  const uint64_t taken = std::min(region.GetLength(), end_ - begin_);
  if (taken == 0) {
    inner_->ReadFile(region, std::move(completion), deadline);
    return;
  }
  // This write runs on the calling thread. CatchAll turns an exception into an error for the
  // completion, so the caller has one place to learn of a failure.
  const Error error = CatchAll([this, &region, taken] {
    region.GetFile()->Write(region.GetOffset(), ConstBuffer(buffer_.get() + begin_, taken));
  });
  if (error.GetCode() != 0) {
    PostResult(std::move(completion), error);
    return;
  }
  // Advanced only after the write succeeded; a failed write leaves the buffered range unchanged.
  begin_ += taken;
  if (begin_ == end_) begin_ = end_ = 0;
  if (taken == region.GetLength()) {
    PostResult(std::move(completion), Success());
    return;
  }
  // The rest starts behind what was written: for a region at offset 5000 with 300 bytes taken, the
  // inner stream continues at 5300.
  const Error rest_error = CatchAll([&] {
    inner_->ReadFile(FileRegion(region.GetFile(), region.GetOffset() + taken),
                     std::move(completion), deadline);
  });
  // If the call threw after the inner stream had moved the completion away, it is empty here and
  // is not posted, so it can't be run from both places.
  if (rest_error.GetCode() != 0 && completion) PostResult(std::move(completion), rest_error);
}

void BufferedStream::Send(const std::shared_ptr<Network::Buffers>& buffers,
                          Network::Completion&& completion, const Clock::time_point& deadline) {
  inner_->Send(buffers, std::move(completion), deadline);
}

bool BufferedStream::SendHere(const std::shared_ptr<Network::Buffers>& buffers,
                              Network::Completion&& completion, const Clock::time_point& deadline) {
  return inner_->SendHere(buffers, std::move(completion), deadline);
}

// Waits on the inner stream alone; bytes in buffer_ play no part in it.
void BufferedStream::WaitExceptionOnRead(Network::Completion&& completion,
                                         const Clock::time_point& deadline) {
  inner_->WaitExceptionOnRead(std::move(completion), deadline);
}

void BufferedStream::WaitExceptionOnWrite(Network::Completion&& completion,
                                          const Clock::time_point& deadline) {
  inner_->WaitExceptionOnWrite(std::move(completion), deadline);
}

void BufferedStream::SendFile(const FileRegion& region, Network::Completion&& completion,
                              const Clock::time_point& deadline) {
  inner_->SendFile(region, std::move(completion), deadline);
}

Network::EndPoint BufferedStream::GetPeer() { return inner_->GetPeer(); }

int BufferedStream::GetHandle() { return inner_->GetHandle(); }

// Leaves begin_ and end_ alone, so bytes received earlier can still be taken after the shutdown.
void BufferedStream::Shutdown(const Error& reason) { inner_->Shutdown(reason); }

int BufferedStream::SetSendBufferSize(int size) { return inner_->SetSendBufferSize(size); }

int BufferedStream::SetReceiveBufferSize(int size) { return inner_->SetReceiveBufferSize(size); }

}  // namespace Vardent
