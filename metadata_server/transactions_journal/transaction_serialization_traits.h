// The factory that turns a journal record's type id into an empty transaction.
#pragma once

#include <cstdint>
#include <memory>

namespace Vardent {

class Transaction;

// Also the context handed to every transaction's Serialize and Deserialize;
// it carries nothing.
class TransactionSerializationTraits {
 public:
  virtual ~TransactionSerializationTraits() = default;

  // A new, default-made transaction of the class journaled under `type_id`,
  // or null for an id that no class has.
  static std::shared_ptr<Transaction> Create(uint64_t type_id);
};

}  // namespace Vardent
