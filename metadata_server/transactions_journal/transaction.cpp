// The transaction's journal head, application and completion.
#include "metadata_server/transactions_journal/transaction.h"

#include <utility>

#include "common/buffer_serialization.h"
#include "common/clock.h"
#include "logging_lib/level.h"

namespace Vardent {

namespace {

// Replication states in which the server decides for itself.
constexpr uint8_t kStateMaster = 2;
constexpr uint8_t kStateSolo = 4;

}  // namespace

void Transaction::Serialize(MutableBuffer& buffer,
                            const TransactionSerializationTraits& /*context*/) const {
  // Deserialize must read these in the same order, ahead of the derived class's fields.
  buffer << index_ << time_;
}

void Transaction::Deserialize(ConstBuffer& buffer,
                              const TransactionSerializationTraits& /*context*/) {
  buffer >> index_ >> time_;
}

// Success completes nothing here; the handlers stay pending. Only an Error is caught, and any
// other exception passes through without completing or logging.
void Transaction::Apply() {
  VARDENT_LOG(*this, LoggingLib::Debug, "Applying transaction #%x1%", index_);
  try {
    DoApply();
  } catch (const Error& error) {
    // The handler hears of the failure before the caller does, since the rethrow comes last.
    Complete(error);
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Can't apply transaction #%x1% to database. Reason: {%2%}", index_, error);
    throw;
  }
}

void Transaction::SendToSlave(const std::string& host) {
  VARDENT_LOG(*this, LoggingLib::Minor, "Transaction #%x1% not sent to %2%: no replication requests.",
              index_, host);
}

void Transaction::Complete(const Error& result) {
  if (handlers_.empty()) return;
  // Moved out and popped before the call, so the handler may itself add or complete handlers
  // without disturbing the one running.
  Handler handler = std::move(handlers_.back());
  handlers_.pop_back();
  handler(result);
}

void Transaction::SetIndex(uint64_t index) {
  index_ = index;
  // Numbering again also renews the time; Deserialize restores both as written.
  time_ = GetSystemTime();
}

// The default state 0 is neither, so a transaction without SetState answers false.
bool Transaction::IsMainState() const { return state_ == kStateMaster || state_ == kStateSolo; }

}  // namespace Vardent
