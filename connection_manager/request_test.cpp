// Short-request framing on a real loopback connection: headers, fields,
// handlers and failure answers.
#include "connection_manager/request.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "connection_manager/dispatcher.h"
#include "connection_manager/request_task.h"
#include "connection_manager/task_test_util.h"
#include "trace/formatter.h"

namespace Vardent::testing {
namespace {

// Drives request tasks against one end of a loopback connection while the test plays the peer with
// raw bytes on the other, so the exact wire layout is checked. Two small request types supply the
// cases: one has no fields, the other takes a name and answers with a number. On the server side
// the order is fixed: read the fields, run the handler, store its result, then write the answer
// that this result shapes. The last tests need no connection and check task direction, the initial
// result and error wrapping.
class Ping : public BasicRequestT<0x0102030405060708> {};

// Request field: a name; response field: a number.
class Lookup : public BasicRequestT<0x1111> {
 public:
  // The tie holds references, so a task that reads decodes straight into the member.
  void VisitParameters(RequestTaskBase& task) override { task.Process(std::tie(name)); }
  void VisitResponse(RequestTaskBase& task) override { task.Process(std::tie(number)); }

  std::string name;
  // The zero start matters: it is the number sent when no handler is set, and it shows that a
  // failed response left the field alone.
  uint64_t number = 0;
};

// A response field that cannot be encoded.
class Unencodable : public Lookup {
 public:
  // Only the response fails; the name is still read through the inherited VisitParameters.
  void VisitResponse(RequestTaskBase&) override { throw std::length_error("too long"); }
};

// Copies the value in the machine's byte order, so the expected bytes match the wire on a
// little-endian host.
std::string U64(uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }
std::string U32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

class RequestTest : public ChainTest {
 protected:
  // The server's side of one request: read invoke id and fields, run the
  // handler, write the response. Returns the bytes the client receives.
  std::string Serve(const std::shared_ptr<BasicRequest>& request, const std::string& sent,
                    size_t answer_size) {
    // What is sent starts at the invoke id; the request's type is not part of it.
    WriteRaw(raw_, sent);
    EXPECT_EQ(Run(MakeRequestTask<true, false>(request), socket_).code, 0u);
    Awaited handled;
    RunHandler(request->TakeHandler(), handled.Get());
    // The result must be stored before the response task runs: it decides the code in the header
    // and whether fields follow.
    request->SetResultFrom(ErrorOfCode(handled.Wait().code));
    EXPECT_EQ(Run(MakeRequestTask<true, true>(request), socket_).code, 0u);
    return ReadRaw(raw_, answer_size);
  }
  static Error ErrorOfCode(uint32_t code) {
    return code == 0 ? Success() : Network::testing::TestError(code);
  }
};

TEST_F(RequestTest, RequestWithoutFieldsIsSixteenBytes) {
  auto ping = std::make_shared<Ping>();
  ping->SetInvokeId(0x8000000000000000);
  ASSERT_EQ(Run(MakeRequestTask<false, false>(ping), socket_).code, 0u);
  EXPECT_EQ(ReadRaw(raw_, 16), Bytes("08 07 06 05 04 03 02 01 00 00 00 00 00 00 00 80"));
  EXPECT_TRUE(NothingMore(raw_));
}

// Each row: invoke id, handler, expected answer. The answer echoes the
// invoke id; fields follow only a success.
TEST_F(RequestTest, ServerAnswersWithCodeInvokeIdAndFieldsOnlyOnSuccess) {
  struct Row {
    const char* name;
    uint64_t invoke_id;
    std::function<void(Lookup&)> install;
    uint32_t code;
  };
  const std::vector<Row> rows = {
      {"asynchronous handler", 0,
       [](Lookup& r) {
         r.SetHandler([&r](RequestCompletion completion) {
           r.number = r.name.size();
           completion(Success());
         });
       },
       0},
      {"synchronous callback", 0x8000000000000000,
       [](Lookup& r) { r.SetHandler([&r] { r.number = r.name.size(); }); }, 0},
      {"no handler", 5, [](Lookup&) {}, 0},
      {"callback throws Error", 0x8000000000000000,
       [](Lookup& r) {
         r.SetHandler([&r] {
           // Set before the throw, to show that a changed field is still not sent when the handler
           // fails.
           r.number = 1;
           throw Network::testing::TestError(0x980028);
         });
       },
       0x980028},
      {"callback throws runtime_error", 7,
       [](Lookup& r) { r.SetHandler([] { throw std::runtime_error("no"); }); }, 0x980001},
      {"handler throws Error", 8,
       [](Lookup& r) {
         r.SetHandler([](RequestCompletion) { throw Network::testing::TestError(0x980777); });
       },
       0x980777},
  };
  for (const Row& row : rows) {
    auto request = std::make_shared<Lookup>();
    row.install(*request);
    // The name is a four-byte length, 3, then "abc". A failure takes 4 + 8 = 12 bytes for code and
    // invoke id; a success adds the 8-byte number, giving 20.
    const std::string answer =
        Serve(request, U64(row.invoke_id) + Bytes("03 00 00 00 61 62 63"), row.code ? 12 : 20);
    EXPECT_EQ(request->name, "abc") << row.name;
    std::string expected = U32(row.code) + U64(row.invoke_id);
    if (row.code == 0) expected += U64(request->number);
    EXPECT_EQ(answer, expected) << row.name;
    // All rows share one connection, so a stray byte would also shift the next row's answer.
    EXPECT_TRUE(NothingMore(raw_)) << row.name;
  }
}

TEST_F(RequestTest, ResponseThatCannotBeEncodedIsAnsweredByTheFailureHeader) {
  auto request = std::make_shared<Unencodable>();
  const std::string answer = Serve(request, U64(9) + Bytes("00 00 00 00"), 12);
  // With no handler the result was success, yet the encoding exception replaces it before any byte
  // of a success header goes out.
  EXPECT_EQ(answer, U32(0x980001) + U64(9));
  EXPECT_TRUE(NothingMore(raw_));
}

TEST_F(RequestTest, ClientReadsResponseFieldsOnlyAfterSuccess) {
  for (const int32_t code : {0, 0x980028}) {
    auto request = std::make_shared<Lookup>();
    request->SetResult(code);  // as the client dispatcher stores it from the header
    WriteRaw(raw_, U64(42));
    ASSERT_EQ(Run(MakeRequestTask<false, true>(request), socket_).code, 0u);
    EXPECT_EQ(request->number, code == 0 ? 42u : 0u);
    // A failure's fields were never read: the bytes still wait.
    if (code != 0) {
      // Asks for up to 10 bytes and gets exactly the 8 that were written.
      EXPECT_EQ(ReadSome(socket_->GetHandle(), 10), U64(42));
    }
  }
}

TEST(RequestTaskT, IsOutputWhenTheSideSendsThePart) {
  auto request = std::make_shared<Ping>();
  // The first flag is true on the server, the second for the response; a part is output when both
  // are equal.
  EXPECT_TRUE((RequestTaskT<false, false>(request).IsOutput()));
  EXPECT_FALSE((RequestTaskT<false, true>(request).IsOutput()));
  EXPECT_FALSE((RequestTaskT<true, false>(request).IsOutput()));
  EXPECT_TRUE((RequestTaskT<true, true>(request).IsOutput()));
}

TEST(RequestObject, FreshRequestHasNotSucceeded) {
  Ping ping;
  // Zero means success, so an unfinished request needs another value to avoid passing for a
  // successful one.
  EXPECT_EQ(ping.GetResult(), -1);
  EXPECT_FALSE(ping.Succeeded());
  EXPECT_EQ(ping.GetType(), 0x0102030405060708u);
}

TEST(RequestObject, ConnectionShutdownErrorCarriesItsCause) {
  const Error error = MakeConnectionShutdownError(Network::testing::TestError());
  EXPECT_EQ(error.GetCode(), 0x980191u);
  EXPECT_NE(ErrorToText(error).find("test error"), std::string::npos) << ErrorToText(error);
}

}  // namespace
}  // namespace Vardent::testing
