// The waiting room of the replays a slave dropped, and the pass that sends
// them again.
#include "metadata_server/replay_resend.h"

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_pool.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

// The code of a slave's drop: the replay was never judged.
constexpr uint32_t kDropCode = 0x98004C;

struct Room {
  Mutex mutex;
  std::vector<ReplayResends::Dropped> waiting GUARDED_BY(mutex);
  // A pass is posted to the pool.
  bool armed GUARDED_BY(mutex) = false;
};

Room& GetRoom() {
  static Room room;
  return room;
}

// Posts the next pass unless one is posted; false without a pool.
bool Arm(Room& room) REQUIRES(room.mutex) {
  if (room.armed) return true;
  ThreadPool* const pool = ThreadPool::Instance();
  if (pool == nullptr) return false;
  room.armed = true;
  pool->PostAfter(ReplayResends::kCheckPeriod, [] { ReplayResends::CheckNow(); });
  return true;
}

}  // namespace

bool ReplayResends::IsDrop(const Error& result) { return result.GetCode() == kDropCode; }

void ReplayResends::Wait(Dropped dropped) {
  Room& room = GetRoom();
  {
    MutexLocker lock(&room.mutex);
    if (Arm(room)) {
      room.waiting.push_back(std::move(dropped));
      return;
    }
  }
  dropped.reply(dropped.drop);
}

void ReplayResends::CheckNow() {
  Room& room = GetRoom();
  std::vector<Dropped> due;
  {
    MutexLocker lock(&room.mutex);
    due.swap(room.waiting);
    room.armed = false;
  }
  ServerRole* const role = ServerRole::Get();
  const uint64_t term = role == nullptr ? 0 : role->CurrentTerm();
  // Each slave's journal, read once a pass; nullopt: not known now.
  std::map<std::string, std::optional<uint64_t>> journals;
  std::vector<Dropped> kept;
  for (Dropped& dropped : due) {
    if (dropped.decided->load(std::memory_order_acquire)) {
      dropped.reply(dropped.drop);
      continue;
    }
    std::optional<uint64_t> journal = 0;
    if (term != 0 && term == dropped.term) {
      const auto known = journals.find(dropped.host);
      journal =
          known != journals.end()
              ? known->second
              : journals.emplace(dropped.host, role->GetSlaveIndex(dropped.host)).first->second;
    }
    if (!journal.has_value() || (*journal != 0 && *journal <= dropped.index)) {
      kept.push_back(std::move(dropped));
    } else if (*journal == 0) {
      // Not this term's slave any more: its drop is its answer.
      dropped.reply(dropped.drop);
    } else {
      dropped.send_again(std::move(dropped.reply));
    }
  }
  if (kept.empty()) return;
  MutexLocker lock(&room.mutex);
  for (Dropped& dropped : kept) room.waiting.push_back(std::move(dropped));
  // The pool only goes at the stop, which AnswerAll follows.
  Arm(room);
}

void ReplayResends::AnswerAll() {
  Room& room = GetRoom();
  std::vector<Dropped> all;
  {
    MutexLocker lock(&room.mutex);
    all.swap(room.waiting);
  }
  for (Dropped& dropped : all) dropped.reply(dropped.drop);
}

size_t ReplayResends::WaitingCount() {
  Room& room = GetRoom();
  MutexLocker lock(&room.mutex);
  return room.waiting.size();
}

}  // namespace Vardent
