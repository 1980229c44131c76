// Checks of received and written lengths.
#include "connection_manager/field_limits.h"

#include "common/exception.h"
#include "connection_manager/request_memory.h"
#include "connection_manager/task.h"

namespace Vardent {

namespace {
// Keeps one running budget per chain, receive_budget, for what a peer can make this process hold.
// Charges lower it, element counts are only compared with it, and a failed check ends in
// ThrowFieldLimit.
constexpr char kSourceFile[] = "connection_manager/field_limits";
}  // namespace

void ThrowFieldLimit(uint64_t length, uint64_t limit) {
  VARDENT_THROW(0x980001, kSourceFile, 13, "ThrowFieldLimit",
                "Field length %1% exceeds the limit %2%.", length, limit);
}

void ChargeReceiveBudget(ChainState& state, uint64_t bytes) {
  // Compared before the subtraction, which would otherwise wrap the unsigned budget to a huge one.
  if (bytes > state.receive_budget) ThrowFieldLimit(bytes, state.receive_budget);
  state.receive_budget -= bytes;
}

void ChargeDecodedMemory(ChainState& state, uint64_t bytes) {
  // The budget goes first: when it throws, the request's memory is not charged.
  ChargeReceiveBudget(state, bytes);
  if (state.memory != nullptr) state.memory->Add(bytes);
}

uint64_t HeapSlack(const std::string& value) {
  // Shorter strings live inside the object.
  constexpr uint64_t kInlineCapacity = 15;
  if (value.capacity() <= kInlineCapacity) return 0;
  // With capacity 30 and size 20, the 31 bytes including the terminator take a block of 48,
  // leaving 28.
  return HeapBlockBytes(value.capacity() + 1) - value.size();
}

void CheckReceivedCount(const ChainState& state, uint64_t count, uint64_t min_wire_size) {
  // count < 2^32 and sizes are small: the product cannot overflow.
  if (count * min_wire_size > state.receive_budget) {
    ThrowFieldLimit(count * min_wire_size, state.receive_budget);
  }
}

void CheckWrittenCount(uint64_t count) {
  if (count >= kMaxPrefixedCount) ThrowFieldLimit(count, kMaxPrefixedCount - 1);
}

}  // namespace Vardent
