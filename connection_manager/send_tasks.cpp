// Gather sends, file regions and the owned copies of the encoder.
#include "connection_manager/send_tasks.h"

#include <algorithm>
#include <cstring>

#include "network/buffers.h"

namespace Vardent {

void SendTask<GatherList>::Start() {
  BeginSend(Network::MakeBuffers(pieces_->data(), pieces_->size()), false);
}

void SendTask<FileRegion>::Start() {
  BeginSend(Network::MakeBuffers(ConstBuffer(&length_, sizeof(length_))), length_ != 0);
}

void SendTask<FileRegion>::Continue() {
  // The first call follows the length prefix with piece_ still 0, so it adds nothing; later calls
  // count the piece just sent.
  sent_ += piece_;
  if (sent_ == length_) {
    Finish(Success());
    return;
  }
  piece_ = std::min(kFilePieceBytes, length_ - sent_);
  const Clock::time_point deadline = OperationDeadline();
  GetStream()->SendFile(FileRegion(region_.GetFile(), region_.GetOffset() + sent_, piece_),
                        MakeCompletion(true), deadline);
}

void SendTieTask::Finish(const Error& error) {
  // A failed gather send or an empty child list ends the whole task; otherwise the file regions
  // start only now, behind the gathered bytes.
  if (error.GetCode() != 0 || IsEmpty()) {
    BasicTask::Finish(error);
    return;
  }
  CompositeTask::Start();
}

uint64_t SendTieTask::GetBytes() const {
  uint64_t bytes = 0;
  for (size_t i = 0; i < pieces_.size(); ++i) bytes += pieces_.data()[i].GetSize();
  return bytes;
}

void SendTieTask::WriteCopy(const ConstBuffer& buffer) {
  const uint64_t size = buffer.GetSize();
  if (size == 0) return;
  // A copy stays within one block: with 28 inline bytes left, a 40-byte copy opens a 4096-byte
  // block and the 28 go unused. Earlier blocks do not move, so pieces pointing into them stay
  // valid.
  if (size > copy_room_) {
    const uint64_t block = std::max(size, kCopyBlock);
    copy_blocks_.push_back(std::make_unique<char[]>(block));
    copy_next_ = copy_blocks_.back().get();
    copy_room_ = block;
  }
  char* copy = copy_next_;
  std::memcpy(copy, buffer.GetData(), size);
  copy_next_ += size;
  copy_room_ -= size;
  // A 4-byte prefix and the 8-byte number copied behind it become one 12-byte piece.
  if (copied_end_ == copy) {
    ConstBuffer& last = pieces_.back();
    last = ConstBuffer(last.GetData(), last.GetSize() + size);
  } else {
    pieces_.push_back(ConstBuffer(copy, size));
  }
  copied_end_ = copy_next_;
}

}  // namespace Vardent
