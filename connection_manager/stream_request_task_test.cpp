// The parts around a stream request's stream phase, on a real loopback connection.
#include "connection_manager/stream_request_task.h"

#include <gtest/gtest.h>

#include <string>

#include "connection_manager/task_test_util.h"

namespace Vardent::testing {
namespace {

// After the stream phase: one number.
class Transfer : public StreamRequest {
 public:
  uint64_t GetType() override { return 0x77; }
  bool WriteRequestHeader(RequestTaskBase&) override { return true; }
  bool ReadRequestHeader(RequestTaskBase&) override { return true; }
  bool WriteResponseHeader(RequestTaskBase&) override { return true; }
  bool Succeeded() override { return GetResult() == 0; }
  // One visitor serves both directions: the sending side writes `total` and the receiving side
  // fills it in, depending on the task's IsOutput.
  void VisitPostStream(RequestTaskBase& task) override { task.Process(std::tie(total)); }

  uint64_t total = 0;
};

class StreamRequestTaskTest : public ChainTest {};

// The server sends the result code, then the values only for code 0; the
// client reads them the same way.
TEST_F(StreamRequestTaskTest, FinalPartCarriesResultCodeAndValuesOnlyOnSuccess) {
  for (const int32_t code : {0, 0x980028}) {
    auto served = std::make_shared<Transfer>();
    served->SetResult(code);
    served->total = 9;
    // The task succeeds for both codes. A nonzero result code is data that was delivered
    // correctly, so it ends the part without failing the chain.
    ASSERT_EQ(Run(std::make_shared<FinalRequestTask<true>>(served, true), socket_).code, 0u);
    // Numbers travel low byte first. Code 0 is followed by 9 as a u64, 12 bytes in all; 0x980028
    // becomes 28 00 98 00 and nothing follows.
    const std::string expected =
        code == 0 ? Bytes("00 00 00 00 09 00 00 00 00 00 00 00") : Bytes("28 00 98 00");
    EXPECT_EQ(ReadRaw(raw_, expected.size()), expected);
    EXPECT_TRUE(NothingMore(raw_));
    // The flag is set only when the values are visited, a step that a nonzero code skips.
    EXPECT_EQ(served->HasPostStreamPart(), code == 0);

    auto client = std::make_shared<Transfer>();
    // The client is fed exactly the bytes the server produced, so the two sides are checked
    // against each other. After a failure code `total` keeps its initial 0.
    WriteRaw(raw_, expected);
    ASSERT_EQ(Run(std::make_shared<FinalRequestTask<false>>(client, true), socket_).code, 0u);
    EXPECT_EQ(client->GetResult(), code);
    EXPECT_EQ(client->total, code == 0 ? 9u : 0u);
  }
}

TEST_F(StreamRequestTaskTest, StreamPhaseRunsTheRequestsFunctionOnce) {
  auto request = std::make_shared<Transfer>();
  int runs = 0;
  // Finishing with an error shows that the function's own result reaches the completion unchanged.
  // The function must be set before Make, which takes it out of the request.
  request->SetStreamFunction([&runs](const std::shared_ptr<StreamTask>& task) {
    ++runs;
    task->Finish(Network::testing::TestError(0x980777));
  });
  auto task = RequestStreamTask::Make(request);
  EXPECT_EQ(request->GetStreamTask(), task);
  EXPECT_EQ(task->GetRequest(), request);
  EXPECT_EQ(Run(task, socket_).code, 0x980777u);
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace Vardent::testing
