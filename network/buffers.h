// Scatter-gather lists of caller-owned memory, consumed from the front as a transfer goes.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/buffer.h"

namespace Vardent::Network {

// One piece: pointer, then length, which is the layout of struct iovec, so
// the unconsumed tail goes to sendmsg and recvmsg as it is.
using Piece = iovec;

// The bytes are never owned: they stay valid until the operation using the
// list completes. A list serves one transfer and is used by one operation at
// a time, so it has no lock.
class Buffers {
 public:
  virtual ~Buffers() = default;

  // Adds one piece at the end (an empty buffer gives an empty piece).
  virtual void Append(const ConstBuffer& buffer) = 0;
  // The unconsumed piece at `index`; &(*this)[0] with Count() entries is an
  // iovec array. An index not below Count() ends the process.
  virtual Piece& operator[](uint64_t index) = 0;
  // Consumes `bytes` from the front. Cutting a fully consumed list (even by
  // 0) or by more than remains ends the process.
  virtual void Cut(uint64_t bytes) = 0;
  // Unconsumed pieces; 0 when the transfer is done.
  virtual uint64_t Count() = 0;
};

class BuffersImpl : public Buffers {
 public:
  BuffersImpl() = default;
  explicit BuffersImpl(std::vector<Piece>&& pieces) : pieces_(std::move(pieces)) {}

  void Append(const ConstBuffer& buffer) override;
  Piece& operator[](uint64_t index) override;
  void Cut(uint64_t bytes) override;
  uint64_t Count() override { return pieces_.size() - first_; }

 private:
  std::vector<Piece> pieces_;
  uint64_t first_ = 0;  // index of the first unconsumed piece
};

// Each makes the list and its reference counts in one allocation.
std::shared_ptr<Buffers> MakeBuffers(const ConstBuffer& buffer);
// The piece keeps the writable address, which receives fill.
std::shared_ptr<Buffers> MakeBuffers(const MutableBuffer& buffer);
std::shared_ptr<Buffers> MakeBuffers(const ConstBuffer* buffers, uint64_t count);

}  // namespace Vardent::Network
