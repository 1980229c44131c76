// The record of one registered storage server: its reported state, its chunks
// and the work in progress on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "logging_lib/logging_class.h"
#include "metadata_server/storage/chunk_set.h"
#include "requests/reported_states.h"
#include "statistics/flow.h"

namespace Vardent {

namespace Xml {
class Section;
}

// Made, changed and destroyed by the servers monitor under the database
// mutex (only the monitor's destructor goes without it). The fragment index
// and the garbage heap refer to a record by address, so a record never moves
// while it is registered.
//
// The state byte (NodeState) decides what the server takes part in: 0 only
// polling; 1 listed, restorations within the limit, balancing receiver when
// idle; 2 listed only; 4 decommissioning source; any other value only the
// utilization figures.
//
// The six work counters are atomic although the database mutex serialises
// their writers, so that readers outside it see whole values. The counts a
// reply reports are 16-bit and kept whole: cut to a byte, 256 moves in
// progress would read as none and admit more work.
//
// Log context "Server[<address>]"; flows "State[<address>]",
// "Chunks[<address>]", "Ratio[<address>]", "Movements[<address>]",
// "Restorations[<address>]", all 0 after destruction.
class Server : public LoggingLib::LoggingClass {
 public:
  using ChunkFunction = std::function<void(uint64_t)>;

  // State 0, nothing held; logs "Created." at Event.
  Server(uint64_t session, std::string const& address);
  // Zeroes the flows; logs "Destroyed." at Event.
  ~Server();
  Server(Server const&) = delete;
  Server& operator=(Server const&) = delete;

  // "host:port" as registered; never changes.
  std::string const& GetAddress() const { return address_; }
  // The registration datagram's value until the first applied reply, then
  // the server id: the first field of every chunk-table request.
  uint64_t GetSession() const { return session_; }
  NodeState GetState() const { return state_; }
  // Hundredths of a percent.
  uint32_t GetUtilization() const { return utilization_; }
  uint64_t GetChunksCount() const { return chunks_.Size(); }
  bool HoldsChunk(uint64_t chunk) const { return chunks_.Contains(chunk); }
  bool HoldsFragment(uint64_t chunk) const { return chunks_.ContainsFragment(chunk); }
  // Bytes of the chunk table.
  size_t GetChunksMemory() const { return chunks_.MemoryUsage(); }

  // The state part of a chunk-table reply; resets both confirmed counters.
  void Update(uint64_t id, NodeState state, uint32_t utilization, uint16_t movements,
              uint16_t restorations);
  // The chunk part of a reply: removes the exact ids of `removed`, then
  // inserts those of `added`, and leaves in each list only the ids that
  // changed the set, in their order.
  void UpdateChunks(std::vector<uint64_t>& added, std::vector<uint64_t>& removed);
  // In ascending order.
  void ForEachChunk(ChunkFunction const& fn) const;
  // ForEachChunk, then forgets every chunk.
  void ReleaseChunks(ChunkFunction const& fn);

  // Work this monitor asked of the server and has not heard the end of.
  void OnMovementsRequested(uint32_t n);
  void OnMovementsDone(uint32_t n, bool success);
  void OnRestorationRequested();
  void OnRestorationDone(bool success);

  // Whether the server may take a restoration: state 1 and, unless forced,
  // fewer restorations requested, confirmed and in progress than the limit.
  bool CanRestore(bool force) const;
  // Whether the server may receive moved chunks: state 1 and no movement or
  // restoration requested, confirmed or in progress.
  bool CanBalance() const;

  // Up to `n` chunks of `source` to move to `receiver`, walking the source's
  // chunks once from a random start: none of a fragment the receiver holds
  // or `reserved` names; the fragment of each one chosen joins `reserved`.
  static std::vector<uint64_t> SelectChunksToMove(Server const& source, Server const& receiver,
                                                  uint32_t n,
                                                  std::unordered_set<uint64_t>& reserved,
                                                  uint64_t start);

  struct Work {
    uint64_t requested = 0;
    uint64_t confirmed = 0;
    uint64_t processing = 0;
  };
  Work GetMovements() const;
  Work GetRestorations() const;

  // Reads the required "RestorationsPerServerLimit" (uint64) for every
  // record; 0 until then, which refuses every unforced restoration.
  static void LoadConfiguration(Xml::Section const& section);
  static uint64_t GetRestorationsLimit() { return restorations_limit_.load(); }

 private:
  uint64_t session_;
  NodeState state_ = kNodeNotReported;
  ChunkSet chunks_;
  std::string const address_;
  uint32_t utilization_ = 0;

  std::atomic<uint64_t> movements_requested_{0};
  std::atomic<uint64_t> movements_confirmed_{0};
  std::atomic<uint64_t> movements_processing_{0};
  std::atomic<uint64_t> restorations_requested_{0};
  std::atomic<uint64_t> restorations_confirmed_{0};
  std::atomic<uint64_t> restorations_processing_{0};

  std::shared_ptr<StatisticLib::Flow> state_flow_;
  std::shared_ptr<StatisticLib::Flow> chunks_flow_;
  std::shared_ptr<StatisticLib::Flow> ratio_flow_;
  std::shared_ptr<StatisticLib::Flow> movements_flow_;
  std::shared_ptr<StatisticLib::Flow> restorations_flow_;

  inline static std::atomic<uint64_t> restorations_limit_{0};
};

}  // namespace Vardent
