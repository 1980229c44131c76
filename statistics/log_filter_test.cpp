// The Log statistic filter: the lines it writes under its context, and the tickets it passes on.
#include "statistics/log_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "logging_lib/log_writer_test_util.h"
#include "statistics/ticket.h"

namespace StatisticLib::Filters {
namespace {

using LoggingLib::testing::CapturedStreams;
using LoggingLib::testing::MakeWriter;
using LoggingLib::testing::WithoutColours;

// Sends tickets through Log filters while a writer captures standard output, then checks both the
// lines and the ownership of the tickets. The writer is stopped before the output is compared,
// because its closing line is part of the expected text.
TEST(StatisticLogFilterTest, LogsEachTicketAndPassesItOn) {
  CapturedStreams streams;
  auto writer = MakeWriter(
      "<Cout><WithTimestamp>0</WithTimestamp>"
      "<Filter><Severity><Normal>Debug</Normal></Severity></Filter></Cout>");
  Log with_context("Stats");
  Log without_context("");

  writer->Start();
  std::unique_ptr<Ticket> add = std::make_unique<TicketT<kAdd>>("Files", 1);
  const auto passed = with_context.Process(add);
  std::unique_ptr<Ticket> subtract = std::make_unique<TicketT<kSubtract>>("Locks", 7);
  without_context.Process(subtract);
  std::unique_ptr<Ticket> set = std::make_unique<TicketT<kSet>>("State", -2);
  without_context.Process(set);
  writer->Stop();

  ASSERT_NE(passed, nullptr);
  EXPECT_EQ(passed->GetName(), "Files");
  EXPECT_EQ(passed->GetAmount(), 1);
  // Process moves the ticket out of the caller's pointer into its result.
  EXPECT_EQ(add, nullptr);
  // The kind's character stands directly before the amount, so a set to -2 reads "=-2". Only the
  // filter built with a text prefixes its line.
  EXPECT_EQ(WithoutColours(streams.Out()),
            "... ; --- Logging system starting. ---\n"
            "    ; Stats: Files:+1\n"
            "    ; Locks:-7\n"
            "    ; State:=-2\n"
            "... ; --- Logging system stopping. ---\n");
}

// The writer has no Severity filter here, so the Debug line is not written, yet the ticket must
// still come through.
TEST(StatisticLogFilterTest, WithoutDebugOnlyPassesTicketsOn) {
  CapturedStreams streams;
  auto writer = MakeWriter("<Cout><WithTimestamp>0</WithTimestamp></Cout>");
  Log filter("Stats");
  writer->Start();
  std::unique_ptr<Ticket> ticket = std::make_unique<TicketT<kAdd>>("Files", 1);
  EXPECT_NE(filter.Process(ticket), nullptr);
  std::unique_ptr<Ticket> none;
  // An empty pointer must return before the name is read for the message.
  EXPECT_EQ(filter.Process(none), nullptr);
  writer->Stop();
  EXPECT_EQ(WithoutColours(streams.Out()),
            "... ; --- Logging system starting. ---\n"
            "... ; --- Logging system stopping. ---\n");
}

}  // namespace
}  // namespace StatisticLib::Filters
