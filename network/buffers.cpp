// Scatter-gather lists.
#include "network/buffers.h"

#include <new>

#include "common/assertion.h"

namespace Vardent::Network {

namespace {

constexpr char kFile[] = "network/buffers";

// iovec has one pointer type for both directions, so const is cast away here; a list made from
// read-only memory may only be sent from, never received into.
Piece MakePiece(const ConstBuffer& buffer) {
  return Piece{const_cast<void*>(buffer.GetData()), buffer.GetSize()};
}

}  // namespace

void BuffersImpl::Append(const ConstBuffer& buffer) { pieces_.push_back(MakePiece(buffer)); }

Piece& BuffersImpl::operator[](uint64_t index) {
  VARDENT_ASSERT(index < Count(), kFile, 30, "operator[]");
  // Counted from the first unconsumed piece: once two of three pieces are cut, index 0 is
  // pieces_[2].
  return pieces_[first_ + index];
}

void BuffersImpl::Cut(uint64_t bytes) {
  VARDENT_ASSERT(Count() != 0, kFile, 35, "Cut");
  if (bytes == 0) return;
  VARDENT_ASSERT(first_ < pieces_.size(), kFile, 37, "Cut");
  uint64_t index = first_;
  // Empty pieces are passed over only while bytes remain, so a trailing empty
  // piece stays for the next transfer step to see.
  while (index < pieces_.size() && bytes >= pieces_[index].iov_len) {
    // Lengths 4, 0, 4 cut by 6: 2 bytes remain after the first piece, still 2 after the empty one,
    // and the loop stops at the third, which then loses its first 2 bytes.
    bytes -= pieces_[index].iov_len;
    ++index;
    if (bytes == 0) {
      first_ = index;
      return;
    }
  }
  if (index == pieces_.size()) {
    first_ = index;
    VARDENT_ASSERT(false, kFile, 50, "Cut");
  }
  first_ = index;
  Piece& piece = pieces_[index];
  piece.iov_base = static_cast<char*>(piece.iov_base) + bytes;
  piece.iov_len -= bytes;
}

std::shared_ptr<Buffers> MakeBuffers(const ConstBuffer& buffer) {
  return std::make_shared<BuffersImpl>(std::vector<Piece>{MakePiece(buffer)});
}

std::shared_ptr<Buffers> MakeBuffers(const MutableBuffer& buffer) {
  return MakeBuffers(ConstBuffer(buffer));
}

std::shared_ptr<Buffers> MakeBuffers(const ConstBuffer* buffers, uint64_t count) {
  std::vector<Piece> pieces;
  // reserve would report such a count as std::length_error; this way an impossible size fails like
  // any other failed allocation.
  if (count > pieces.max_size()) throw std::bad_alloc();
  pieces.reserve(count);
  for (uint64_t i = 0; i < count; ++i) pieces.push_back(MakePiece(buffers[i]));
  return std::make_shared<BuffersImpl>(std::move(pieces));
}

}  // namespace Vardent::Network
