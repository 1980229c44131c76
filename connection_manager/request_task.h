// The tasks that write and read one part of a request: header and fields.
#pragma once

#include <memory>
#include <tuple>
#include <vector>

#include "connection_manager/buffered_fields.h"
#include "connection_manager/receive_tasks.h"
#include "connection_manager/request.h"
#include "connection_manager/send_tasks.h"
#include "connection_manager/task.h"
#include "network/buffers.h"

namespace Vardent {

// The root of one request part; holds its request for as long as the
// transfer runs. Header operations and visitors append to the last tie task
// of the part, so a part leaves in one gather send or is read by one
// sequence of receives.
class RequestTaskBase : public CompositeTask<RootTask> {
 public:
  explicit RequestTaskBase(std::shared_ptr<BasicRequest> request) : request_(std::move(request)) {}

  // True when the part is written, false when it is read.
  virtual bool IsOutput() const = 0;

  // Starts with the failure recorded by Fail instead of its children.
  void Start() override;

  template <class... Fields>
  void Process(const std::tuple<Fields&...>& fields) {
    if (IsOutput()) {
      Write(fields);
    } else {
      Read(fields);
    }
  }
  template <class... Fields>
  void Write(const std::tuple<Fields&...>& fields) {
    SendTieTask& tie = GetSendTie();
    std::apply([&tie](Fields&... values) { (tie.Write(values), ...); }, fields);
  }
  template <class... Fields>
  void Read(const std::tuple<Fields&...>& fields) {
    if (buffered_reader_ != nullptr) {
      std::apply([this](Fields&... values) { (buffered_reader_->Read(values), ...); }, fields);
      return;
    }
    ReceiveTieTask& tie = GetReceiveTie();
    std::apply([&tie](Fields&... values) { (tie.Read(values), ...); }, fields);
  }

  // The last child, or a new tie task added as the last child.
  SendTieTask& GetSendTie();
  ReceiveTieTask& GetReceiveTie();

  // Makes the part end with `error` when it starts, without a transfer.
  void Fail(const Error& error) { failure_ = error; }
  // Before the start: the pieces of an output part that is exactly one
  // gather send, so that a writer may send them along with others; null for
  // a part with a file region, a recorded failure or nothing to send.
  const GatherList* GetGatherPieces();
  // Before the start: appends those pieces to `pieces` for one gathered
  // send; false, appending nothing, when the part has none.
  bool AppendGatherPieces(std::vector<Network::Piece>& pieces);
  // Before the start: whether the part would finish at once with success,
  // having nothing to transfer and no failure.
  bool IsNothing() const { return failure_.GetCode() == 0 && GetTaskCount() == 0; }

  const std::shared_ptr<BasicRequest>& GetRequest() const { return request_; }

 private:
  friend bool ReadBufferedRequest(BasicRequest& request, ChainState& state);
  friend bool EncodeGatheredAnswer(BasicRequest& request, SendTieTask& tie);

  std::shared_ptr<BasicRequest> request_;
  Error failure_;
  // Set while the fields are read from the read-ahead buffer in place of
  // decoder tasks.
  BufferedFieldReader* buffered_reader_ = nullptr;
  // Set while an answer is encoded into a tie of the caller's.
  SendTieTask* send_tie_ = nullptr;
};

// The server's read of a short request's invoke id and fields when all
// their bytes are in the read-ahead buffer of `state`: decoded on this
// thread and taken from the buffer, charged to the state's budget and
// memory; true. False, with nothing taken, when any byte is missing or the
// memory must wait: the decoder tasks read the request then. A failure to
// decode what was taken is thrown.
bool ReadBufferedRequest(BasicRequest& request, ChainState& state);

// The server's answer to `request`, its result set, encoded into `tie`
// without a task of its own: true when it is exactly one gather send. False
// for anything else (a file region follows, or the encoding failed), the tie
// then to be dropped: MakeRequestTask builds that answer.
bool EncodeGatheredAnswer(BasicRequest& request, SendTieTask& tie);
// Appends the pieces of `list` for one gathered send.
void AppendGatherList(const GatherList& list, std::vector<Network::Piece>& pieces);

// Tells request parts (false) from response parts (true).
template <bool kResponse>
class RequestTaskBaseT : public RequestTaskBase {
 public:
  using RequestTaskBase::RequestTaskBase;
};

// Written when the side is the part's sender: the client writes requests,
// the server writes responses.
template <bool kServer, bool kResponse>
class RequestTaskT : public RequestTaskBaseT<kResponse> {
 public:
  using RequestTaskBaseT<kResponse>::RequestTaskBaseT;
  bool IsOutput() const override { return kServer == kResponse; }
};

// Builds the task of one part without starting it: the header gate, then the
// fields when the gate lets them follow. A field that cannot be encoded (2^32
// or more bytes or elements) or a visitor that throws makes the part fail
// when started, with nothing sent; on the server's response the result code
// becomes that failure's and the 12-byte failure header is written instead.
template <bool kServer, bool kResponse>
std::shared_ptr<RequestTaskT<kServer, kResponse>> MakeRequestTask(
    const std::shared_ptr<BasicRequest>& request);

extern template std::shared_ptr<RequestTaskT<false, false>> MakeRequestTask<false, false>(
    const std::shared_ptr<BasicRequest>&);
extern template std::shared_ptr<RequestTaskT<false, true>> MakeRequestTask<false, true>(
    const std::shared_ptr<BasicRequest>&);
extern template std::shared_ptr<RequestTaskT<true, false>> MakeRequestTask<true, false>(
    const std::shared_ptr<BasicRequest>&);
extern template std::shared_ptr<RequestTaskT<true, true>> MakeRequestTask<true, true>(
    const std::shared_ptr<BasicRequest>&);

}  // namespace Vardent
