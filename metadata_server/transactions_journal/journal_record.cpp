// The head of every journal record's body.
#include "metadata_server/transactions_journal/journal_record.h"

#include "common/buffer_serialization.h"

namespace Vardent {

void JournalRecord::Serialize(MutableBuffer& buffer,
                              const TransactionSerializationTraits& /*context*/) const {
  buffer << index_ << time_;
}

void JournalRecord::Deserialize(ConstBuffer& buffer,
                                const TransactionSerializationTraits& /*context*/) {
  buffer >> index_ >> time_;
}

}  // namespace Vardent
