// Building the task of one request part.
#include "connection_manager/request_task.h"

#include <utility>

#include "connection_manager/buffered_stream.h"
#include "connection_manager/request_memory.h"

namespace Vardent {

// Turns one side's half of a request or response into a task tree, or skips the tree when the
// bytes can be handled directly. MakeRequestTask builds a task, runs the header gate and lets the
// request's visitor append fields to the last tie task; a failure is kept in the task and ends it
// at Start, before any child runs. ReadBufferedRequest and EncodeGatheredAnswer run the same gate
// and visitor over a temporary task whose fields are redirected to a buffer reader or to the
// caller's tie. When either returns false, the ordinary task is the way to go on.
void RequestTaskBase::Start() {
  if (failure_.GetCode() != 0) {
    Finish(failure_);
    return;
  }
  CompositeTask::Start();
}

SendTieTask& RequestTaskBase::GetSendTie() {
  // With a caller's tie set, fields bypass the children, so the task count stays 0 unless
  // something else adds a child.
  if (send_tie_ != nullptr) return *send_tie_;
  if (IsEmpty()) AddTask(std::make_shared<SendTieTask>());
  // The cast is unchecked: when fields are written, the last child must be a SendTieTask.
  return static_cast<SendTieTask&>(GetLastTask());
}

const GatherList* RequestTaskBase::GetGatherPieces() {
  if (failure_.GetCode() != 0 || !IsOutput() || GetTaskCount() != 1) return nullptr;
  // A single child may be of another kind, so its type is tested here rather than assumed.
  const auto* tie = dynamic_cast<const SendTieTask*>(&GetLastTask());
  return tie != nullptr ? tie->GetPieces() : nullptr;
}

bool RequestTaskBase::AppendGatherPieces(std::vector<Network::Piece>& pieces) {
  const GatherList* gathered = GetGatherPieces();
  if (gathered == nullptr) return false;
  AppendGatherList(*gathered, pieces);
  return true;
}

void AppendGatherList(const GatherList& list, std::vector<Network::Piece>& pieces) {
  for (size_t i = 0; i < list.size(); ++i) {
    const ConstBuffer& piece = list.data()[i];
    // The piece refers to the same bytes without copying them, so they must stay in place until
    // the send is over. The const_cast only fits the pointer to Piece's type.
    pieces.push_back(Network::Piece{const_cast<void*>(piece.GetData()), piece.GetSize()});
  }
}

ReceiveTieTask& RequestTaskBase::GetReceiveTie() {
  if (IsEmpty()) AddTask(std::make_shared<ReceiveTieTask>());
  return static_cast<ReceiveTieTask&>(GetLastTask());
}

namespace {

// Handles the header step for the four pairings of side and direction, and returns whether fields
// follow. A client reading a response has no header step here: fields are read only if the request
// succeeded.
template <bool kServer, bool kResponse>
bool RunGate(BasicRequest& request, RequestTaskBase& task) {
  if constexpr (!kServer && !kResponse) return request.WriteRequestHeader(task);
  if constexpr (!kServer && kResponse) return request.Succeeded();
  if constexpr (kServer && !kResponse) return request.ReadRequestHeader(task);
  if constexpr (kServer && kResponse) return request.WriteResponseHeader(task);
}

// Exceptions from the gate or the visitor end up in `error`. The task is returned even then,
// perhaps half filled, so the caller must check `error` before using it.
template <bool kServer, bool kResponse>
std::shared_ptr<RequestTaskT<kServer, kResponse>> BuildTask(
    const std::shared_ptr<BasicRequest>& request, Error& error) {
  auto task = std::make_shared<RequestTaskT<kServer, kResponse>>(request);
  error = CatchAll([&] {
    if (RunGate<kServer, kResponse>(*request, *task)) {
      if constexpr (kResponse) {
        request->VisitResponse(*task);
      } else {
        request->VisitParameters(*task);
      }
    }
  });
  return task;
}

}  // namespace

// Runs the gate and visitor twice over the same bytes: first to measure them, then to decode them
// once they are known to be complete and paid for.
bool ReadBufferedRequest(BasicRequest& request, ChainState& state) {
  BufferedStream& buffer = *state.buffered;
  const uint64_t size = buffer.GetBuffered();
  if (size == 0 || request.IsStream()) return false;
  // Built without a request, since it lives only for this call and the visitor works on the
  // `request` reference.
  RequestTaskT<true, false> task(nullptr);
  const auto visit = [&request, &task](BufferedFieldReader& reader) {
    task.buffered_reader_ = &reader;
    if (request.ReadRequestHeader(task)) request.VisitParameters(task);
    task.buffered_reader_ = nullptr;
  };
  BufferedFieldReader measure(buffer.PeekBuffered(), size, state, true);
  // Whatever throws here throws again in the decoder tasks, which fail the
  // request as before: a request over the whole memory budget, for one.
  try {
    visit(measure);
    // A child task means that part of the request did not go through the buffered reader, so the
    // buffer alone cannot serve it.
    if (!measure.IsWhole() || task.GetTaskCount() != 0) return false;
    if (measure.GetUsed() > state.receive_budget) return false;
    // Comes last among the checks because it charges memory: a later return of false would leave
    // the bytes charged while the decoder tasks read the same request.
    if (state.memory != nullptr && !state.memory->TryReserve(measure.GetUsed())) return false;
  } catch (...) {
    return false;
  }
  const uint64_t used = measure.GetUsed();
  ChargeReceiveBudget(state, used);
  BufferedFieldReader decode(buffer.PeekBuffered(), size, state, false);
  buffer.Skip(used);
  // Outside the try because the bytes have left the buffer: returning false now would make the
  // decoder tasks start behind this request.
  visit(decode);
  return true;
}

bool EncodeGatheredAnswer(BasicRequest& request, SendTieTask& tie) {
  RequestTaskT<true, true> task(nullptr);
  task.send_tie_ = &tie;
  try {
    if (request.WriteResponseHeader(task)) request.VisitResponse(task);
  } catch (...) {
    // MakeRequestTask answers the failure.
    return false;
  }
  // An answer with nothing to send runs its (empty) chain, as before.
  return task.GetTaskCount() == 0 && tie.GetPieces() != nullptr && tie.GetPieceCount() > 0;
}

template <bool kServer, bool kResponse>
std::shared_ptr<RequestTaskT<kServer, kResponse>> MakeRequestTask(
    const std::shared_ptr<BasicRequest>& request) {
  Error error;
  auto task = BuildTask<kServer, kResponse>(request, error);
  if (error.GetCode() == 0) return task;
  if constexpr (kServer && kResponse) {
    // Nothing was sent yet: answer the failure with the header alone.
    request->SetResultFrom(error);
    // A fresh task drops whatever the failed attempt had already encoded, so no part of it
    // precedes the failure header.
    task = BuildTask<kServer, kResponse>(request, error);
    if (error.GetCode() == 0) return task;
  }
  // Reached on a failed build, or on a server response whose failure answer could not be built
  // either. The new task has no children, only the error to finish with.
  task = std::make_shared<RequestTaskT<kServer, kResponse>>(request);
  task->Fail(error);
  return task;
}

// The header declares these four as extern templates, so other sources link against the
// instantiations made here; a missing one would be an undefined symbol.
template std::shared_ptr<RequestTaskT<false, false>> MakeRequestTask<false, false>(
    const std::shared_ptr<BasicRequest>&);
template std::shared_ptr<RequestTaskT<false, true>> MakeRequestTask<false, true>(
    const std::shared_ptr<BasicRequest>&);
template std::shared_ptr<RequestTaskT<true, false>> MakeRequestTask<true, false>(
    const std::shared_ptr<BasicRequest>&);
template std::shared_ptr<RequestTaskT<true, true>> MakeRequestTask<true, true>(
    const std::shared_ptr<BasicRequest>&);

}  // namespace Vardent
