// The answers of one connection waiting to be written.
#include "connection_manager/answer_backlog.h"

#include <algorithm>
#include <utility>

#include "common/thread_pool.h"
#include "connection_manager/request_memory.h"
#include "connection_manager/request_task.h"

namespace Vardent {

namespace {
// What holds one field piece of an answer in memory beyond its bytes.
constexpr uint64_t kBytesPerPiece = 24;
}  // namespace

void AnswerBacklog::Handling() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++handling_;
}

void AnswerBacklog::Queued(uint64_t bytes) {
  std::function<void()> read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handling_ > 0) --handling_;
    queued_ += bytes;
    ++answers_;
    answer_bytes_ += bytes;
    // An answer smaller than the mean lowers what is expected.
    read = TakeReadIfRoom();
  }
  if (!read) return;
  // The answer may be queued with its request's locks held (a transaction
  // dropped under the queue's and the redundancy module's mutexes), and the
  // read may run the next request at once: a pool task reads it.
  if (ThreadPool* const pool = ThreadPool::Instance()) {
    pool->Post(std::move(read));
  } else {
    read();
  }
}

void AnswerBacklog::Written(uint64_t bytes) {
  std::function<void()> read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_ -= std::min(queued_, bytes);
    read = TakeReadIfRoom();
  }
  if (bytes >= RequestMemory::kFreeBytes) NoteLargeFree(bytes);
  if (read) read();
}

uint64_t AnswerBacklog::GetQueued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

bool AnswerBacklog::HasRoom() const {
  const uint64_t mean = answers_ == 0 ? kFirstAnswerBytes : answer_bytes_ / answers_;
  const uint64_t expected = handling_ * mean;
  return queued_ + expected <= bound_;
}

std::function<void()> AnswerBacklog::TakeReadIfRoom() {
  if (!held_ || !HasRoom()) return nullptr;
  return std::exchange(held_, nullptr);
}

uint64_t AnswerBytes(RequestTaskBase& task) {
  if (task.IsEmpty()) return 0;
  return AnswerBytes(static_cast<SendTieTask&>(task.GetLastTask()));
}

uint64_t AnswerBytes(const SendTieTask& tie) {
  return tie.GetBytes() + tie.GetPieceCount() * kBytesPerPiece;
}

}  // namespace Vardent
