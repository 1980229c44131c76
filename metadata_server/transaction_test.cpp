// The transaction base: journal head, application, completion, factory.
#include "metadata_server/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/clock.h"
#include "common/file_test_util.h"
#include "metadata_server/transaction_factory.h"
#include "metadata_server/transactions_journal/test_transaction_test_util.h"

namespace Vardent {
namespace {

using testing::ErrorOf;
using testing::TestTransaction;

// These tests pin down the base class through TestTransaction, whose apply step is the replaceable
// on_apply callback. Serialize and Deserialize are checked as an exact round trip, and Apply,
// Process and Complete are checked for who reports a result and how often. Completion handlers are
// state that Complete uses up, so the order of calls within a test matters. The last test covers
// the factory's answer to ids it has no class for.
TEST(TransactionTest, BodyIsIndexTimeThenTheClassFieldsAndGetSizeIsExact) {
  TestTransaction written;
  written.SetIndex(0x2A);
  written.path = "/dir/file";
  written.lock_id = 0x1122334455667788;
  // Five spare bytes let the next check measure what Serialize really wrote, because the target
  // shrinks as it is filled.
  std::vector<unsigned char> bytes(written.GetSize() + 5);
  MutableBuffer target(bytes.data(), bytes.size());
  const TransactionSerializationTraits traits;
  written.Serialize(target, traits);
  EXPECT_EQ(bytes.size() - target.GetSize(), written.GetSize());
  // Index and time take 16 bytes, the path 8 for its length plus 9 characters, and the lock id 8,
  // so 41 in total.
  EXPECT_EQ(written.GetSize(), 16 + 8 + written.path.size() + 8);
  EXPECT_EQ(bytes[0], 0x2A);  // index first, little-endian

  TestTransaction read;
  // The source ends exactly at the record's size, so the zero remainder below shows that reading
  // consumes as much as writing produced.
  ConstBuffer source(bytes.data(), written.GetSize());
  read.Deserialize(source, traits);
  EXPECT_EQ(source.GetSize(), 0u);
  EXPECT_EQ(read.GetIndex(), 0x2Au);
  EXPECT_EQ(read.GetTime(), written.GetTime());
  EXPECT_EQ(read.path, written.path);
  EXPECT_EQ(read.lock_id, written.lock_id);
}

TEST(TransactionTest, SetIndexStampsTheWallClock) {
  TestTransaction transaction;
  const uint64_t before = GetSystemTime();
  transaction.SetIndex(7);
  EXPECT_EQ(transaction.GetIndex(), 7u);
  // Both bounds are inclusive because the clock may not advance between two readings.
  EXPECT_GE(transaction.GetTime(), before);
  EXPECT_LE(transaction.GetTime(), GetSystemTime());
}

TEST(TransactionTest, OnlyMasterAndSoloAreMainStates) {
  // Indexed by state number: only 2 and 4 count as main.
  const bool expected[] = {false, false, true, false, true, false};
  for (uint8_t state = 0; state < 6; ++state) {
    TestTransaction transaction;
    transaction.SetState(state);
    EXPECT_EQ(transaction.IsMainState(), expected[state]) << int{state};
  }
  EXPECT_FALSE(TestTransaction().IsMainState());  // read back from a journal
}

TEST(TransactionTest, CompleteTakesTheLastHandlerOnceAndThenNothing) {
  TestTransaction transaction;
  std::vector<std::string> calls;
  transaction.AddHandler(
      [&](const Error& result) { calls.push_back("first " + std::to_string(result.GetCode())); });
  transaction.AddHandler(
      [&](const Error& result) { calls.push_back("second " + std::to_string(result.GetCode())); });
  // More than the list keeps in place.
  transaction.AddHandler(
      [&](const Error& result) { calls.push_back("third " + std::to_string(result.GetCode())); });
  transaction.Complete(Success());
  transaction.Complete(Success());
  // Two handlers are already used up, so the error reaches only the first one added; the fourth
  // call finds none left and does nothing.
  transaction.Complete(VARDENT_ERROR(0x980097, "test", 1, "Test", "failed"));
  transaction.Complete(Success());
  EXPECT_EQ(calls,
            (std::vector<std::string>{"third 0", "second 0", "first " + std::to_string(0x980097)}));
}

TEST(TransactionTest, ApplyRunsTheDatabaseOperation) {
  TestTransaction transaction;
  int applied = 0;
  transaction.on_apply = [&](TestTransaction&) { ++applied; };
  bool completed = false;
  transaction.AddHandler([&](const Error&) { completed = true; });
  transaction.Apply();
  EXPECT_EQ(applied, 1);
  EXPECT_FALSE(completed);  // success is completed by whoever journals it
}

TEST(TransactionTest, AnApplyFailureIsReportedOnceByProcessAndOnlyThrownByApply) {
  TestTransaction transaction;
  transaction.on_apply = [](TestTransaction&) {
    VARDENT_THROW(0x980028, "test", 2, "Apply", "File '%1%' not found", std::string("/x"));
  };
  std::vector<uint32_t> completions;
  transaction.AddHandler([&](const Error& result) { completions.push_back(result.GetCode()); });
  // Apply alone, as a replay runs it: thrown, nothing completed.
  EXPECT_EQ(ErrorOf([&] { transaction.Apply(); }).GetCode(), 0x980028u);
  EXPECT_TRUE(completions.empty());
  // Process: returned and completed once, without a throw.
  Error returned;
  // The handler is still registered because the throwing Apply left it alone, so this call is the
  // one that uses it up.
  EXPECT_NO_THROW(returned = transaction.Process());
  EXPECT_EQ(returned.GetCode(), 0x980028u);
  EXPECT_EQ(completions, std::vector<uint32_t>{0x980028u});
}

TEST(TransactionTest, FactoryKnowsNoIdWithoutAClass) {
  // The middle id belongs to a real class that the factory does not create; an unknown id gives
  // null, not an exception.
  for (const uint64_t type_id : {uint64_t{0}, TestTransaction::kTypeId, ~uint64_t{0}})
    EXPECT_EQ(MakeTransaction(type_id), nullptr) << type_id;
}

}  // namespace
}  // namespace Vardent
