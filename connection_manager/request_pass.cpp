// The request pass: its per-thread state, the run of its requests, and the
// writes and calls it keeps for their end.
#include "connection_manager/request_pass.h"

#include <cstddef>
#include <cstdint>

#include "common/execute_safely.h"
#include "common/thread_pool.h"
#include "connection_manager/response_dispatcher.h"

namespace Vardent {

namespace {

// Socket reads that one pass makes on its thread; later ones wait for the
// multiplexer like any other.
constexpr uint64_t kPassReads = 16;

}  // namespace

struct RequestPass::State {
  // The vectors keep their capacity, so a pass allocates only the first
  // time on a thread.
  std::vector<Entry> entries;
  size_t next = 0;  // entries before it have run
  Writers writers;
  // Calls kept for when the entries have run and their answers are
  // written (DeferToPassEnd, DeferSocketRead), in the order they came.
  // Not a DeferredCalls scope: they move with the pass to another worker
  // when a handler blocks this thread, and run after the writes the pass
  // holds, never shared out of order to the pool.
  std::vector<std::function<void()>> at_end;
  bool active = false;
  bool calling = false;  // an entry's InputReceived (and its handler) runs
  uint64_t reads = 0;    // socket reads made on this thread in the pass
};

thread_local RequestPass::State RequestPass::state_;

bool RequestPass::Active() { return state_.active; }

bool RequestPass::ReadWaits() { return state_.active && state_.calling; }

void RequestPass::DeferRead(std::function<void()>&& read) {
  state_.at_end.push_back(std::move(read));
}

bool RequestPass::DeferToEnd(std::function<void()>& call) {
  State& state = state_;
  if (!state.active || state.next >= state.entries.size()) return false;
  state.at_end.push_back(std::move(call));
  return true;
}

void RequestPass::WriteAtEnd(std::shared_ptr<ShortResponseDispatcher>&& dispatcher,
                             const std::shared_ptr<Network::AsyncStream>& stream) {
  state_.writers.emplace_back(std::move(dispatcher), stream);
}

void RequestPass::Run(Entry&& entry) {
  State& state = state_;
  if (state.active) {
    state.entries.push_back(std::move(entry));
    return;
  }
  if (!ThreadPool::Instance()->OnWorker()) {
    // Handlers run on pool workers only, never on the thread of whoever
    // happened to start the read.
    ThreadPool::Instance()->Post(
        [entry = std::make_shared<Entry>(std::move(entry))] { Run(std::move(*entry)); });
    return;
  }
  state.active = true;
  state.reads = 0;
  AsyncExecutor::SetReleaseHook(&RequestPass::Release);
  Call(state, entry);
  entry = Entry();
  Drain(state);
}

void RequestPass::Drain(State& state) {
  for (;;) {
    if (state.next < state.entries.size()) {
      Entry next = std::move(state.entries[state.next++]);
      Call(state, next);
      continue;
    }
    state.entries.clear();
    state.next = 0;
    if (!state.writers.empty()) {
      Write(state);
      continue;
    }
    if (state.at_end.empty()) break;
    std::vector<std::function<void()>> calls;
    calls.swap(state.at_end);
    for (std::function<void()>& call : calls) ExecuteSafely(call);
    // Keeps the capacity for the next time.
    calls.clear();
    if (state.at_end.empty()) state.at_end.swap(calls);
  }
  AsyncExecutor::SetReleaseHook(nullptr);
  state.active = false;
}

void RequestPass::Release() {
  State& state = state_;
  if (!state.active ||
      (state.next == state.entries.size() && state.writers.empty() && state.at_end.empty())) {
    return;
  }
  struct Rest {
    std::vector<Entry> entries;
    Writers writers;
    std::vector<std::function<void()>> at_end;
  };
  auto rest = std::make_shared<Rest>();
  rest->entries.reserve(state.entries.size() - state.next);
  for (size_t i = state.next; i < state.entries.size(); ++i) {
    rest->entries.push_back(std::move(state.entries[i]));
  }
  state.entries.resize(state.next);
  rest->writers.swap(state.writers);
  rest->at_end.swap(state.at_end);
  ThreadPool::Instance()->Post([rest] {
    State& state = state_;
    state.active = true;
    state.reads = 0;
    AsyncExecutor::SetReleaseHook(&RequestPass::Release);
    state.entries = std::move(rest->entries);
    state.writers = std::move(rest->writers);
    state.at_end = std::move(rest->at_end);
    Drain(state);
  });
}

void RequestPass::Write(State& state) {
  Writers writers;
  writers.swap(state.writers);
  for (auto& writer : writers) {
    ExecuteSafely([&writer] { writer.first->WriteAfterPass(writer.second); });
  }
  // Keeps the capacity for the next time.
  writers.clear();
  if (state.writers.empty()) state.writers.swap(writers);
}

bool RequestPass::BeforeRead() {
  State& state = state_;
  if (!state.active) return ThreadPool::Instance()->OnWorker();
  if (!state.writers.empty()) Write(state);
  return ++state.reads <= kPassReads;
}

bool BeforeSocketRead() { return RequestPass::BeforeRead(); }

bool SocketReadWaits() { return RequestPass::ReadWaits(); }

void DeferSocketRead(std::function<void()> read) { RequestPass::DeferRead(std::move(read)); }

bool DeferToPassEnd(std::function<void()>& call) { return RequestPass::DeferToEnd(call); }

void RequestPass::Call(State& state, Entry& entry) {
  state.calling = true;
  ExecuteSafely([&entry] { ResponseDispatcher::Received(entry.call, entry.error); });
  state.calling = false;
}

}  // namespace Vardent
