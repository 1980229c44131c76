// The request pass: a per-thread scope in which a pool worker runs, one
// after the other, the requests that one read of a connection brought, and
// holds back the work that gains from waiting for them.
//
// Who arms it: a response dispatcher whose request's fields are read on a
// pool worker that runs no pass (RequestPass::Run); the worker runs the pass
// until nothing is left in it, and requests read meanwhile on it join it.
// What it holds back: the short answers its handlers queue (one gathered
// write per connection), a socket read asked for while a handler runs
// (DeferSocketRead), and calls that gain from the changes of the requests
// already read behind them (DeferToPassEnd: the journal writer's write of an
// idle journal, the replication's sends of replays).
// When that runs: once the requests it holds have run, first their answers'
// writes, then the kept calls in the order they came. A handler that blocks
// its thread hands what is left to a new pass on another worker.
//
// The per-thread scopes are listed in docs/request_path.md.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Vardent::Network {
class AsyncStream;
}

namespace Vardent {

class ShortResponseDispatcher;

// For a connection's reader about to read the socket on this thread: writes
// what this thread's pass of requests has queued, so that answers never wait
// behind more reading, and says whether a read whose bytes have arrived may
// go on here: on a pool worker only, and for a bounded number of reads per
// pass, so that one busy connection does not keep its worker from the others.
bool BeforeSocketRead();

// For a connection's reader whose read-ahead buffer has run dry: whether a
// handler of this thread's pass is running, so that the socket read waits
// for DeferSocketRead.
bool SocketReadWaits();
// Only when SocketReadWaits: the pass calls `read` once it has run the
// requests it holds and written their answers.
void DeferSocketRead(std::function<void()> read);
// When this thread's pass of requests holds requests already read that have
// not run yet, keeps `call` until they have (it goes wherever the rest of
// the pass goes) and returns true; otherwise returns false and leaves
// `call` alone. Work that gains from waiting for them, such as a journal
// write the next requests' changes can join, asks here.
bool DeferToPassEnd(std::function<void()>& call);

// The requests one thread takes from a connection's read-ahead buffer in one
// go. A short request reads the next one before its handler runs; when that
// one's fields are buffered too, it waits here instead of going to the pool,
// so the handlers run in order on the thread that read them, one wake-up
// serves what one read brought, and a handler that does not complete at once
// leaves the next request already read. A socket read asked for while a
// handler runs waits until the pass has run out of requests and written
// their answers, so the answers of what one read brought leave in one
// gathered write per connection before the socket is read again.
class RequestPass {
 public:
  // A request whose fields were read, and how the read ended.
  struct Entry;

  static bool Active();
  // The release hook of a pass's thread, about to block in a handler: the
  // requests and writes still waiting in the pass go on in a new pass on
  // another worker.
  static void Release();
  // Runs the entry's InputReceived: inside a pass after those before it,
  // on any other pool worker now, elsewhere as a pool task.
  static void Run(Entry&& entry);
  // See BeforeSocketRead.
  static bool BeforeRead();
  // See SocketReadWaits and DeferSocketRead.
  static bool ReadWaits();
  static void DeferRead(std::function<void()>&& read);
  // See DeferToPassEnd.
  static bool DeferToEnd(std::function<void()>& call);
  // Has the pass call `dispatcher`'s WriteAfterPass when it ends.
  static void WriteAtEnd(std::shared_ptr<ShortResponseDispatcher>&& dispatcher,
                         const std::shared_ptr<Network::AsyncStream>& stream);

 private:
  using Writers = std::vector<
      std::pair<std::shared_ptr<ShortResponseDispatcher>, std::shared_ptr<Network::AsyncStream>>>;

  struct State;

  // Runs the entries and writes until none is left, then ends the pass.
  static void Drain(State& state);
  // Calls WriteAfterPass of every writer registered so far.
  static void Write(State& state);

  static void Call(State& state, Entry& entry);

  static thread_local State state_;
};

}  // namespace Vardent
