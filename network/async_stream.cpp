// Deadlines of stream operations.
#include "network/async_stream.h"

#include <algorithm>
#include <atomic>

namespace Vardent::Network {

namespace {

// Atomic: tests and the configuration may set it while streams exist.
std::atomic<Clock::rep> default_timeout{0};

}  // namespace

Clock::time_point AsyncStream::MakeDeadline(const Clock::time_point& deadline) {
  const Clock::time_point now = Clock::now();
  if (now < deadline) return deadline;
  return now + GetDefaultTimeout();
}

void AsyncStream::ReceiveAtLeast(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                                 Completion&& completion, const Clock::time_point& deadline) {
  // The first `minimum` bytes of the pieces, as a list of their own; the
  // caller's list is consumed once they have arrived.
  auto exact = std::make_shared<BuffersImpl>();
  uint64_t left = minimum;
  for (uint64_t i = 0; i < buffers->Count() && left > 0; ++i) {
    const Piece& piece = (*buffers)[i];
    const uint64_t take = std::min<uint64_t>(piece.iov_len, left);
    exact->Append(ConstBuffer(piece.iov_base, take));
    left -= take;
  }
  const uint64_t taken = minimum - left;
  Receive(
      exact,
      [buffers, taken, completion = std::move(completion)](const Error& error) {
        if (error.GetCode() == 0 && taken > 0) buffers->Cut(taken);
        completion(error);
      },
      deadline);
}

void AsyncStream::SetDefaultTimeout(Clock::duration timeout) {
  default_timeout.store(timeout.count(), std::memory_order_relaxed);
}

Clock::duration AsyncStream::GetDefaultTimeout() {
  return Clock::duration(default_timeout.load(std::memory_order_relaxed));
}

bool AsyncStream::SendHere(const std::shared_ptr<Buffers>& buffers, Completion&& completion,
                           const Clock::time_point& deadline) {
  Send(buffers, std::move(completion), deadline);
  return false;
}

bool AsyncStream::ReceiveAtLeastHere(const std::shared_ptr<Buffers>& buffers, uint64_t minimum,
                                     Completion&& completion, const Clock::time_point& deadline) {
  ReceiveAtLeast(buffers, minimum, std::move(completion), deadline);
  return false;
}

}  // namespace Vardent::Network
