// Decoders of strings, sequences and file regions.
#include "connection_manager/receive_tasks.h"

#include <algorithm>
#include <limits>

#include "connection_manager/buffered_stream.h"

namespace Vardent {

namespace {
// Decodes fields that take several receives. A receive that asks for more brings control back to
// Continue, which keeps its progress in members and either starts the next receive or finishes.
// Lengths and counts are checked there before the destination grows. Sequences alternate between
// queuing one element's decoders and taking the finished element.
constexpr char kSourceFile[] = "connection_manager/receive_tasks";

// The largest offset a file may reach (off_t).
constexpr uint64_t kMaxFileOffset = std::numeric_limits<int64_t>::max();
}  // namespace

void ReceiveTask<std::string, false>::Continue() {
  if (length_ > kMaxStringLength) ThrowFieldLimit(length_, kMaxStringLength);
  destination_->resize(length_);
  if (length_ == 0) {
    Finish(Success());
    return;
  }
  // The false flag makes this the last receive; with true, Continue would run again and read the
  // same length once more.
  BeginReceive(MutableBuffer(destination_->data(), length_), false);
}

void ReceiveFixedFieldsTask::Start() {
  ChainState& state = GetChainState();
  // All targets must be buffered before the first is taken, because the loop has no way to wait
  // for a missing one.
  if (state.buffered != nullptr && targets_.size() > 1 && state.buffered->GetBuffered() >= total_) {
    ChargeDecodedMemory(state, total_);
    for (size_t i = 0; i < targets_.size(); ++i) state.buffered->TryTake(targets_[i]);
    InlineLoop::Deliver(shared_from_this(), false, Success());
    return;
  }
  ReceiveNext();
}

void ReceiveFixedFieldsTask::Continue() {
  if (next_ == targets_.size()) {
    Finish(Success());
    return;
  }
  ReceiveNext();
}

// Advancing next_ first lets Continue compare it as the number of filled targets: with three
// targets it sees 1, 2, then 3 and finishes. At least one target must have been added before
// Start.
void ReceiveFixedFieldsTask::ReceiveNext() { BeginReceive(targets_[next_++], true); }

void ReceiveSequenceTask::Continue() {
  Prepare(count_);
  left_ = count_;
  CompositeTask::Start();
}

// An empty queue means the current element is complete. For a count of 2, the first call queues
// element one, the second takes it and queues element two, and the third takes that and queues
// nothing, so the base sees an empty queue and ends. A limit thrown in these steps is passed on as
// the child's error.
void ReceiveSequenceTask::OnChildFinished(const Error& error) {
  if (error.GetCode() == 0 && IsEmpty()) {
    const Error step_error = CatchAll([this] {
      if (pending_) {
        pending_ = false;
        TakeElement();
      }
      if (left_ > 0) {
        --left_;
        pending_ = true;
        AddElement();
      }
    });
    CompositeTask::OnChildFinished(step_error);
    return;
  }
  CompositeTask::OnChildFinished(error);
}

void ReceiveTask<std::vector<std::string>, false>::Prepare(uint32_t count) {
  CheckReceivedCount(GetChainState(), count, MinWireSize<std::string>::kValue);
  destination_->clear();
  // Only growth is charged, so capacity the destination already had costs nothing.
  const uint64_t capacity = destination_->capacity();
  destination_->reserve(std::min<uint64_t>(count, kMaxStorageAhead / sizeof(std::string)));
  ChargeDecodedMemory(GetChainState(), (destination_->capacity() - capacity) * sizeof(std::string));
}

void ReceiveTask<std::vector<std::string>, false>::AddElement() {
  const uint64_t capacity = destination_->capacity();
  destination_->emplace_back();
  // The objects of the strings, as the vector reserves them.
  ChargeDecodedMemory(GetChainState(), (destination_->capacity() - capacity) * sizeof(std::string));
  // The decoder holds a reference into the vector, which stays valid because the next emplace_back
  // waits until this element is done.
  AddTask(MakeDecoder(destination_->back()));
}

void ReceiveTask<std::vector<std::string>, false>::TakeElement() {
  ChargeDecodedMemory(GetChainState(), HeapSlack(destination_->back()));
}

void ReceiveTask<FileRegion const, false>::Start() {
  BeginReceive(MutableBuffer(&length_, sizeof(length_)), true);
}

void ReceiveTask<FileRegion const, false>::Continue() {
  if (!length_read_) {
    length_read_ = true;
    // Testing start_ first keeps the subtraction from wrapping. With start_ 10 below the maximum,
    // a length of 10 passes and 11 throws.
    if (start_ > kMaxFileOffset || length_ > kMaxFileOffset - start_) {
      VARDENT_THROW(0x980001, kSourceFile, 79, "Continue",
                    "File region of %1% bytes at %2% ends beyond the largest file offset.", length_,
                    start_);
    }
  } else {
    received_ += piece_;
  }
  if (received_ == length_) {
    Finish(Success());
    return;
  }
  piece_ = std::min(kFilePieceBytes, length_ - received_);
  const Clock::time_point deadline = OperationDeadline();
  // Set before Truncate, so that a failure from here on makes Finish cut the file back to the
  // whole pieces.
  grown_ = true;
  file_->Truncate(start_ + received_ + piece_);
  GetStream()->ReadFile(FileRegion(file_, start_ + received_), MakeCompletion(true), deadline);
}

void ReceiveTask<FileRegion const, false>::Finish(const Error& error) {
  if (finished_) return;
  finished_ = true;
  // The piece in flight may have arrived in part: it is dropped whole.
  if (error.GetCode() != 0 && grown_) CatchAll([this] { file_->Truncate(start_ + received_); });
  BasicTask::Finish(error);
}

}  // namespace Vardent
