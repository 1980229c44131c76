// The requests the metadata server sends to storage servers: chunk-table polls, restorations,
// moves, deletions.
//
// Client side only. Each class lists its request fields, then after "->" its
// response fields, in wire order, in the field encoding of the request core.
// A chunk id is the fragment id shifted left by four bits with the chunk's
// index 0 to 15 in the low bits (MakeChunkId).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection_manager/request.h"
#include "requests/reported_states.h"

namespace Vardent::SsRequests {

// session, serverId -> state (one byte), added, removed (vectors of chunk
// ids), remaining (not 0: poll again at once), utilization (uint32,
// hundredths of a percent), movements, restorations (uint16 each, in
// progress). An empty reply is 25 bytes of fields.
class GetChunksTable : public BasicRequestT<0xb0feaa3c08568a92> {
 public:
  // Called with the response values once they have been read.
  using ResponseCallback =
      std::function<void(NodeState, std::vector<uint64_t>&, std::vector<uint64_t>&, uint64_t,
                         uint32_t, uint16_t, uint16_t)>;

  GetChunksTable() = default;
  GetChunksTable(uint64_t session, uint64_t serverId, ResponseCallback callback);
  void VisitParameters(RequestTaskBase& task) override;
  void VisitResponse(RequestTaskBase& task) override;

  uint64_t session = 0;
  uint64_t serverId = 0;
  NodeState state{};
  std::vector<uint64_t> added;
  std::vector<uint64_t> removed;
  uint64_t remaining = 0;
  uint32_t utilization = 0;
  uint16_t movements = 0;
  uint16_t restorations = 0;
};

// k (uint8), chunkId, addresses (vector of string: entry i the server holding
// chunk i of the same fragment, "" where none) -> nothing.
class RestoreChunk : public BasicRequestT<0x3ec7e232edcd4d4c> {
 public:
  RestoreChunk() = default;
  RestoreChunk(uint8_t k, uint64_t chunkId, std::vector<std::string> addresses);
  void VisitParameters(RequestTaskBase& task) override;

  uint8_t k = 0;
  uint64_t chunkId = 0;
  std::vector<std::string> addresses;
};

// sourceAddress (the server to fetch from), chunkIds -> nothing.
class MoveChunks : public BasicRequestT<0x8e598092dcac418d> {
 public:
  MoveChunks() = default;
  MoveChunks(std::string sourceAddress, std::vector<uint64_t> chunkIds);
  void VisitParameters(RequestTaskBase& task) override;

  std::string sourceAddress;
  std::vector<uint64_t> chunkIds;
};

// chunkIds (to erase) -> nothing. The ids are sent from the vector in place.
class DeleteChunks : public BasicRequestT<0xa51f635608f403ae> {
 public:
  DeleteChunks() = default;
  explicit DeleteChunks(std::vector<uint64_t> chunkIds);
  void VisitParameters(RequestTaskBase& task) override;

  std::vector<uint64_t> chunkIds;
};

}  // namespace Vardent::SsRequests
