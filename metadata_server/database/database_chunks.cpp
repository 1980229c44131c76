// Chunk locations reported by the storage servers: which server holds which
// chunk of a fragment, and what becomes of surplus and duplicate copies.
#include <memory>
#include <string>
#include <utility>

#include "common/exception.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/servers_monitor.h"
#include "requests/fragment_ids.h"
#include "requests/ss_requests.h"

namespace Vardent {

void Database::SetStorageRequestSender(StorageRequestSender sender) { sender_ = std::move(sender); }

void Database::AddChunk(uint64_t chunk, Server const* server) {
  bool fromGarbage = false;
  PlaceChunk(chunk, server, fromGarbage);
}

void Database::PlaceChunk(uint64_t chunk, Server const* server, bool& fromGarbage) {
  if (server == nullptr) return;
  const uint64_t fragment = GetChunkFragmentId(chunk);
  FragmentChunks* const entry = FindFragment(fragment);
  if (entry == nullptr) {
    if (!fromGarbage) garbage_.Drop(chunk, server);
    return;
  }
  const auto slot = GetChunkIndex(chunk);
  // The holder's own copy is never surplus: a high index kept while the
  // fragment lacked chunks would otherwise be deleted under its holder once
  // the fragment is complete.
  if (entry->GetServer(slot) == server) {
    fromGarbage = false;
    return;
  }
  // A chunk with a high index is still kept while the fragment lacks chunks.
  if (slot >= entry->wanted && entry->CountServers() >= entry->wanted) {
    if (!fromGarbage) garbage_.Drop(chunk, server);
    return;
  }
  const Server* const previous = entry->SetServer(slot, server);
  const bool offered = fromGarbage;
  fromGarbage = false;
  if (previous == nullptr) {
    if (offered) garbage_.Erase(chunk, server);
    tolerance_.Update(fragment, *entry);
    return;
  }
  if (previous == server) return;

  alternation_ = !alternation_;
  const bool keepPrevious = offered || (!garbage_.Contains(chunk, previous) && alternation_);
  const Server* const keeper = keepPrevious ? previous : server;
  const Server* const victim = keepPrevious ? server : previous;
  if (keepPrevious) entry->SetServer(slot, previous);
  VARDENT_LOG(*this, LoggingLib::Info, "Deleting chunk 0x%x1% on server %2% using server %3%.",
              chunk, victim->GetAddress(), keeper->GetAddress());
  // A failed hand-over must not leave the victim's copy recorded nowhere:
  // the garbage heap below deletes it in any case.
  try {
    sender_(keeper->GetAddress(),
            std::make_shared<SsRequests::MoveChunks>(victim->GetAddress(),
                                                     std::vector<uint64_t>{chunk}),
            [](Error const&) {});
  } catch (Error const& error) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Failed to send move chunks request to server %1% with error: {%2%}.",
                keeper->GetAddress(), error);
  }
  if (!offered) garbage_.Drop(chunk, victim);
}

void Database::RemoveChunk(uint64_t chunk, Server const* server) {
  if (server == nullptr) return;
  garbage_.Erase(chunk, server);
  const uint64_t fragment = GetChunkFragmentId(chunk);
  FragmentChunks* const entry = FindFragment(fragment);
  if (entry == nullptr) return;
  const auto slot = GetChunkIndex(chunk);
  if (entry->GetServer(slot) != server) return;
  // The holder's copy is gone: rescue a spare copy from deletion if there is one.
  const Server* const rescued = garbage_.TakeChunk(chunk);
  entry->SetServer(slot, rescued);
  if (rescued == nullptr) tolerance_.Update(fragment, *entry);
}

void Database::UpdateChunksForServer(std::multimap<std::string, uint64_t> const& chunks) {
  VARDENT_LOG(*this, LoggingLib::Debug, "UpdateChunksForServer: %1% added chunks.", chunks.size());
  WriteLocker lock(&mutex_);
  if (ServersMonitor* const servers = ServersMonitor::Instance()) servers->UpdateChunks(chunks);
}

void Database::RestoreFragment(uint64_t fragment) {
  VARDENT_LOG(*this, LoggingLib::Event, "Received RestoreFragment for id 0x%x1%.", fragment);
  WriteLocker lock(&mutex_);
  if (FragmentChunks const* const entry = FindFragment(fragment)) {
    tolerance_.RestoreImmediately(fragment, *entry);
  } else {
    VARDENT_LOG(*this, LoggingLib::Major, "RestoreFragment request for unknown fragment id 0x%x1%.",
                fragment);
  }
}

}  // namespace Vardent
