// Messages and contexts: joining, writing into a record, searching labels, stamping.
#include "logging_lib/log_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "logging_lib/level.h"
#include "logging_lib/log_message.h"
#include "trace/formatter.h"

namespace LoggingLib {
namespace {

using Vardent::Trace::Params;
using Vardent::Trace::Text;

// Keeps each written text with its values filled in.
class RecordingRecord : public LogRecordBase {
 public:
  // Each text opens a new line, so the number of lines shows how many labels were written.
  void WriteText(const Text& text) override {
    lines.emplace_back(text.Get() != nullptr ? text.Get() : "<null>");
  }
  // Fills the placeholders of the line added last, so WriteText must have been called before; on
  // an empty list back() would be undefined.
  void WriteParams(const Params& params) override {
    Vardent::Trace::ParamsToTextConverter converter(&lines.back());
    params(converter);
  }
  std::vector<std::string> lines;
};

std::shared_ptr<const LogContextBase> Label(const char* text) {
  // Join calls shared_from_this, so a label must be owned by a shared_ptr from the start.
  return std::make_shared<const LogContext>(Text(text));
}

// The labels of a context as it writes them.
std::vector<std::string> Written(const LogContextBase& context) {
  RecordingRecord record;
  context.Write(&record);
  return record.lines;
}

// A context that is neither a single label nor a set.
class ForeignContext final : public LogContextBase {
 public:
  // The tests only pass this context as the argument of a Join, so the null result is not used.
  std::shared_ptr<const LogContextBase> Join(
      const std::shared_ptr<const LogContextBase>&) const override {
    return nullptr;
  }
  void Write(LogRecordBase*) const override {}
  bool Contains(const char*) const override { return false; }
};

TEST(LogContextTest, JoinBuildsNewSetsInOrder) {
  const auto a = Label("A");
  const auto b = Label("B");
  const auto c = Label("C");
  const auto d = Label("D");
  const auto ab = a->Join(b);
  const auto cd = c->Join(d);

  struct Case {
    const char* name;
    std::shared_ptr<const LogContextBase> joined;
    std::vector<std::string> labels;
  };
  // In the second case the single context hands the join to the set, which appends it; hence C
  // comes last although Join was called on it.
  const Case cases[] = {
      {"single+single", ab, {"A", "B"}},
      {"single+set puts the set first", c->Join(ab), {"A", "B", "C"}},
      {"set+single", ab->Join(c), {"A", "B", "C"}},
      {"set+set", ab->Join(cd), {"A", "B", "C", "D"}},
  };
  for (const auto& test : cases) {
    // Checked before the labels are compared, so a join that returned one of its operands is
    // reported as such.
    ASSERT_NE(dynamic_cast<const LogContextSet*>(test.joined.get()), nullptr) << test.name;
    EXPECT_EQ(Written(*test.joined), test.labels) << test.name;
  }
  // The sets joined from are unchanged.
  EXPECT_EQ(Written(*ab), (std::vector<std::string>{"A", "B"}));

  // Joining nothing, or a context of a kind of its own, gives the context itself.
  const auto foreign = std::make_shared<const ForeignContext>();
  // The pointers are compared, so these lines demand the very same object, not a set with equal
  // labels.
  EXPECT_EQ(a->Join(nullptr), a);
  EXPECT_EQ(ab->Join(nullptr), ab);
  EXPECT_EQ(a->Join(foreign), a);
  EXPECT_EQ(ab->Join(foreign), ab);
}

TEST(LogContextTest, JoinOfAnUnsharedContextThrows) {
  // A local object has no shared_ptr owner, so shared_from_this inside Join throws.
  LogContext loose(Text("Loose"));
  EXPECT_THROW(loose.Join(Label("Other")), std::bad_weak_ptr);
}

TEST(LogContextTest, WriteFillsValuesAndContainsSearchesTheLabelOnly) {
  const auto server =
      std::make_shared<const LogContext>(Text("Server[%1%]"), std::string("10.0.0.7:9000"));
  EXPECT_EQ(Written(*server), (std::vector<std::string>{"Server[10.0.0.7:9000]"}));
  EXPECT_TRUE(server->Contains("Server["));
  // The placeholder is found as it was written, because the search sees the label before its
  // values are filled in; for the same reason the address below is not found.
  EXPECT_TRUE(server->Contains("%1%]"));
  EXPECT_TRUE(server->Contains(""));
  EXPECT_FALSE(server->Contains("10.0.0.7"));

  // The Database label has no other owner; the set keeps it alive through the pointer that Join
  // took.
  const auto set = Label("Database")->Join(server);
  EXPECT_EQ(Written(*set), (std::vector<std::string>{"Database", "Server[10.0.0.7:9000]"}));
  EXPECT_TRUE(set->Contains("Data"));
  // Only the second label has this text, so the search has to go on past the first.
  EXPECT_TRUE(set->Contains("[%1"));
  EXPECT_FALSE(set->Contains("Journal"));

  // An empty label is searched as the empty text.
  const auto empty = std::make_shared<const LogContext>(Text());
  EXPECT_TRUE(empty->Contains(""));
  EXPECT_FALSE(empty->Contains("x"));
}

TEST(LogMessageTest, StampsLevelTimeAndThreadAndMovesContextsAway) {
  const auto contexts = Label("Database");
  const auto before = std::chrono::system_clock::now();
  int32_t expected_thread = 0;
  std::unique_ptr<LogMessage> message;
  // Built on another thread so that the stamp can be told from the test's own thread. The join
  // before the checks makes both variables safe to read without a lock.
  std::thread([&] {
    // The expected number is the low 32 bits of pthread_self() taken as signed, so it can be
    // negative.
    expected_thread = static_cast<int32_t>(static_cast<uint32_t>(pthread_self()));
    message = std::make_unique<LogMessage>(Minor, Text("Deleted %1% chunks."), contexts,
                                           Vardent::Trace::MakeParams(12ul));
  }).join();
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(message->GetLevel(), Minor);
  EXPECT_EQ(message->GetThread(), expected_thread);
  // The creation time must lie between the two clock readings, both converted to nanoseconds, the
  // unit GetTime is compared in.
  EXPECT_GE(
      message->GetTime(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
  EXPECT_LE(message->GetTime(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
  // The same object is expected: a message shares its contexts and does not copy them.
  EXPECT_EQ(message->GetContexts(), contexts);

  RecordingRecord record;
  message->Write(&record);
  EXPECT_EQ(record.lines, (std::vector<std::string>{"Deleted 12 chunks."}));
  message->Write(nullptr);  // nothing to write into

  LogMessage moved(std::move(*message));
  // The unique_ptr still holds the moved-from message, so it may be asked; its contexts pointer
  // has gone over to the new one.
  EXPECT_EQ(message->GetContexts(), nullptr);
  EXPECT_EQ(moved.GetContexts(), contexts);
  EXPECT_STREQ(moved.GetText().Get(), "Deleted %1% chunks.");
}

}  // namespace
}  // namespace LoggingLib
