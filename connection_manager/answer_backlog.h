// The answers of one connection waiting to be written, and the read of its
// next request held back while they are too many bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace Vardent {

class RequestTaskBase;
class SendTieTask;

// A client that sends requests and does not read the answers would make the
// server keep every answer. While the bytes queued, plus what the requests
// being handled are expected to add (their count times the mean answer so
// far), exceed the bound, the next request is not read; reading resumes as
// the answers are written. A client that never reads fails its write at the
// request timeout, which closes the connection.
class AnswerBacklog {
 public:
  // What an answer is expected to take before any was measured.
  static constexpr uint64_t kFirstAnswerBytes = 64 * 1024;

  explicit AnswerBacklog(uint64_t bound) : bound_(bound) {}

  // A request goes to its handler.
  void Handling();
  // Its answer of `bytes` is queued to be written. A read this lets go runs
  // in a pool task (here without a pool): the caller may hold locks.
  void Queued(uint64_t bytes);
  // An answer of `bytes` was written or dropped.
  void Written(uint64_t bytes);
  // Runs `read` now when within the bound, else once it is; one at a time.
  // Kept as a function only when it has to wait.
  template <class Read>
  void ReadWhenRoom(Read&& read) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!HasRoom()) {
        held_ = std::forward<Read>(read);
        return;
      }
    }
    read();
  }

  // Bytes of queued answers.
  uint64_t GetQueued() const;

 private:
  // Under mutex_: the held read when it may go now.
  std::function<void()> TakeReadIfRoom();
  bool HasRoom() const;

  const uint64_t bound_;
  mutable std::mutex mutex_;
  uint64_t queued_ = 0;         // guarded by mutex_
  uint64_t handling_ = 0;       // guarded by mutex_
  uint64_t answers_ = 0;        // guarded by mutex_: answers queued so far
  uint64_t answer_bytes_ = 0;   // guarded by mutex_: their bytes
  std::function<void()> held_;  // guarded by mutex_
};

// What the answer encoded in `task` holds until it is written: the bytes it puts
// on the wire (file regions apart: they are not held in memory), and for
// each field piece the object that keeps it (a string, a map node), which
// makes a list of short names take several times its wire size.
uint64_t AnswerBytes(RequestTaskBase& task);
// The same for an answer encoded into `tie` alone.
uint64_t AnswerBytes(const SendTieTask& tie);

}  // namespace Vardent
