// The decoders of incoming fields, read straight from the connection.
//
// Received lengths are bounded: a string holds at most kMaxStringLength
// bytes; a count is checked against what is left of the part's budget before
// anything is allocated for it; storage grows with the bytes received, at
// most kMaxStorageAhead ahead; containers of strings and maps make one
// element decoder at a time, and each element counts its size in memory
// against the budget too, so that a stream of empty strings cannot make the
// process hold several times what was sent. Going over a limit ends the
// chain with 0x980001.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/file.h"
#include "connection_manager/field_limits.h"
#include "connection_manager/field_types.h"
#include "connection_manager/task.h"

namespace Vardent {

// <T, true>: a value received in one exact receive straight into its
// destination. <T, false>: a value read in several steps.
template <class T, bool kFixed = FixedField<T>>
class ReceiveTask;

template <class T>
std::shared_ptr<BasicTask> MakeDecoder(T& destination);

template <FixedField T>
class ReceiveTask<T, true> : public BasicTask {
 public:
  explicit ReceiveTask(T* destination) : destination_(destination, sizeof(T)) {}
  void Start() override { BeginReceive(destination_, false); }

 private:
  MutableBuffer destination_;
};

// A uint32 length, then at most kMaxStringLength bytes; replaces the
// destination's content.
template <>
class ReceiveTask<std::string, false> : public BasicTask {
 public:
  explicit ReceiveTask(std::string* destination) : destination_(destination) {}
  void Start() override { BeginReceive(MutableBuffer(&length_, sizeof(length_)), true); }
  void Continue() override;

 private:
  std::string* destination_;
  uint32_t length_ = 0;
};

// A uint32 count, then the elements' bytes, received into the destination
// in steps of at most kMaxStorageAhead bytes; replaces its content.
template <FixedField T>
class ReceiveTask<std::vector<T>, false> : public BasicTask {
 public:
  explicit ReceiveTask(std::vector<T>* destination) : destination_(destination) {}

  void Start() override { BeginReceive(MutableBuffer(&count_, sizeof(count_)), true); }
  void Continue() override {
    if (!counted_) {
      counted_ = true;
      CheckReceivedCount(GetChainState(), count_, sizeof(T));
      destination_->clear();
    } else {
      received_ += step_;
    }
    if (received_ == count_) {
      Finish(Success());
      return;
    }
    step_ = std::min<uint64_t>(count_ - received_, kElementsPerStep);
    const uint64_t capacity = destination_->capacity();
    destination_->resize(received_ + step_);
    // The receive charges the step; growth beyond it is slack.
    const uint64_t grown = (destination_->capacity() - capacity) * sizeof(T);
    if (grown > step_ * sizeof(T)) ChargeDecodedMemory(GetChainState(), grown - step_ * sizeof(T));
    BeginReceive(MutableBuffer(destination_->data() + received_, step_ * sizeof(T)), true);
  }

 private:
  static constexpr uint64_t kElementsPerStep = std::max<uint64_t>(1, kMaxStorageAhead / sizeof(T));

  std::vector<T>* destination_;
  uint32_t count_ = 0;
  bool counted_ = false;
  uint64_t received_ = 0;  // elements
  uint64_t step_ = 0;      // elements of the receive in flight
};

// The elements of a tuple of fixed-size values or the fields of a record,
// packed: one receive of all their bytes, then each is copied out.
template <PackedFields T>
class ReceiveTask<T, false> : public BasicTask {
 public:
  explicit ReceiveTask(T* destination) : destination_(destination) {}

  void Start() override { BeginReceive(MutableBuffer(packed_.data(), packed_.size()), true); }
  void Continue() override {
    std::apply(
        [this](auto&... elements) {
          uint64_t offset = 0;
          ((std::memcpy(&elements, packed_.data() + offset, sizeof(elements)),
            offset += sizeof(elements)),
           ...);
        },
        TieFields(*destination_));
    Finish(Success());
  }

 private:
  T* destination_;
  std::array<char, MinWireSize<T>::kValue> packed_;
};

// A uint32 count, then the elements one after another: the derived class
// queues the decoders of one element at a time and takes it when they are
// done.
class ReceiveSequenceTask : public CompositeTask<BasicTask> {
 public:
  void Start() override { BeginReceive(MutableBuffer(&count_, sizeof(count_)), true); }
  void Continue() override;

 protected:
  // Checks the count and prepares the destination.
  virtual void Prepare(uint32_t count) = 0;
  // Queues the decoders of the next element.
  virtual void AddElement() = 0;
  // The decoders of the element have finished successfully.
  virtual void TakeElement() {}

  void OnChildFinished(const Error& error) override;

 private:
  uint32_t count_ = 0;
  uint64_t left_ = 0;     // elements not yet queued
  bool pending_ = false;  // an element's decoders have been queued
};

template <>
class ReceiveTask<std::vector<std::string>, false> : public ReceiveSequenceTask {
 public:
  explicit ReceiveTask(std::vector<std::string>* destination) : destination_(destination) {}

 protected:
  void Prepare(uint32_t count) override;
  void AddElement() override;
  void TakeElement() override;

 private:
  std::vector<std::string>* destination_;
};

// Received elements join what the destination holds: a map keeps the
// element it had when a key arrives again, a multimap keeps every element,
// each after the equal keys already present.
template <StringKeyedMap M>
class ReceiveMapTask : public ReceiveSequenceTask {
 public:
  using Value = typename M::mapped_type;

  explicit ReceiveMapTask(M* destination) : destination_(destination) {}

 protected:
  void Prepare(uint32_t count) override {
    CheckReceivedCount(GetChainState(), count, MinWireSize<typename M::value_type>::kValue);
  }
  void AddElement() override {
    ChargeDecodedMemory(this->GetChainState(), kNodeBytes);
    AddTask(MakeDecoder(scratch_.first));
    AddTask(MakeDecoder(scratch_.second));
  }
  void TakeElement() override {
    ChargeDecodedMemory(this->GetChainState(),
                        HeapSlack(scratch_.first) + HeapSlack(scratch_.second));
    destination_->insert(std::move(scratch_));
    scratch_ = {};
  }

 private:
  // A tree node: colour and three links before the element.
  static constexpr uint64_t kNodeBytes =
      HeapBlockBytes(4 * sizeof(void*) + sizeof(typename M::value_type));

  M* destination_;
  std::pair<std::string, Value> scratch_;
};

template <StringKeyedMap M>
class ReceiveTask<M, false> : public ReceiveMapTask<M> {
 public:
  using ReceiveMapTask<M>::ReceiveMapTask;
};

// A uint64 length, then that many bytes into the file from the region's
// start, in pieces of kFilePieceBytes. The file is cut at the end of the
// first piece and grows piece by piece to start + length; a length of 0
// touches nothing. A region that would end beyond the largest file offset
// fails before the file changes. A failure later leaves the file ending
// after the pieces that arrived whole, so that a retry can resume there.
template <>
class ReceiveTask<FileRegion const, false> : public BasicTask {
 public:
  explicit ReceiveTask(const FileRegion& region)
      : file_(region.GetFile()), start_(region.GetOffset()) {}
  void Start() override;
  void Continue() override;
  void Finish(const Error& error) override;

 private:
  std::shared_ptr<File> file_;
  uint64_t length_ = 0;
  uint64_t start_;
  bool length_read_ = false;
  bool grown_ = false;     // the file was resized for a piece
  bool finished_ = false;  // Finish has run once
  uint64_t received_ = 0;  // bytes of the region received before the piece in flight
  uint64_t piece_ = 0;     // bytes of the piece in flight
};

template <class T>
std::shared_ptr<BasicTask> MakeDecoder(T& destination) {
  return std::make_shared<ReceiveTask<T>>(&destination);
}

// Consecutive fixed-size fields of a part. With exact reads each field is
// one receive straight into its destination; when the read-ahead buffer
// holds all of them, they are taken in one step.
class ReceiveFixedFieldsTask : public BasicTask {
 public:
  void Add(const MutableBuffer& target) {
    targets_.push_back(target);
    total_ += target.GetSize();
  }
  void Start() override;
  void Continue() override;

 private:
  void ReceiveNext();

  SmallVector<MutableBuffer, 8> targets_;
  uint64_t total_ = 0;
  size_t next_ = 0;  // targets before it are filled
};

// Collects the incoming fields of one request part; decoders run in the
// order of the Read calls.
class ReceiveTieTask : public CompositeTask<BasicTask> {
 public:
  // For a file region, its file and start receive the content; its length
  // is ignored.
  template <class T>
  void Read(T& destination) {
    if constexpr (std::is_same_v<std::remove_const_t<T>, FileRegion>) {
      Append(std::make_shared<ReceiveTask<FileRegion const, false>>(destination));
    } else if constexpr (FixedField<T>) {
      if (fixed_ == nullptr) {
        auto fixed = std::make_shared<ReceiveFixedFieldsTask>();
        Append(fixed);
        fixed_ = fixed.get();
      }
      fixed_->Add(MutableBuffer(&destination, sizeof(T)));
    } else {
      Append(MakeDecoder(destination));
    }
  }

 private:
  void Append(const std::shared_ptr<BasicTask>& task) {
    fixed_ = nullptr;
    AddTask(task);
  }

  // The last queued child when it collects fixed-size fields; it is owned by
  // the queue and not started while fields are added.
  ReceiveFixedFieldsTask* fixed_ = nullptr;
};

}  // namespace Vardent
