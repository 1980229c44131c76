// The monitor of the storage servers: registration by datagram, one record
// per server, chunk-table polling and the services the database asks of it.
//
// The storage room (metadata_server/storage/) owns the storage servers as
// this server sees them: their records and chunk sets, the chunk-table
// polls, restoration, balancing and the tolerance monitor's ranking. It
// changes chunk locations only through the database's chunk calls under the
// database mutex and must not reach into the namespace (trie, file records,
// lock leases), the transactions or the journal; of the replication it only
// asks whether this server is the main one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/locked.h"
#include "common/module.h"
#include "common/mutex.h"
#include "common/spinlock.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/storage/server.h"
#include "network/end_point.h"
#include "statistics/flow.h"

namespace Vardent {

class Database;
class Error;

namespace Network {
class UdpSocket;
}

// A storage server announces itself with datagrams to
// StorageRegistrationInterface; the sender's end point ("address:port") is
// the address at which it also takes requests. Registration datagram, 8
// bytes, nothing else:
//
//   offset 0, 8 bytes: session, uint64 little-endian
//
// A server sends 0 (or a value of its own) until a chunk-table request gives
// it its id, then that id. Only the main metadata server (master or solo)
// registers; the others only log. Each record is polled with GetChunksTable:
// at once after registration and after a reply with `remaining` not 0,
// otherwise every ChunksTableUpdatePeriod. A failed poll removes the record;
// the server comes back with its next datagram.
//
// Server ids are (monotonic milliseconds at the first registration << 20) +
// 1, then one more each, never reused in the process.
//
// Datagrams cost nothing to forge, and each registration opens a connection
// that a listener which never answers holds until the request times out.
// So the records and the polls in flight are bounded ("MaxStorageServers",
// "MaxChunksTablePolls"; by default a share of the open-files limit): a
// datagram from a new address beyond the first bound is refused, and a poll
// beyond the second waits for its turn, those of records that have answered
// before the first polls, which may hold only half the bound. A poll whose
// connection found no descriptor free is deferred, not failed. An address
// whose poll failed is not registered again until a back-off has passed.
//
// No lock of its own for the records: `servers_`, `sessions_`, the id
// counter and every record change under the database mutex, taken here
// (datagrams, polls, replies) or by the database when it calls in. The
// balancer settings, Latency and ChunksTableUpdatePeriod have spin locks, as
// a reload changes them while workers read. No thread of its own: receives,
// polls and replies run as thread-pool jobs.
//
// Log context "ServersMonitor"; flows "ServersCount" and the utilization
// flows of the balancing pass.
class ServersMonitor : public Module<ServersMonitor>, public LoggingLib::LoggingClass {
 public:
  using Servers = std::unordered_map<uint64_t, std::unique_ptr<Server>>;
  using ChunkTable = std::multimap<std::string, uint64_t>;

  // Default bounds, from the open-files limit L: at most L / 4 records,
  // each of which keeps its connection between polls (inside the half of L
  // that the connection manager keeps from clients), and L / 16 polls in
  // flight. Without a limit, no bound.
  static constexpr uint64_t kDescriptorsPerServer = 4;
  static constexpr uint64_t kDescriptorsPerPoll = 16;
  // The back-off of an address whose poll failed: its next regular poll
  // would not have come sooner, ChunksTableUpdatePeriod, and never less
  // than this.
  static constexpr std::chrono::seconds kMinFailedPollBackOff{1};
  // How long polls wait after a connection found no descriptor free.
  static constexpr std::chrono::seconds kDescriptorRetryDelay{1};
  // An episode of refused registrations ends at the first registration
  // after this long without a refusal.
  static constexpr std::chrono::seconds kRefusalEpisodeQuiet{1};

  ServersMonitor();
  // Destroys the records without telling the database.
  ~ServersMonitor() override;

  // UpdateConfiguration, then "StorageRegistrationInterface" (host:port, the
  // first word of the text).
  void LoadConfiguration(Xml::Section const& section) override;
  // In this order, each stored as soon as read, so that a failure keeps what
  // was stored before it: "DataBalancer" with "Latency" (duration),
  // "Sensitivity" (0 to 1, refused otherwise) and "SimultaneousMovements"
  // (uint32); "ChunksTableUpdatePeriod" (duration); the pair Sensitivity and
  // SimultaneousMovements together; "RestorationsPerServerLimit"; the
  // optional bounds "MaxStorageServers" and "MaxChunksTablePolls" (absent
  // or 0: the default).
  void UpdateConfiguration(Xml::Section const& section) override;
  // Binds the datagram socket and waits for the first datagram. Throws the
  // socket's errors. Derives the default bounds from the open-files limit.
  void Start();
  // Polls end; the pending receive ends with 0x980009 "Metadata server
  // stopped.".
  void Stop();

  // Registers or refreshes the server at `address`; takes the database mutex.
  void CheckSession(std::string const& address, uint64_t session);
  // Forgets every chunk location and garbage entry of the record, then the
  // record. The end iterator does nothing. The caller holds the database
  // mutex.
  void RemoveServer(Servers::iterator entry);
  // The caller holds the database mutex.
  void RemoveAllServers();

  // ---- Polling; each takes the database mutex ----
  // Sends one GetChunksTable to record `id`, unless stopped or gone, or
  // queues it until a poll in flight ends or descriptors come back.
  void RequestChunksTable(uint64_t id);
  // A reply: chunk changes to the record and the database, then the state,
  // then the next poll.
  void OnGetChunksTable(uint64_t id, NodeState state, std::vector<uint64_t>& added,
                        std::vector<uint64_t>& removed, uint64_t remaining, uint32_t utilization,
                        uint16_t movements, uint16_t restorations);
  // The end of a poll, `first` when the record had not answered before. A
  // failed poll removes the record and backs its address off; no retry. A
  // connection that found no descriptor defers the poll instead.
  void OnGetChunksTableDone(uint64_t id, bool first, Error const& error);

  // ---- For the database, which holds its mutex ----
  // The addresses of the servers in state 1 or 2, uniformly shuffled;
  // returns ChunksTableUpdatePeriod in whole seconds.
  uint32_t GetServerList(std::vector<std::string>& addresses);
  // Chunks reported by address: added to the records of those addresses and
  // to the database when new to the record; unknown addresses are ignored.
  void UpdateChunks(ChunkTable const& chunks);
  // Every chunk of every record to the database again.
  void ApplyAllChunks();
  // ---- Balancing; the caller holds the database mutex ----
  // One pass: the utilization figures, then chunks moved from sources to
  // receivers. Normal pass: receivers are state-1 records more than a
  // margin (maximum / 400) below the lower limit, sources records in any
  // reported state more than the margin above the upper limit. While any
  // record is in state 4 the pass instead moves from the state-4 records to
  // every state-1 record. Returns the delay before the next pass, from
  // Latency L, the chunks asked for per receiver X and the chunks still to
  // move Y: 2L when Y <= X, L up to Y = 2X, beyond that max(L/2, X*L/(Y-X));
  // L with nothing to move; never less than a millisecond.
  int64_t BalanceData();
  // Average, minimum and maximum utilization of the records in a reported
  // state, and the limits `sensitivity` of the way from the minimum and
  // maximum toward the average.
  void ComputeUtilization(double const& sensitivity);
  // The chunks the record should take to reach the lower limit, or give to
  // come down to the upper one; 0 in the band and for a utilization of 0.
  int64_t ChunksToMove(Server const& server) const;
  // Asks an idle receiver for about `movements` chunks spread over the
  // sources, at least one each; returns the number chosen.
  uint64_t FillReceiver(std::vector<Server*> const& sources, Servers::value_type& receiver,
                        uint32_t movements);
  // Up to `limit` chunks of `source` that neither the receiver nor this
  // pass's `reserved` fragments hold: the source's copies into the garbage
  // heap, one MoveChunks request to the receiver.
  void MoveChunks(Server& source, Servers::value_type& receiver, uint32_t limit,
                  std::unordered_set<uint64_t>& reserved);
  // Completion of a move request to record `id`: corrects its counters while
  // the id is registered. Takes the database mutex.
  void OnMoveChunksDone(uint64_t id, uint32_t count, Error const& error);
  uint32_t GetUpperLimit() const { return upper_limit_; }
  uint32_t GetLowerLimit() const { return lower_limit_; }

  // ---- Restoration, for the tolerance monitor, which holds the database mutex ----
  // Orders restorations of `missing` (ascending chunk index) from the
  // admitted records not in `excluded`, in random order: without `force`
  // one chunk from one record within its limit; with it each chunk from the
  // next record, limits lifted. A chunk whose request cannot be sent goes to
  // the next record. True when a request was sent.
  bool RestoreChunk(std::set<Server const*> const& excluded, std::vector<uint64_t> const& missing,
                    std::vector<std::string> const& addresses, uint8_t k, bool force);
  // The records that may restore and are not excluded, shuffled.
  std::vector<Servers::value_type*> SelectRestorers(std::set<Server const*> const& excluded,
                                                    bool force);
  // Completion of a restore request to record `id`: corrects its counters
  // while the id is registered. Takes the database mutex.
  void OnRestoreChunkDone(uint64_t id, std::string const& address, uint64_t chunk,
                          Error const& error);

  // ---- Settings, read under their spin locks ----
  std::chrono::nanoseconds GetLatency() const { return latency_.Get(); }
  std::chrono::nanoseconds GetChunksTableUpdatePeriod() const { return update_period_.Get(); }
  // Sensitivity and SimultaneousMovements, as one pair.
  std::pair<double, uint32_t> GetBalancerSettings() const;

  // ---- For tests and the balancing pass; the caller holds the database mutex ----
  Servers const& GetServers() const { return servers_; }
  Servers::iterator FindServer(uint64_t id) { return servers_.find(id); }
  // The session remembered for `address`, 0 for none.
  uint64_t GetRememberedSession(std::string const& address) const;
  // Registers a record for `address` with a new id, in `state`, without
  // polling it.
  Server* AddServer(std::string const& address, NodeState state = kNodeUsable);
  size_t GetServerCount() const { return servers_.size(); }
  // The bounds in force: configured, else derived at Start.
  uint64_t GetMaxServers() const;
  uint64_t GetMaxPolls() const;

  // Test seams: the clock of the first id, set before the first
  // registration; the counter back to unset.
  void SetClock(ClockFunction clock) { clock_ = clock; }
  static void ResetIds();
  // Balancing passes so far.
  uint64_t GetBalanceCount() const { return balanced_.load(); }

 private:
  // Receives the next datagram into datagram_ and sender_. Takes socket_mutex_.
  void Receive();
  void OnDatagram(Error const& error);
  // Inserts a record of `session` at `address` under the next free id.
  uint64_t CreateServer(uint64_t session, std::string const& address);
  void SetServersCount();

  // ---- Under the database mutex ----
  // Counts a registration refused for the bound; logs an episode's start.
  void RefuseRegistration();
  // Logs the end of an episode of refusals once it has been quiet.
  void EndRefusals();
  // Whether `address` is still backed off; forgets back-offs that ended.
  bool IsBackedOff(std::string const& address);
  void BackOff(std::string const& address);
  // Queues the poll of record `id` unless it is queued.
  void QueuePoll(uint64_t id, Server const& server);
  // Sends queued polls while the bounds let them go and descriptors last.
  void SendPolls(Database& database);
  void SendPoll(Database& database, uint64_t id, Server const& server);
  // Takes the oldest id of `queue` that still waits; false when none does.
  bool TakeWaiting(std::deque<uint64_t>& queue, uint64_t& id);
  // A retry after descriptors ran short: takes the database mutex.
  void ResumePolls();

  // Guarded by the database mutex.
  Servers servers_;
  std::unordered_map<std::string, uint64_t> sessions_;  // address -> non-zero session
  // address -> ids of its records, so that a datagram finds the records of
  // its address without a scan.
  std::unordered_multimap<std::string, uint64_t> addresses_;
  std::minstd_rand random_;  // the list shuffle's

  // Polls sent and not yet ended, and those of them that are first polls.
  uint64_t polls_in_flight_ = 0;
  uint64_t first_polls_in_flight_ = 0;
  // The records whose poll waits for its turn; the queues keep their order,
  // of records that have answered and of first polls, and may still hold
  // ids that no longer wait.
  std::unordered_set<uint64_t> waiting_;
  std::deque<uint64_t> waiting_answered_;
  std::deque<uint64_t> waiting_first_;
  // Set while a retry after running out of descriptors is due; polls
  // deferred so far in this episode.
  bool descriptors_short_ = false;
  uint64_t deferred_polls_ = 0;
  // address -> end of its back-off; the order of the back-offs, oldest
  // first, which may hold entries since renewed.
  std::unordered_map<std::string, Clock::time_point> backed_off_;
  std::deque<std::pair<Clock::time_point, std::string>> back_off_order_;
  // Registrations refused in this episode, and when the last was.
  uint64_t refused_registrations_ = 0;
  Clock::time_point last_refusal_;

  StatisticLib::Flow servers_count_flow_;
  StatisticLib::Flow minimum_ratio_flow_;
  StatisticLib::Flow maximum_ratio_flow_;
  StatisticLib::Flow average_ratio_flow_;
  StatisticLib::Flow low_loaded_flow_;
  StatisticLib::Flow normal_loaded_flow_;
  StatisticLib::Flow high_loaded_flow_;

  // The last balancing pass's figures, hundredths of a percent; guarded by
  // the database mutex.
  uint32_t average_utilization_ = 0;
  uint32_t maximum_utilization_ = 0;
  uint32_t minimum_utilization_ = 0;
  uint32_t upper_limit_ = 0;
  uint32_t lower_limit_ = 0;

  mutable Spin balancer_lock_;
  double sensitivity_ = 0;               // guarded by balancer_lock_
  uint32_t simultaneous_movements_ = 0;  // guarded by balancer_lock_
  Locked<std::chrono::nanoseconds, Spin> latency_;
  Locked<std::chrono::nanoseconds, Spin> update_period_;

  // Guards socket_: Stop takes it out while a completion may re-arm, and a
  // receive armed after Stop would never end.
  Mutex socket_mutex_;
  std::shared_ptr<Network::UdpSocket> socket_;
  Network::EndPoint end_point_;  // the configured bind address
  // Filled by the one pending receive; read by its completion.
  Network::EndPoint sender_;
  std::array<unsigned char, 8> datagram_{};

  // Set when Start succeeded, cleared first thing in Stop; polls test it.
  std::atomic<bool> started_{false};
  // The bounds: configured (0: none given), derived at Start (all bits: no
  // limit). Written at load, reload and Start while workers read them.
  std::atomic<uint64_t> configured_servers_{0};
  std::atomic<uint64_t> configured_polls_{0};
  std::atomic<uint64_t> derived_servers_{UINT64_MAX};
  std::atomic<uint64_t> derived_polls_{UINT64_MAX};
  ClockFunction clock_ = &Clock::now;
  // Process-wide, guarded by the database mutex; 0 until the first record.
  inline static uint64_t last_id_ = 0;

  std::atomic<uint64_t> balanced_{0};
};

}  // namespace Vardent
