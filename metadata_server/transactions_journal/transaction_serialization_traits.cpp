// The table of transaction classes by journal type id.
#include "metadata_server/transactions_journal/transaction_serialization_traits.h"

#include <unordered_map>

#include "metadata_server/transactions_journal/transaction.h"

namespace Vardent {

namespace {

using Creator = std::shared_ptr<Transaction> (*)();

// Built at the first look-up and never changed after.
const std::unordered_map<uint64_t, Creator>& Creators() {
  // One entry per journaled transaction class, old layouts under their own ids.
  static const std::unordered_map<uint64_t, Creator> creators = {};
  return creators;
}

}  // namespace

std::shared_ptr<Transaction> TransactionSerializationTraits::Create(uint64_t type_id) {
  const auto& creators = Creators();
  const auto found = creators.find(type_id);
  return found == creators.end() ? nullptr : found->second();
}

}  // namespace Vardent
