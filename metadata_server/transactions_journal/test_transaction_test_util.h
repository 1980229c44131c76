// A small transaction class of the tests' own: a path and a lock id in its body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/buffer_serialization.h"
#include "metadata_server/transaction.h"
#include "metadata_server/transactions_journal/transactions_journal_format.h"

namespace Vardent::testing {

class TestTransaction : public Transaction {
 public:
  static constexpr uint64_t kTypeId = 0x7E57000000000001;

  void Serialize(MutableBuffer& buffer,
                 const TransactionSerializationTraits& context) const override {
    Transaction::Serialize(buffer, context);
    buffer << path << lock_id;
  }
  void Deserialize(ConstBuffer& buffer, const TransactionSerializationTraits& context) override {
    Transaction::Deserialize(buffer, context);
    buffer >> path >> lock_id;
  }
  uint64_t GetTypeId() const override { return kTypeId; }
  uint64_t GetSize() const override { return Transaction::GetSize() + 8 + path.size() + 8; }
  void Describe() const override {}
  std::shared_ptr<BasicRequest> MakeSlaveRequest() override { return nullptr; }
  void SendToSlave(const std::string& host) override {
    if (on_send) on_send(*this, host);
  }

  using Transaction::AddHandler;
  using Transaction::SetState;
  using Transaction::SetUnchanged;

  std::string path;
  uint64_t lock_id = 0;
  // What DoApply does; may throw.
  std::function<void(TestTransaction&)> on_apply;
  // What SendToSlave does.
  std::function<void(TestTransaction&, const std::string&)> on_send;

 protected:
  void DoApply() override {
    if (on_apply) on_apply(*this);
  }
};

// The journal factory that knows the test class alone.
inline TransactionsJournalFormat::Factory TestFactory() {
  return [](uint64_t type_id) -> std::shared_ptr<TransactionsJournalFormat::JournalObject> {
    if (type_id == TestTransaction::kTypeId) return std::make_shared<TestTransaction>();
    return nullptr;
  };
}

}  // namespace Vardent::testing
