// The rules by which a server weighs a master's term against the history
// it holds itself.
#pragma once

#include <cstdint>

namespace Vardent {

// Whether a master is of an earlier term than a history this server holds
// (`own_election`, its journal's election index): as far as the master
// shows it, by the election index it announced and the first index of its
// journal, its history ends before this server's. Terms begin a far flush
// distance apart and a deposed master numbers within half of that, so a
// master of the same or a later term never shows less than its slaves
// hold. A term nobody joined counts at its base, so it is given up.
bool MastersTermIsEarlier(uint64_t own_election, uint64_t master_announced, uint64_t master_first);

// What a slave does with its master's answer to an inquiry.
enum class AnswerVerdict {
  kWait,          // no record of the master yet: its term cannot be weighed
  kLeave,         // the master is of an earlier term than this server's history
  kFollow,        // what it lacks is on its way: replays, in order
  kReplaceState,  // its own journal is a term nobody joined: take the master's state
  kTakeState,     // it is behind the master's journal: take the master's state
};

// What the slave knows when its master answers.
struct MastersAnswer {
  // It has taken no answer of this master since it started following it.
  bool fenced = false;
  // The election index of the master's last record; 0 before one came.
  uint64_t announced = 0;
  // This server's journal's election index; 0 without a journal.
  uint64_t own_election = 0;
  // The slave's next index.
  uint64_t next = 0;
  // The first index of the master's journal, from the answer.
  uint64_t first = 0;
  // Its journal is a term nobody joined that begins otherwise than the
  // master's (TransactionsJournal::DivergesFrom).
  bool diverges = false;
  // It already set out to take the master's state in this start.
  bool replacing = false;
};

// The verdict on a master's answer. Only a fenced slave weighs the term and
// its own journal: once it took an answer, it is the master's slave.
AnswerVerdict WeighMastersAnswer(const MastersAnswer& answer);

}  // namespace Vardent
