// The factory that turns a journal record's type id into an empty
// transaction: the journal's record factory on a server.
#pragma once

#include <cstdint>
#include <memory>

// Complete, so that the factory converts to the journal's.
#include "metadata_server/transaction.h"

namespace Vardent {

// A new, default-made transaction of the class journaled under `type_id`,
// or null for an id that no class has.
std::shared_ptr<Transaction> MakeTransaction(uint64_t type_id);

}  // namespace Vardent
