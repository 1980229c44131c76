// One record of the journal as the journal sees it: a numbered,
// time-stamped change that it stores, replays and completes.
#pragma once

#include <cstdint>
#include <string>

#include "common/buffer.h"
#include "common/exception.h"
#include "common/serializable.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/transactions_journal/transaction_serialization_traits.h"

namespace Vardent {

// Each class is one kind of change; the journal makes them through the
// factory it is given and knows no class. A record's body, written by
// Serialize, is:
//   index   uint64, little-endian
//   time    uint64, little-endian: wall-clock microseconds since the epoch
//   then the class's own fields (strings as a uint64 length and the bytes).
class JournalRecord : public Serializable<uint64_t, TransactionSerializationTraits>,
                      public LoggingLib::LoggingClassStatic {
 public:
  // Bytes of index and time, the head of every body.
  static constexpr uint64_t kBaseSize = 16;
  // The largest body the journal writer can take: its 64 KiB buffer less a
  // partial page it may still hold and the record's size, CRC and type id.
  static constexpr uint64_t kMaxBodySize = 65536 - 4096 - 24;

  JournalRecord() = default;
  JournalRecord(const JournalRecord&) = delete;
  JournalRecord& operator=(const JournalRecord&) = delete;
  ~JournalRecord() override = default;

  // Classes write their fields after these and add their size to this one.
  void Serialize(MutableBuffer& buffer,
                 const TransactionSerializationTraits& context) const override;
  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override;
  uint64_t GetSize() const override { return kBaseSize; }

  uint64_t GetIndex() const { return index_; }
  uint64_t GetTime() const { return time_; }

  // Writes the record's one-line description at Debug.
  virtual void Describe() const = 0;
  // Applies the change to the database: at replay, and on the road of a
  // new change. An Error of the database operation is logged at Minor and
  // thrown on; nothing is completed. `debug`: whether the caller's run
  // logs at Debug, tested once for the run.
  virtual void Apply(bool debug) = 0;
  // Asks the processor for the bytes of its fields that live apart from
  // the object (a path's characters): a replay calls it some records
  // before applying, as they were written on another core.
  virtual void PrefetchFields() const {}
  // Once with the result of the record's write (or of what refused it).
  virtual void Complete(const Error& result) = 0;
  // Sends the change to the slave at `host` and logs its answer: the
  // journal answering a slave's inquiry.
  virtual void SendToSlave(const std::string& host) = 0;

 protected:
  uint64_t index_ = 0;  // 0 until numbered
  uint64_t time_ = 0;
};

}  // namespace Vardent
