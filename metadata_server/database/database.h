// The metadata database: the namespace module, its fragment index and the
// components that live inside it.
//
// The database room (metadata_server/database/) owns the namespace: the
// trie and its records, the fragment index, the lock leases, the garbage
// heap and the snapshot format. Transactions, the queue, the journal and the
// replication call into it; it must not reach back into them. Of the
// storage room it uses the servers monitor and the tolerance monitor and
// holds Server records only by address; of the health room only the
// tracked files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/module.h"
#include "common/mutex.h"
#include "common/rwmutex.h"
#include "connection_manager/encoded_name_list.h"
#include "logging_lib/logging_class.h"
#include "metadata_server/database/file_ref.h"
#include "metadata_server/database/fragment_chunks.h"
#include "metadata_server/database/garbage_heap.h"
#include "metadata_server/database/locks_monitor.h"
#include "metadata_server/database/trie.h"
#include "metadata_server/storage/tolerance_monitor.h"
#include "requests/file_info.h"  // FileInfo; DirStatistics: totals under a prefix, placeholders left out
#include "statistics/gauge.h"

namespace Vardent {

class BasicRequest;
class Error;
class File;
class MemoryBuffer;
class Server;

// Owns the file trie with the snapshot it points into, the fragment index,
// the garbage heap, the tolerance monitor and the lock leases. The database
// mutex is the one lock of the namespace: every handler, query, snapshot and
// restore holds it for its whole run, and so do the periodic tasks and the
// servers monitor (GetLock) while they work. The garbage heap and the
// tolerance monitor have inner locks, taken after it. A thread holding the
// transaction queue, journal or replication lock may take it; never the
// reverse.
//
// Log context "Database"; statistics "Files" (records), "Fragments" (index
// entries) and "FilesSize" (physical sizes of the index entries).
class Database : public Module<Database>, public LoggingLib::LoggingClass {
 public:
  using FragmentIndex = std::unordered_map<uint64_t, FragmentChunks>;
  // The database mutex held exclusively, or shared by queries.
  using WriteLocker = Locker<void, RWMutex, &RWMutex::LockForWriting, &RWMutex::UnlockAfterWriting>;
  using ReadLocker = Locker<void, RWMutex, &RWMutex::LockForReading, &RWMutex::UnlockAfterReading>;
  // Holds the database mutex exclusively until its last copy goes.
  using Lock = std::shared_ptr<WriteLocker>;

  static constexpr int64_t kMinGarbageRemoveDelay = 3'600'000'000'000;  // one hour
  static constexpr size_t kBatchBuckets = 10;

  Database();
  ~Database() override;

  // Both read every key: "GarbageRemoveDelay" (duration, at least an hour)
  // and "ChunkRestorationDelays" (its "Item" durations, at least one), then
  // hand them on, then let the lock leases read "LocksTimeout" and
  // "MaxSharedLocks". A missing or bad key of the first two leaves every
  // setting as it was.
  void LoadConfiguration(Xml::Section const& section) override;
  void UpdateConfiguration(Xml::Section const& section) override;

  // Handlers log their changes at Event from here on (Debug while the
  // journal replays), and the periodic tasks begin. They end when the thread
  // pool drops its delayed tasks.
  void Start();

  // A run of changes no one reads meanwhile (the journal's replay at start):
  // while on, the trie's memory is faulted in a chunk ahead on a helper
  // thread, its leaf cache is off, and the statistics are updated once,
  // when it ends, instead of with every change. `record_bytes`, the size
  // of the records to come, lets the faulting begin at once.
  void SetBulkChanges(bool on, uint64_t record_bytes = 0);

  // The periodic tasks: each runs under the database mutex and posts itself
  // again after the delay its step returns.
  void CollectGarbage();
  void ToleranceTick();
  void BalancingTick();

  Lock GetLock();

  // Holds the database mutex for the thread that makes it until it goes;
  // the changes and GetLock calls on that thread meanwhile do not take the
  // mutex again, while every other thread waits for the whole run. For a
  // long run of changes on one thread before anyone is served (the
  // journal's replay at start): a lock per change would cost more than the
  // change.
  // Where this scope sits among the others: docs/request_path.md.
  class Batch {
   public:
    explicit Batch(Database& database);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    WriteLocker lock_;
  };
  // Has the servers monitor remove every storage server.
  void RemoveAllServers();

  // For the servers monitor and the tolerance monitor; the caller holds the
  // database mutex.
  std::set<Server const*> GetGarbageChunks(uint64_t fragment) const;
  // Into the garbage heap as held by `server`, in order.
  void DropChunks(std::vector<uint64_t> const& chunks, Server const* server);
  void ForgetServerGarbage(Server const* server);

  // Null for id 0 or an unknown id. Entries keep their address while they exist.
  FragmentChunks* FindFragment(uint64_t id);
  // One more reference to the fragment: a new entry takes back the fragment's
  // chunks from the garbage heap; a known one must agree on "full" and K
  // (0x9801FA otherwise, unchanged) and only grows its wanted and minimum
  // counts. A differing physical size is only logged. Id 0 does nothing. The
  // caller holds the database mutex and sets "Fragments".
  void MakeFragment(uint64_t id, bool full, uint8_t n, uint8_t k, uint8_t q, uint32_t physicalSize);
  void OnNewFragment(uint64_t id, FragmentChunks& entry);

  // "" for "" or a path without a leading slash, "/" for "/" and "/x", "/a" for "/a/b".
  static std::string ParentPath(std::string_view path);
  // For an existing first path and a second one that may be missing (its
  // reference empty): makes both in-memory records, valid together,
  // inserting a missing second path as a new zeroed record.
  void GetWritablePair(FileRef& first, std::string_view firstPath, FileRef& second,
                       std::string_view secondPath);

  // Namespace changes, each the apply step of one transaction. Each takes
  // the database mutex (the release steps, CheckParentDir and PrepareForSwap
  // run inside their callers), makes every check before its first change and
  // throws ErrorT, with everything as it was, when refused. `time` is the
  // transaction's (microseconds since the epoch); only with isMaster do the
  // lock checks judge leases. The ones returning bool report whether
  // anything changed.
  //
  // A name that would be stored holds no zero byte and is at most this
  // long, so two of them with a transaction's fields fit one journal record.
  static constexpr size_t kMaxNameLength = 16384;
  static bool IsValidName(std::string_view path);
  void MakeDir(uint64_t time, std::string const& path);
  // Always throws: no record is a directory.
  void RemoveDir(uint64_t time, std::string const& path, bool isMaster);
  void RenameFile(uint64_t time, std::string const& from, std::string const& to,
                  uint64_t fromLockId, uint64_t toLockId, bool isMaster, bool overwrite);
  void SwapFiles(uint64_t time, std::string const& path1, std::string const& path2,
                 uint64_t lockId1, uint64_t lockId2, bool isMaster);
  FileRef PrepareForSwap(std::string const& path, uint64_t lockId, bool isMaster);
  void CloneFile(uint64_t time, std::string const& from, std::string const& to);
  // False when the name is absent. With a lock id the name stays as a
  // placeholder holding it.
  bool DropFile(uint64_t time, std::string const& path, uint64_t lockId, bool isMaster);
  // For a name about to be made: refuses an empty or invalid name, and one
  // below "/" (nothing there is a directory).
  void CheckParentDir(std::string const& path);
  // One reference less; the last one moves the fragment's chunks to the
  // garbage heap and erases its entry.
  void ReleaseFragment(uint64_t fragmentId);
  void ReleaseFragments(Metadata::Fragment const* entries, size_t count);
  void ReleaseFragments(FileRef const& record);
  // `info` carries the N, K, Q and fragment size of a file to create and
  // returns the file's state. Flags: 0x01 create, 0x02 truncate, 0x04
  // exclusive, 0x08 judge the lock without leases. Type 3 takes no lock.
  bool ExtendedOpenCreate(std::string const& path, FileInfo& info, uint64_t time, uint8_t flags,
                          uint8_t type, uint64_t lockId, uint64_t& unlockId, bool isMaster,
                          bool clientGivenId);
  // A missing name is reserved by a placeholder record.
  bool LockFile(std::string const& path, uint8_t type, uint64_t lockId, uint64_t& unlockId,
                bool isMaster, bool clientGivenId);
  // Erases a placeholder together with its last lock id.
  void UnlockFile(std::string const& path, uint64_t lockId);
  // A SetFragment, its fields in the transaction's order: puts fragment
  // newId into slot `index` in place of oldId and sets the file's logical
  // size (`size`, or the change of this fragment's data when relative);
  // creates a missing file.
  struct FragmentReport {
    uint64_t time = 0;
    std::string_view path;
    uint64_t lockId = 0;
    bool isMaster = false;
    uint32_t index = 0;
    uint64_t newId = 0;
    uint64_t oldId = 0;
    uint32_t physicalSize = 0;
    int64_t size = 0;
    bool relative = false;
    uint8_t n = 0;
    uint8_t k = 0;
    uint8_t q = 0;
    uint32_t fragmentSize = 0;
  };
  void SetFragment(FragmentReport const& report);
  // MakeFragment's refusals of a known fragment, without the change.
  void CheckFragment(uint64_t id, bool full, uint8_t k);
  // The in-memory record of a found one, copied out of the snapshot if stored.
  Metadata::File& MakeWritable(FileRef& record, std::string_view path);

  uint8_t GetOperationLogLevel() const { return operation_log_level_.load(); }

  // The parts, for the handlers and tests; the caller holds the database mutex.
  Trie& GetTrie() { return trie_; }
  FragmentIndex const& GetFragmentIndex() const { return fragments_; }
  GarbageHeap& GetGarbageHeap() { return garbage_; }
  ToleranceMonitor& GetToleranceMonitor() { return tolerance_; }
  LocksMonitor& GetLocksMonitor() { return locks_; }

  // ---- Chunk locations and garbage collection ----
  // None of these is a transaction: chunk locations are rebuilt from the
  // storage servers' reports after every start.
  //
  // Hands `request` to the storage server at `address` ("host:port"); the
  // completion gets the outcome later, on another thread. May throw.
  using StorageRequestSender =
      std::function<void(std::string const& address, std::shared_ptr<BasicRequest> request,
                         std::function<void(Error const&)> completion)>;
  // By default the running client connection manager takes it (0x980009
  // "Connection manager stopped." while none runs). Set before Start; tests
  // observe the requests here.
  void SetStorageRequestSender(StorageRequestSender sender);
  // Hands `request` to the storage server at `address` through the sender;
  // throws what it throws.
  void SendStorageRequest(std::string const& address, std::shared_ptr<BasicRequest> request,
                          std::function<void(Error const&)> completion) {
    sender_(address, std::move(request), std::move(completion));
  }
  static constexpr size_t kMaxDeleteChunks = 1024;  // chunk ids per delete request
  // The caller holds the database mutex.
  void AddChunk(uint64_t chunk, Server const* server);
  void RemoveChunk(uint64_t chunk, Server const* server);
  // Records that `server` holds `chunk`, or hands the copy to the garbage
  // heap, or settles a duplicate by a MoveChunks request to the keeper
  // naming the victim. `fromGarbage` is cleared when the offered copy is not
  // to be deleted.
  void PlaceChunk(uint64_t chunk, Server const* server, bool& fromGarbage);
  // Take the database mutex.
  void UpdateChunksForServer(std::multimap<std::string, uint64_t> const& chunks);
  void RestoreFragment(uint64_t fragment);
  // One delete request of `chunks` (taken over) to `address`; failures are logged.
  void SendDeleteChunks(std::vector<uint64_t>&& chunks, std::string const& address);
  void OnChunksDeleted(std::string const& address, Error const& error);
  // Sets N and Q of every file of K `k` and adapts that K's fragments.
  // Refuses K 0 and a K above min(N, Q) with 0x98005C. Rewrites the whole
  // database into ".set_nkq.tmp" in the working folder, unlinked at once: it
  // lives there, unnamed, until the next snapshot.
  void SetNKQ(uint8_t n, uint8_t k, uint8_t q);

  // ---- Queries and snapshots ----
  // Queries read records in either form under the database mutex and change
  // no content; those that change no form either share the mutex with each
  // other (GetFileInfo, GetFileInfoEx, the listings, GetDirStatistics). A missing path fails with
  // 0x980028. Listings are ordered by name, bytes compared unsigned, and skip placeholders.
  using FileList = std::map<std::string, uint64_t>;  // name -> logical size
  using FilesInfoList = std::map<std::string, FileInfo>;

  FileInfo GetFileInfo(std::string_view path);
  // The path's values, or zeros with both times all ones when it is missing;
  // `totalSize` = the physical sizes of the records directly under its first
  // `prefixLength` bytes, which must be 1 to the path's length (0x98002C).
  FileInfo GetFileInfoEx(std::string_view path, uint32_t prefixLength, uint64_t& totalSize);
  // Also replaces `text` with the lock ids in ".type=Vardent.info.0" form.
  // Converts a stored record into memory, its content unchanged.
  FileInfo GetFileXInfo(std::string_view path, std::string& text);
  // Adds the names directly under `prefix` (up to the next "/") to `list`.
  void GetFileList(std::string_view prefix, FileList& list);
  // The same names, appended in their order to `list`, which must hold none
  // that sorts after them.
  void GetFileList(std::string_view prefix, EncodedNameList<uint64_t>& list);
  // Replaces `list` with the names directly under `prefix`.
  void GetFilesInfoList(std::string_view prefix, FilesInfoList& list);
  // Every record whose name begins with `prefix`, at any depth, itself included.
  DirStatistics GetDirStatistics(std::string_view prefix);
  // The level of lock `id` on the file: its own level when it is the first
  // id, "ro" for a later one; 0x980411 when the file holds no such id.
  uint8_t GetLockInfo(std::string_view path, uint64_t id);
  static constexpr uint64_t kMaxAllocationEntries = 256;
  // The physical sizes of up to kMaxAllocationEntries fragments from the one
  // holding `offset`; none for a record without a fragment size.
  void GetAllocationInfo(std::string_view path, uint64_t offset, uint32_t& fragmentSize, uint8_t& k,
                         std::vector<uint32_t>& physicalSizes);
  // The id of fragment `index` (0x98002B beyond the file's fragments) and the
  // address of each chunk's holder by chunk index, trailing empty ones
  // removed; 0x980030 when the fragment index misses the id.
  uint64_t GetFragmentInfo(std::string_view path, uint32_t index,
                           std::vector<std::string>& servers);
  // The usable storage servers in random order; returns the polling period
  // in seconds.
  uint32_t GetServerList(std::vector<std::string>& addresses);

  // Snapshots, in the formats of snapshot_format.h.
  // Writes the database into `file` in format 8 under the database mutex,
  // maps it for reading and bases the trie on the mapping.
  std::pair<char*, char*> TakeSnapshot(File& file);
  // The same for a caller that holds the mutex; maps for writing unless
  // `mapForReading`. Returns the node stream's first byte and the mapping's
  // end. A failure before the mapping leaves the database as it was.
  std::pair<char*, char*> TakeSnapshotInternal(File& file, bool mapForReading);
  // Replaces the whole database with a snapshot in format 8 (kept as the
  // database's mapping) or format 7 (read into memory). The file is checked
  // first: a damaged one throws 0x98009D, an unknown one 0x98009B, and the
  // database stays as it was; a fragment inconsistency found later leaves it
  // partly filled.
  void RestoreSnapshot(std::shared_ptr<MemoryBuffer> snapshot);
  // Reads one checked format-7 record at `cursor` into the trie and advances.
  void RestoreFileV7(const char*& cursor, const char* end);

 private:
  // Under the shared mutex, calls add(name after prefix, logical size) for
  // each name directly under `prefix`, in order; `list` sizes the log line.
  template <class List, class Add>
  void WalkFileList(std::string_view prefix, List& list, Add add);

  // What a SetFragment that passed every check writes.
  struct FragmentPlan {
    FileRef record;             // as found; not found for a new file
    bool physicalOnly = false;  // the same id again: only its physical size changes
    uint32_t fragmentSize = 0;  // the file's, or the report's when the file has none
    int64_t newSize = 0;
    int64_t newCount = 0;  // fragments of that size
    bool full = false;     // the new fragment lies wholly within the new size
  };
  // SetFragment's two halves, under the database mutex: the check refuses
  // and writes nothing; the apply writes the plan and refuses nothing, so
  // that no refusal comes after the record changed.
  FragmentPlan CheckSetFragment(FragmentReport const& report, FileRef const& record);
  void ApplySetFragment(FragmentReport const& report, FragmentPlan& plan);

  // Declared in construction order; destroyed in reverse, so the trie goes
  // before the mapping its stored nodes lie in.
  std::atomic<uint8_t> operation_log_level_;
  std::shared_ptr<MemoryBuffer> snapshot_;
  Trie trie_;
  StatisticLib::Gauge files_statistic_;
  FragmentIndex fragments_;
  StatisticLib::Gauge fragments_statistic_;
  StatisticLib::Gauge files_size_statistic_;
  // The statistics, updated with each change unless bulk_changes_ holds them
  // back; then "FilesSize" changes add up in bulk_files_size_. Both guarded
  // by mutex_.
  void NoteFiles();
  void NoteFragments();
  void NoteFilesSize(int64_t change);
  // For the changes that a Batch may hold the mutex for: &mutex_, or null
  // on the thread holding it through a Batch.
  RWMutex* ChangeMutex();
  bool bulk_changes_ = false;
  int64_t bulk_files_size_ = 0;
  // Guards everything above, the lock leases and every record.
  // Writers first, so that a stream of queries does not hold changes back.
  RWMutex mutex_{RWMutex::kPreferWriters};
  GarbageHeap garbage_;
  ToleranceMonitor tolerance_;
  LocksMonitor locks_;  // guarded by mutex_
  // Flipped at every duplicate report; decides which copy stays when no
  // other rule does. Guarded by mutex_.
  bool alternation_ = false;
  StorageRequestSender sender_;  // set before Start
};

}  // namespace Vardent
