// The servers monitor's restoration dispatch: which storage servers rebuild
// the missing chunks of a fragment, and the end of their work.
#include <algorithm>
#include <memory>

#include "common/exception.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/ss_requests.h"

namespace Vardent {

// Collects the servers that RestoreChunk may use, in random order so that repeated calls don't
// always load the same one. The result points into servers_, so it must be used up before a record
// is removed. With force the limit per server no longer counts, but the state rule in CanRestore
// still does.
std::vector<ServersMonitor::Servers::value_type*> ServersMonitor::SelectRestorers(
    std::set<Server const*> const& excluded, bool force) {
  std::vector<Servers::value_type*> candidates;
  for (auto& entry : servers_) {
    // Admission first, so that a refused record logs why even when excluded.
    if (entry.second->CanRestore(force) && excluded.count(entry.second.get()) == 0) {
      candidates.push_back(&entry);
    }
  }
  std::shuffle(candidates.begin(), candidates.end(), random_);
  return candidates;
}

// Walks chunks and candidates side by side, at most one chunk to a server. True means that at
// least one request went out, not that all did: forced, with three missing chunks and two
// candidates, two are sent, the warning is logged and the result is still true.
bool ServersMonitor::RestoreChunk(std::set<Server const*> const& excluded,
                                  std::vector<uint64_t> const& missing,
                                  std::vector<std::string> const& addresses, uint8_t k,
                                  bool force) {
  const auto candidates = SelectRestorers(excluded, force);
  Database* const database = Database::Instance();
  if (missing.empty() || database == nullptr) return false;
  auto chunk = missing.begin();
  bool sent = false;
  for (auto* const candidate : candidates) {
    if (chunk == missing.end()) break;
    const uint64_t id = candidate->first;
    Server* const server = candidate->second.get();
    try {
      // The completion keeps the id and its own copies of the address and chunk, not the record's
      // pointer, because the record may be gone by the time the reply arrives.
      database->SendStorageRequest(
          server->GetAddress(), std::make_shared<SsRequests::RestoreChunk>(k, *chunk, addresses),
          [this, id, address = server->GetAddress(), chunk = *chunk](Error const& error) {
            OnRestoreChunkDone(id, address, chunk, error);
          });
    } catch (Error const& error) {
      // The same chunk goes to the next candidate.
      VARDENT_LOG(*this, LoggingLib::Minor,
                  "Error %1% on try send restore chunk 0x%x2% request to server %3%.", error,
                  *chunk, server->GetAddress());
      continue;
    }
    VARDENT_LOG(*this, LoggingLib::Info, "Chunk 0x%x1% restore request sent to server %2%.", *chunk,
                server->GetAddress());
    // Counted only once the send has not thrown, so a failed send leaves no count to undo.
    server->OnRestorationRequested();
    sent = true;
    if (!force) return true;  // one chunk a call
    ++chunk;
  }
  // Without force this is reached only when no send succeeded; with force, also when the
  // candidates ran out first.
  if (chunk != missing.end()) {
    VARDENT_LOG(*this, LoggingLib::Warning,
                "Can't restore all chunks - no more free servers available.");
  }
  return sent;
}

void ServersMonitor::OnRestoreChunkDone(uint64_t id, std::string const& address, uint64_t chunk,
                                        Error const& error) {
  if (error.GetCode() != 0) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Failed to restore chunk 0x%x1% on server %2%. Error: %3%", chunk, address, error);
  } else {
    VARDENT_LOG(*this, LoggingLib::Debug, "Server %2% confirmed restoration of chunk 0x%x1%.",
                chunk, address);
  }
  Database* const database = Database::Instance();
  if (database == nullptr) return;
  Database::Lock const lock = database->GetLock();
  // A record removed since the request is simply not found, and its completion changes no counter.
  auto const entry = servers_.find(id);
  if (entry != servers_.end()) entry->second->OnRestorationDone(error.GetCode() == 0);
}

}  // namespace Vardent
