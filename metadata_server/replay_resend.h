// A master's replays that a slave dropped without judging them, waiting to
// go to that slave again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/exception.h"

namespace Vardent {

// A slave answers a replay 0x98004C when it dropped it unjudged: it held
// as many replays ahead of a gap as its connection allows, or dropped what
// it held as it stopped following. That is no refusal of the change: the
// replay waits here until the slave's records show its journal past the
// replay's index, then goes again, and the slave confirms it as a copy of
// what it holds; so its vote still counts while another slave is away.
// A replay whose change was decided meanwhile is answered with the drop
// and sent no more, as is one whose slave left this master's slaves or
// whose term ended. Waiting costs no traffic: the slave asked for the
// dropped range already.
class ReplayResends {
 public:
  using Handler = std::function<void(const Error&)>;

  // One dropped replay of a master's change.
  struct Dropped {
    std::string host;
    uint64_t index = 0;
    // The master's term that sent it (ServerRole::CurrentTerm).
    uint64_t term = 0;
    // Set once the change is decided.
    std::shared_ptr<const std::atomic<bool>> decided;
    // Sends the replay to `host` again, answering `reply`.
    std::function<void(Handler reply)> send_again;
    Handler reply;
    Error drop;
  };

  // How often the waiting replays are weighed: each record of a slave may
  // move its journal.
  static constexpr std::chrono::milliseconds kCheckPeriod{50};

  // Whether a slave's answer is a drop, not a judgement of the change.
  static bool IsDrop(const Error& result);

  // Keeps `dropped` until it can go again. Without a thread pool to weigh
  // it later it is answered with its drop at once.
  static void Wait(Dropped dropped);
  // One pass over the waiting replays, as the pool runs every
  // kCheckPeriod while any wait.
  static void CheckNow();
  // Answers every waiting replay with its drop: the transport that would
  // send them again is going.
  static void AnswerAll();
  static size_t WaitingCount();
};

}  // namespace Vardent
