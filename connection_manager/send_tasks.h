// The encoder of outgoing fields: one gather send per request part, and file
// regions behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/buffer.h"
#include "common/file.h"
#include "connection_manager/encoded_name_list.h"
#include "connection_manager/field_limits.h"
#include "connection_manager/field_types.h"
#include "connection_manager/small_vector.h"
#include "connection_manager/task.h"

namespace Vardent {

// Pieces of one gather send; a short request part fits without allocation.
using GatherList = SmallVector<ConstBuffer, 24>;

template <class T>
class SendTask;

// Sends the pieces of a gather list owned by the derived task.
template <>
class SendTask<GatherList> : public BasicTask {
 public:
  explicit SendTask(GatherList* pieces) : pieces_(pieces) {}
  void Start() override;

 private:
  GatherList* pieces_;
};

// Wire form: u64 length, then the region's bytes; a length of 0 sends only
// the 8 bytes. The bytes leave in pieces of kFilePieceBytes.
template <>
class SendTask<FileRegion> : public BasicTask {
 public:
  explicit SendTask(const FileRegion& region) : region_(region), length_(region.GetLength()) {}
  void Start() override;
  void Continue() override;

 private:
  FileRegion region_;
  uint64_t length_;     // sent from here
  uint64_t sent_ = 0;   // bytes of the region sent before the piece in flight
  uint64_t piece_ = 0;  // bytes of the piece in flight
};

// Collects the outgoing fields of one request part. Larger pieces refer to
// the caller's memory, which must stay unchanged until the chain has
// finished; small ones (prefixes, numbers, short names) are copied into the
// task side by side and sent as one piece, so that a part of many small
// fields costs few iovecs. File regions run as children after the gather
// send.
class SendTieTask : public CompositeTask<SendTask<GatherList>> {
 public:
  SendTieTask() : CompositeTask(&pieces_) {}

  void Start() override { SendTask<GatherList>::Start(); }
  void Finish(const Error& error) override;

  // Appends the bytes, copied when small, by reference otherwise; an empty
  // buffer is left out.
  void Write(const ConstBuffer& buffer) {
    if (buffer.GetSize() > kCopiedPiece) {
      pieces_.push_back(buffer);
      copied_end_ = nullptr;
    } else if (buffer.GetSize() > 0) {
      WriteCopy(buffer);
    }
  }
  // Appends a copy owned by the task, whatever its size.
  void WriteCopy(const ConstBuffer& buffer);
  // The bytes of the gather send, and the pieces they are in.
  uint64_t GetBytes() const;
  uint64_t GetPieceCount() const { return pieces_.size(); }
  // The gather list, when no file region follows it; null otherwise.
  const GatherList* GetPieces() const { return IsEmpty() ? &pieces_ : nullptr; }

  // Each throws 0x980001 for 2^32 or more bytes or elements, before it
  // appends anything.
  template <FixedField T>
  void Write(const T& value) {
    Write(ConstBuffer(&value, sizeof(T)));
  }
  void Write(const std::string& value) {
    WritePrefix(value.size());
    Write(ConstBuffer(value.data(), value.size()));
  }
  template <FixedField T>
  void Write(const std::vector<T>& values) {
    WritePrefix(values.size());
    Write(ConstBuffer(values.data(), values.size() * sizeof(T)));
  }
  void Write(const std::vector<std::string>& values) {
    WritePrefix(values.size());
    for (const std::string& value : values) Write(value);
  }
  template <FixedField... Ts>
  void Write(const std::tuple<Ts...>& value) {
    std::apply([this](const Ts&... elements) { (Write(elements), ...); }, value);
  }
  template <FieldRecord T>
  void Write(const T& record) {
    std::apply([this](const auto&... fields) { (this->Write(fields), ...); },
               WireFields<T>::Tie(record));
  }
  template <StringKeyedMap M>
  void Write(const M& map) {
    WritePrefix(map.size());
    for (const auto& [key, value] : map) {
      Write(key);
      Write(value);
    }
  }
  // The entries are referred to, not copied.
  template <FixedField V>
  void Write(const EncodedNameList<V>& list) {
    WritePrefix(list.size());
    Write(ConstBuffer(list.GetEntries().data(), list.GetEntries().size()));
  }
  // Must be the last field of its part: it travels after the gather send.
  void Write(const FileRegion& region) { AddTask(std::make_shared<SendTask<FileRegion>>(region)); }

 private:
  void WritePrefix(uint64_t count) {
    CheckWrittenCount(count);
    const uint32_t prefix = static_cast<uint32_t>(count);
    WriteCopy(ConstBuffer(&prefix, sizeof(prefix)));
  }

  // Pieces up to this size are copied: below it an iovec of its own costs
  // more than the copy.
  static constexpr uint64_t kCopiedPiece = 64;
  static constexpr uint64_t kInlineCopies = 128;
  static constexpr uint64_t kCopyBlock = 4096;

  GatherList pieces_;
  // Copies go into the inline block first, then into heap blocks.
  char inline_copies_[kInlineCopies];
  char* copy_next_ = inline_copies_;
  uint64_t copy_room_ = kInlineCopies;
  std::vector<std::unique_ptr<char[]>> copy_blocks_;
  // Where the last piece ends when it is a copy, so that the next copy
  // right behind it extends it; null otherwise.
  const char* copied_end_ = nullptr;
};

}  // namespace Vardent
