// The base of transactions: one numbered, time-stamped change of the namespace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/buffer.h"
#include "common/exception.h"
#include "common/serializable.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/transactions_journal/transaction_serialization_traits.h"

namespace Vardent {

// Each class applies one database operation with its fields. Its journal
// body, written by Serialize, is:
//   index   uint64, little-endian
//   time    uint64, little-endian: wall-clock microseconds since the epoch
//   then the class's own fields (strings as a uint64 length and the bytes).
// Held through std::shared_ptr by everyone who keeps it beyond a call. A
// transaction is completed at most once per handler; the queue, the journal
// and the replication each take their turn in order, so its fields need no
// lock.
class Transaction : public Serializable<uint64_t, TransactionSerializationTraits>,
                    public LoggingLib::LoggingClassStatic,
                    public std::enable_shared_from_this<Transaction> {
 public:
  using Handler = std::function<void(const Error&)>;

  // Bytes of index and time, the head of every body.
  static constexpr uint64_t kBaseSize = 16;

  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() override = default;

  // Classes write their fields after these and add their size to this one.
  void Serialize(MutableBuffer& buffer,
                 const TransactionSerializationTraits& context) const override;
  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override;
  uint64_t GetSize() const override { return kBaseSize; }

  // Writes the transaction's one-line description at Debug.
  virtual void Describe() const = 0;

  // Applies the transaction to the database. An Error of the database
  // operation completes the transaction with it, is logged at Minor and
  // thrown on.
  void Apply();

  // Sends the transaction to the slave at `host` and logs its answer. The
  // replication requests override it; this one only logs that nothing was sent.
  virtual void SendToSlave(const std::string& host);

  // Calls the last pending handler with `result` and drops it; nothing when
  // none is left.
  void Complete(const Error& result);

  // Numbers the transaction and stamps it with the current wall-clock time.
  void SetIndex(uint64_t index);

  uint64_t GetIndex() const { return index_; }
  uint64_t GetTime() const { return time_; }
  bool IsUnchanged() const { return unchanged_; }
  // Whether it was executed as Master or Solo: only then may the database
  // judge leases and invent lock ids. False on a slave and in replay.
  bool IsMainState() const;

 protected:
  // Calls the class's database operation with its fields.
  virtual void DoApply() = 0;

  // The database operation changed nothing: nothing is journaled or sent.
  void SetUnchanged() { unchanged_ = true; }
  // The replication state when the transaction was executed.
  void SetState(uint8_t state) { state_ = state; }
  // Complete calls the handlers last added first.
  void AddHandler(Handler handler) { handlers_.push_back(std::move(handler)); }

 private:
  uint64_t index_ = 0;  // 0 until numbered
  uint64_t time_ = 0;
  bool unchanged_ = false;
  uint8_t state_ = 0;  // 0 for one read back from the journal
  std::vector<Handler> handlers_;
};

}  // namespace Vardent
