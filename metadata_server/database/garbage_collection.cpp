// The garbage collection task: turns the garbage heap's due entries into
// delete requests to the storage servers.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/exception.h"
#include "common/thread_pool.h"
#include "metadata_server/database/database.h"
#include "metadata_server/storage/server.h"
#include "requests/ss_requests.h"

namespace Vardent {

void Database::CollectGarbage() {
  GarbageHeap::Batches batches(kBatchBuckets);
  std::vector<std::pair<std::string, std::vector<uint64_t>>> requests;
  {
    WriteLocker lock(&mutex_);
    int64_t wait = GarbageHeap::kMinimumWait;
    // The next run is posted before anything is sent, and also when
    // something other than an Error leaves Collect: a task that stops lets
    // garbage pile up on every storage server.
    try {
      wait = garbage_.Collect(batches);
    } catch (...) {
      ThreadPool::Instance()->PostAfter(std::chrono::nanoseconds(wait),
                                        [this] { CollectGarbage(); });
      throw;
    }
    ThreadPool::Instance()->PostAfter(std::chrono::nanoseconds(wait), [this] { CollectGarbage(); });
    requests.reserve(batches.size());
    for (auto& [server, chunks] : batches) {
      std::vector<uint64_t> kept;
      kept.reserve(chunks.size());
      for (uint64_t chunk : chunks) {
        bool fromGarbage = true;
        PlaceChunk(chunk, server, fromGarbage);
        if (fromGarbage) kept.push_back(chunk);
      }
      // Server records may go once the mutex is released: only the copied
      // address is used afterwards.
      requests.emplace_back(server->GetAddress(), std::move(kept));
    }
  }
  for (auto& [address, chunks] : requests) {
    while (chunks.size() > kMaxDeleteChunks) {
      std::vector<uint64_t> last(chunks.end() - kMaxDeleteChunks, chunks.end());
      chunks.resize(chunks.size() - kMaxDeleteChunks);
      SendDeleteChunks(std::move(last), address);
    }
    SendDeleteChunks(std::move(chunks), address);
  }
}

void Database::SendDeleteChunks(std::vector<uint64_t>&& chunks, std::string const& address) {
  if (address.empty() || chunks.empty()) return;
  try {
    if (IsEnabled(LoggingLib::Info)) {
      VARDENT_LOG(*this, LoggingLib::Info, "Sending request for erase %1% chunks from server %2%.",
                  chunks.size(), address);
      for (uint64_t chunk : chunks) {
        VARDENT_LOG(*this, LoggingLib::Info, "Will delete chunk 0x%x1% from server %2%.", chunk,
                    address);
      }
    }
    sender_(address, std::make_shared<SsRequests::DeleteChunks>(std::move(chunks)),
            [this, address](Error const& error) { OnChunksDeleted(address, error); });
  } catch (Error const& error) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Failed to send delete chunks request to server %1% with error: {%2%}.", address,
                error);
  }
}

void Database::OnChunksDeleted(std::string const& address, Error const& error) {
  if (error.GetCode() == 0) return;
  VARDENT_LOG(*this, LoggingLib::Minor, "Failed to delete chunks from server %1%. Error: {%2%}.",
              address, error);
}

}  // namespace Vardent
