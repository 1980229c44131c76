// Field lists of the storage-server requests.
#include "requests/ss_requests.h"

#include <tuple>
#include <utility>

#include "connection_manager/request_task.h"

namespace Vardent::SsRequests {

// Binds the fields of each request to the task that encodes or decodes them. The visitors pass
// tuples of references built by std::tie, so a response is read straight into the members and
// nothing is copied on the way. The order inside a tie is the wire order and has to match the
// other end.
GetChunksTable::GetChunksTable(uint64_t session, uint64_t serverId, ResponseCallback callback)
    : session(session), serverId(serverId) {
  // The handler keeps this, not copies of the fields, so the request must still exist when it
  // runs.
  SetHandler(std::function<void()>([this, callback = std::move(callback)] {
    // The two vectors go out as non-const references, so the callback may move their contents
    // away.
    callback(state, added, removed, remaining, utilization, movements, restorations);
  }));
}
void GetChunksTable::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(session, serverId));
}
void GetChunksTable::VisitResponse(RequestTaskBase& task) {
  task.Process(std::tie(state, added, removed, remaining, utilization, movements, restorations));
}

RestoreChunk::RestoreChunk(uint8_t k, uint64_t chunkId, std::vector<std::string> addresses)
    : k(k), chunkId(chunkId), addresses(std::move(addresses)) {}
void RestoreChunk::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(k, chunkId, addresses));
}

MoveChunks::MoveChunks(std::string sourceAddress, std::vector<uint64_t> chunkIds)
    : sourceAddress(std::move(sourceAddress)), chunkIds(std::move(chunkIds)) {}
void MoveChunks::VisitParameters(RequestTaskBase& task) {
  task.Process(std::tie(sourceAddress, chunkIds));
}

DeleteChunks::DeleteChunks(std::vector<uint64_t> chunkIds) : chunkIds(std::move(chunkIds)) {}
void DeleteChunks::VisitParameters(RequestTaskBase& task) { task.Process(std::tie(chunkIds)); }

}  // namespace Vardent::SsRequests
