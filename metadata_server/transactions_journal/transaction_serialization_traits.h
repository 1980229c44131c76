// The context of a journal record's Serialize and Deserialize.
#pragma once

namespace Vardent {

// It carries nothing; the records' classes come from the journal's factory.
class TransactionSerializationTraits {
 public:
  virtual ~TransactionSerializationTraits() = default;
};

}  // namespace Vardent
