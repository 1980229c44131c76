// Tickets: applying each kind to a kept value, wrap-around, copies and renames.
#include "statistics/ticket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace StatisticLib {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::unique_ptr<Ticket> Make(Type kind, int64_t value) {
  switch (kind) {
    case kSet:
      return std::make_unique<TicketT<kSet>>("N", value);
    case kAdd:
      return std::make_unique<TicketT<kAdd>>("N", value);
    case kSubtract:
      return std::make_unique<TicketT<kSubtract>>("N", value);
  }
  return nullptr;
}

TEST(TicketTest, AppliesItsKindWithWrapAround) {
  struct Case {
    Type kind;
    int64_t value;
    int64_t before;
    int64_t after;
  };
  const Case cases[] = {
      {kSet, 7, 5, 7},
      {kAdd, 7, 5, 12},
      {kSubtract, 7, 5, -2},
      {kAdd, 1, kMax, kMin},
      {kSubtract, 1, kMin, kMax},
      {kAdd, kMin, kMin, 0},
      {kSubtract, kMin, 0, kMin},
      {kSet, -3, kMax, -3},
  };
  for (const Case& c : cases) {
    int64_t accumulator = c.before;
    Make(c.kind, c.value)->GetValue(accumulator);
    EXPECT_EQ(accumulator, c.after) << static_cast<char>(c.kind) << c.value << " on " << c.before;
  }
}

TEST(TicketTest, ClonesKeepKindAndValue) {
  const auto ticket = std::make_unique<TicketT<kSubtract>>("Files", 7);
  EXPECT_EQ(ticket->GetType(), kSubtract);
  EXPECT_EQ(static_cast<char>(ticket->GetType()), '-');
  EXPECT_EQ(ticket->GetAmount(), 7);  // the operand, not its effect

  const auto same = ticket->Clone();
  const auto renamed = ticket->Clone("X");
  for (const auto* copy : {same.get(), renamed.get()}) {
    EXPECT_EQ(copy->GetType(), kSubtract);
    EXPECT_EQ(copy->GetAmount(), 7);
  }
  EXPECT_EQ(same->GetName(), "Files");
  EXPECT_EQ(renamed->GetName(), "X");
  EXPECT_EQ(ticket->GetName(), "Files");
}

}  // namespace
}  // namespace StatisticLib
