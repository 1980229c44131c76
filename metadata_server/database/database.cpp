// The database module: configuration, periodic tasks, the fragment index and its hooks.
#include "metadata_server/database/database.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "common/file_lx.h"
#include "common/thread_pool.h"
#include "common/xmlloader.h"
#include "connection_manager/client_connection_manager.h"
#include "logging_lib/log_context.h"
#include "metadata_server/storage/servers_monitor.h"
#include "network/end_point.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/database";
constexpr unsigned kInconsistentFragmentCode = 0x9801FA;
constexpr char kGarbageRemoveDelay[] = "GarbageRemoveDelay";
constexpr char kChunkRestorationDelays[] = "ChunkRestorationDelays";

// The delay is in nanoseconds, the unit in which the ticks below get it from Process and
// BalanceData.
void PostAfter(int64_t delay, ExecutionPool::Task&& task) {
  ThreadPool::Instance()->PostAfter(std::chrono::nanoseconds(delay), std::move(task));
}

// The database whose mutex this thread holds through a Database::Batch.
thread_local const Database* batch_database = nullptr;

}  // namespace

Database::Database()
    : operation_log_level_(LoggingLib::Debug),
      files_statistic_("Files"),
      fragments_statistic_("Fragments"),
      files_size_statistic_("FilesSize"),
      tolerance_(garbage_),
      sender_([](std::string const& address, std::shared_ptr<BasicRequest> request,
                 std::function<void(Error const&)> completion) {
        // Looked up for each request and not kept. When no manager is running, the sender's caller
        // gets an exception and the completion is not called here.
        ClientConnectionManagerImpl* const manager = ClientConnectionManagerImpl::GetRunning();
        if (manager == nullptr) {
          VARDENT_THROW(0x980009, kSourceFile, __LINE__, "ExecuteClientRequest",
                        "Connection manager stopped.");
        }
        manager->ExecuteClientRequest(Network::EndPoint(address), std::move(request),
                                      std::move(completion));
      }) {
  AddContext(
      std::make_shared<const LoggingLib::LogContext>(Trace::Text(VARDENT_STATIC_TEXT("Database"))));
}

Database::~Database() = default;

void Database::LoadConfiguration(Xml::Section const& section) { UpdateConfiguration(section); }

// Both delay settings are read and checked before either is applied, so a bad one throws while the
// old delays are still in force.
void Database::UpdateConfiguration(Xml::Section const& section) {
  using std::chrono::nanoseconds;
  nanoseconds remove_delay{0};
  Xml::Parameter<nanoseconds>(kGarbageRemoveDelay, &remove_delay,
                              Xml::MinChecker<nanoseconds>(nanoseconds(kMinGarbageRemoveDelay)))
      .Do(section);
  std::vector<nanoseconds> restoration_delays;
  Xml::ArrayParameter<nanoseconds>(kChunkRestorationDelays, &restoration_delays).Do(section);
  // The tolerance monitor's table needs at least one delay.
  if (restoration_delays.empty()) Xml::internal::ThrowCheckFailed(kChunkRestorationDelays);

  garbage_.SetRemoveDelay(remove_delay.count());
  std::vector<int64_t> delays;
  for (nanoseconds delay : restoration_delays) delays.push_back(delay.count());
  tolerance_.SetDelays(delays);
  WriteLocker lock(&mutex_);
  locks_.Configure(section);
}

void Database::Start() {
  operation_log_level_.store(LoggingLib::Event);
  // The tasks hold a bare `this`, so the database must outlive whatever is still queued.
  std::vector<ExecutionPool::Task> tasks = {
      [this] { CollectGarbage(); }, [this] { ToleranceTick(); }, [this] { BalancingTick(); }};
  ThreadPool::Instance()->Post(tasks);
}

// Each run queues the next one only after Process has returned the wait, so a single chain of
// ticks never overlaps itself.
void Database::ToleranceTick() {
  WriteLocker lock(&mutex_);
  PostAfter(tolerance_.Process(), [this] { ToleranceTick(); });
}

void Database::BalancingTick() {
  WriteLocker lock(&mutex_);
  ServersMonitor* const servers = ServersMonitor::Instance();
  // Returning without posting ends the chain, so the monitor has to exist before the first tick
  // runs.
  if (servers == nullptr) return;  // none to balance, for good
  PostAfter(servers->BalanceData(), [this] { BalancingTick(); });
}

Database::Lock Database::GetLock() { return std::make_shared<WriteLocker>(ChangeMutex()); }

// The mutex is taken before the thread is marked as its holder. There is one mark per thread, so
// batches must not nest on a thread, and a batch must end on the thread that began it.
Database::Batch::Batch(Database& database) : lock_(&database.mutex_) { batch_database = &database; }

// The mark is cleared here in the body, before the lock_ member is destroyed and releases the
// mutex.
Database::Batch::~Batch() { batch_database = nullptr; }

// Null means that this thread already holds mutex_ through a Batch on this database. Other
// threads, and a thread whose batch is on another database, get the mutex to lock.
RWMutex* Database::ChangeMutex() { return batch_database == this ? nullptr : &mutex_; }

void Database::RemoveAllServers() {
  WriteLocker lock(&mutex_);
  if (ServersMonitor* const servers = ServersMonitor::Instance()) servers->RemoveAllServers();
}

std::set<Server const*> Database::GetGarbageChunks(uint64_t fragment) const {
  return garbage_.ServersOfFragment(fragment);
}

void Database::DropChunks(std::vector<uint64_t> const& chunks, Server const* server) {
  for (uint64_t chunk : chunks) garbage_.Drop(chunk, server);
}

void Database::ForgetServerGarbage(Server const* server) { garbage_.ForgetServer(server); }

FragmentChunks* Database::FindFragment(uint64_t id) {
  // Id 0 stands for no fragment; MakeFragment refuses to record it.
  if (id == 0) return nullptr;
  const auto found = fragments_.find(id);
  return found == fragments_.end() ? nullptr : &found->second;
}

// While bulk mode is on, the statistics are left alone and caught up once at the end. The trie and
// tolerance settings are passed on even when the mode doesn't change, so a repeated call can bring
// a new record_bytes.
void Database::SetBulkChanges(bool on, uint64_t record_bytes) {
  WriteLocker lock(&mutex_);
  trie_.SetPrefault(on, record_bytes);
  trie_.SetLeafCache(!on);
  tolerance_.SetBulk(on);
  if (on == bulk_changes_) return;
  // Must be switched before the Note calls below: with the flag still on, the counts would be
  // skipped and the size would go back into bulk_files_size_.
  bulk_changes_ = on;
  if (on) return;
  NoteFiles();
  NoteFragments();
  // Counts can be set afresh from the containers, but sizes arrive as changes and have to be
  // summed. Changes of +4096 and -1000 during bulk mode become one Add(3096), and the sum restarts
  // at zero.
  NoteFilesSize(std::exchange(bulk_files_size_, 0));
}

void Database::NoteFiles() {
  if (!bulk_changes_) files_statistic_.Set(static_cast<int64_t>(trie_.GetCount()));
}

void Database::NoteFragments() {
  if (!bulk_changes_) fragments_statistic_.Set(static_cast<int64_t>(fragments_.size()));
}

void Database::NoteFilesSize(int64_t change) {
  if (bulk_changes_) {
    bulk_files_size_ += change;
  } else if (change != 0) {
    files_size_statistic_.Add(change);
  }
}

void Database::MakeFragment(uint64_t id, bool full, uint8_t n, uint8_t k, uint8_t q,
                            uint32_t physicalSize) {
  if (id == 0) return;
  // With n = 3 and q = 5, a full fragment wants 3 chunks and any other wants 5; the minimum is 3
  // either way.
  const uint8_t wanted = full ? n : std::max(n, q);
  const uint8_t minimum = std::min(n, q);
  // try_emplace leaves an existing entry untouched, so one lookup serves both the new and the
  // known fragment.
  const auto [entry, inserted] = fragments_.try_emplace(id, full, wanted, minimum, k, physicalSize);
  FragmentChunks& chunks = entry->second;
  if (inserted) {
    NoteFilesSize(physicalSize);
    OnNewFragment(id, chunks);
    return;
  }
  // Throws on a mismatch before anything in the entry changes.
  CheckFragment(id, full, k);
  // Repeated calls only raise the limits: an entry with minimum 2 and wanted 3, met by 3 and 5,
  // ends with 3 and 5.
  chunks.minimum = std::max(chunks.minimum, minimum);
  chunks.wanted = std::max(chunks.wanted, wanted);
  // A different size is only logged. The first one recorded stays, and it is the one FilesSize has
  // counted.
  if (chunks.physicalSize != physicalSize) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Inconsistent physical size for fragment 0x%x1%: %2% vs %3%.", id, physicalSize,
                chunks.physicalSize);
  }
  ++chunks.references;
}

void Database::CheckFragment(uint64_t id, bool full, uint8_t k) {
  FragmentChunks const* const chunks = FindFragment(id);
  // An unknown id passes, as there is nothing to contradict.
  if (chunks == nullptr) return;
  const bool recorded_full = chunks->full != 0;
  if (recorded_full != full) {
    VARDENT_LOG(*this, LoggingLib::Major,
                "Inconsistent 'Full' flag for fragment 0x%x1%: %2% vs %3%. ", id, full,
                recorded_full);
    VARDENT_THROW(kInconsistentFragmentCode, kSourceFile, 131, "MakeFragment",
                  "Inconsistent 'Full' flag for fragment 0x%x1%", id);
  }
  if (chunks->k != k) {
    VARDENT_LOG(*this, LoggingLib::Major, "Inconsistent K for fragment 0x%x1%: %2% vs %3%. ", id, k,
                chunks->k);
    VARDENT_THROW(kInconsistentFragmentCode, kSourceFile, 137, "MakeFragment",
                  "Inconsistent K for fragment 0x%x1%.", id);
  }
}

// A new fragment first takes back chunks of its own that are held as garbage: a non-null holder at
// index 2 becomes the server of chunk 2. The tolerance monitor is updated last, so it sees the
// servers already filled in.
void Database::OnNewFragment(uint64_t id, FragmentChunks& entry) {
  GarbageHeap::Holders holders{};
  garbage_.TakeForFragment(id, entry.wanted, holders);
  for (uint8_t index = 0; index < holders.size(); ++index) {
    if (holders[index] != nullptr) entry.SetServer(index, holders[index]);
  }
  tolerance_.Update(id, entry);
}

// "/a/b" gives "/a", while "/a" and "/" both give "/". An empty or relative path gives an empty
// string.
std::string Database::ParentPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string();
  const size_t last = path.rfind('/');
  return last == 0 ? std::string("/") : std::string(path.substr(0, last));
}

// On return both references are filled in, with missing files inserted. Each path must be that of
// its reference, since it is used to find the record again. Other record pointers the caller kept
// may be stale afterwards.
void Database::GetWritablePair(FileRef& first, std::string_view firstPath, FileRef& second,
                               std::string_view secondPath) {
  // Every insertion may move in-memory records, so each is found again after one.
  if (first.file == nullptr) {
    first = FileRef{trie_.Insert(firstPath, false), nullptr};
    if (second.file != nullptr) second = trie_.Find(secondPath);
  }
  if (second.file != nullptr) return;
  second = FileRef{trie_.Insert(secondPath, false), nullptr};
  first = trie_.Find(firstPath);
}

}  // namespace Vardent
