// The journal module: configuration, start with replay, reading, new journals,
// replication inquiries and the fatal-error path.
#include "metadata_server/transactions_journal/transactions_journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <tuple>
#include <utility>

#include "common/buffer_serialization.h"
#include "common/execute_safely.h"
#include "common/path.h"
#include "common/scope_guard.h"
#include "common/xmlloader.h"
#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "metadata_server/database/database.h"
#include "metadata_server/database/snapshot_format.h"
#include "metadata_server/health/disk_monitor.h"
#include "metadata_server/transactions_journal/record_pipeline.h"
#include "metadata_server/transactions_journal/snapshot_check.h"
#include "requests/server_role.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/transactions_journal/transactions_journal";
constexpr char kJournalSection[] = "TransactionsJournal";
constexpr char kQueueSection[] = "TransactionQueue";
constexpr char kSystemCallFailed[] = "System call failed with error: %1%.";
// How many records on a replay asks for a record's separate field bytes:
// fewer than the pipeline's objects ahead, so that the object is there.
constexpr size_t kFieldsAhead = 4;

}  // namespace

TransactionsJournal::TransactionsJournal()
    : dir_opener_([](const std::string& path) { return Dir::Make(path, false); }),
      first_transaction_("FirstTransaction"),
      last_transaction_("LastTransaction") {
  AddContext(std::make_shared<const LoggingLib::LogContext>(
      Trace::Text(VARDENT_STATIC_TEXT("TransactionsJournal"))));
}

TransactionsJournal::~TransactionsJournal() = default;

void TransactionsJournal::LoadConfiguration(Xml::Section const& section) {
  UpdateConfiguration(section);
  const Xml::Section& journal = *section[kJournalSection];
  Xml::Parameter<std::string>("SnapshotFile", &snapshot_file_).Do(journal);
  Xml::Parameter<std::string>("JournalFile", &journal_file_).Do(journal);
  Xml::Parameter<uint64_t>("FarFlushDistance", &far_flush_distance_,
                           Xml::CheckMin<uint64_t, kMinFarFlushDistance>())
      .Do(*section[kQueueSection]);
}

void TransactionsJournal::UpdateConfiguration(Xml::Section const& section) {
  uint64_t file_size_base = 0;
  Xml::Parameter<uint64_t>("FileSizeBase", &file_size_base).Do(*section[kJournalSection]);
  file_size_base_.store(file_size_base);  // sequentially consistent: a full barrier
}

// ---- Start and replay ----

void TransactionsJournal::Start() {
  journal_ = PlaceOf(journal_file_);
  snapshot_ = PlaceOf(snapshot_file_);
  TakeOwnership();
  struct stat status {};
  if (stat(journal_file_.c_str(), &status) == -1)
    VARDENT_THROW_API_FAIL(0x980001, kSourceFile, 72, "Start");
  if (status.st_size == 0) {
    // An emptied journal beside the state it continued would start an
    // empty namespace over it.
    CheckFreshFolder();
    // A fresh start: the first journal's rename replaces the empty file,
    // and takes the mark away with its temporary name.
    MarkFreshStart();
    try {
      MakeSnapshot();
    } catch (const Error&) {
      // A failed new journal deletes its temporary file: the mark goes
      // back, for the snapshot of the empty namespace may stay.
      try {
        MarkFreshStart();
      } catch (const Error&) {
        // The first failure is the one to report.
      }
      throw;
    }
    return;
  }
  // Without it no record reads, and the records would look like a torn
  // tail: cut off, or a hole.
  if (!factory_) {
    VARDENT_THROW(0x980836, kSourceFile, __LINE__, "Start",
                  "No transaction factory set: cannot replay the journal.");
  }
  file_ = OpenFile(journal_, O_RDWR);
  format_ = TransactionsJournalFormat::Detect(file_);
  serializer_ = format_->MakeSerializer(factory_);
  const TransactionsJournalFormat::DatabaseState state = format_->GetDatabaseState();
  {
    Database* const database = Database::Instance();
    const auto journal_size = static_cast<uint64_t>(status.st_size);
    database->SetBulkChanges(true, journal_size - std::min(journal_size, format_->GetHeaderSize()));
    const ScopeGuard bulk_end(MakeSafe([database] { database->SetBulkChanges(false); }));
    // The snapshot's digest is checked while it loads and the tail replays;
    // a mismatch refuses the start before anything is served or written,
    // whatever else the damage caused meanwhile.
    SnapshotCheck check;
    try {
      RestoreDatabase(OpenSnapshot(state, &check));
      // No module that reaches the database has started: the replay holds
      // its mutex once, not once for each record.
      const Database::Batch batch(*database);
      Replay();
    } catch (...) {
      if (!check.Matches()) ThrowHashMismatch();
      throw;
    }
    if (!check.Matches()) ThrowHashMismatch();
  }

  const uint64_t size = file_->GetSize();
  std::string tail;
  if (size - data_end_ <= kMaxTail) {
    tail.resize(size - data_end_);
    if (!tail.empty()) file_->Read(data_end_, MutableBuffer(tail.data(), tail.size()));
  }
  // Zeros alone are the padding of the last page, which every clean stop
  // leaves: not worth a warning, nor a look for records.
  const bool damaged = tail.find_first_not_of('\0') != std::string::npos;
  if (size - data_end_ > kMaxTail || (damaged && FollowedByLaterRecord(tail))) {
    VARDENT_THROW(0x980048, kSourceFile, 90, "Start",
                  "Hole in transaction journal file: %1% bytes. ", size - data_end_);
  }
  if (size > data_end_) {
    // Records after the data end belong to a torn batch that was never
    // acknowledged; left in place they could be read again once the writer
    // has written up to them.
    file_->Truncate(data_end_);
    file_->Flush();
    if (damaged) {
      VARDENT_LOG(*this, LoggingLib::Warning,
                  "Discarded %1% bytes after the last record of journal file '%2%'.",
                  size - data_end_, journal_file_);
    }
  }
  if (format_->GetVersion() == 4) return;
  MakeSnapshot();
  if (state.type == TransactionsJournalFormat::DatabaseState::kLegacySnapshot) {
    RenameFile(snapshot_, Place{snapshot_.dir, snapshot_.name + ".bak"});
    snapshot_.dir->Flush();
  }
}

void TransactionsJournal::TakeOwnership() {
  const std::string name = journal_.name + ".lock";
  const std::string path = journal_file_ + ".lock";
  std::shared_ptr<File> file;
  try {
    file = journal_.dir->OpenFile(name, O_RDWR | O_CREAT | O_CLOEXEC);
  } catch (const Error& error) {
    VARDENT_THROW(0x980001, kSourceFile, 99, "Start", kSystemCallFailed, error);
  }
  if (flock(file->GetPlatformHandle(), LOCK_EX | LOCK_NB) == -1) {
    if (errno != EWOULDBLOCK) VARDENT_THROW_API_FAIL(0x980001, kSourceFile, 102, "Start");
    VARDENT_THROW(0x980034, kSourceFile, 103, "Start",
                  "Journal file '%1%' is in use by another server (lock file '%2%').",
                  journal_file_, path);
  }
  owner_lock_ = std::move(file);
}

void TransactionsJournal::MarkFreshStart() {
  try {
    journal_.dir->OpenFile(journal_.name + ".tmp", O_RDWR | O_CREAT | O_CLOEXEC);
    // Durable before the snapshot of the empty namespace is named.
    journal_.dir->Flush();
  } catch (const Error& error) {
    VARDENT_THROW(0x980001, kSourceFile, 106, "Start", kSystemCallFailed, error);
  }
}

void TransactionsJournal::CheckFreshFolder() const {
  const std::string digest_prefix = snapshot_.name + ".";
  const std::string backup_prefix = journal_.name + ".";
  // The first journal names the snapshot of the empty namespace until the
  // first growth snapshot: beside an emptied journal it is the state lost,
  // unless the mark says that no journal has replaced the empty one yet.
  const std::string mark = journal_.name + ".tmp";
  bool cut_short = false;
  journal_.dir->EnumEntries([&](const std::string& entry) { cut_short |= entry == mark; });
  auto found = [&](const std::shared_ptr<Dir>& dir, const std::string& path) {
    std::string name;
    dir->EnumEntries([&](const std::string& entry) {
      if (!name.empty()) return;
      const bool digest_named =
          entry.size() == digest_prefix.size() + 64 && entry.rfind(digest_prefix, 0) == 0 &&
          entry.find_first_not_of("0123456789abcdef", digest_prefix.size()) == std::string::npos;
      const bool snapshot =
          entry == snapshot_.name || entry == snapshot_.name + ".bak" ||
          (digest_named && (!cut_short || dir->OpenFile(entry, O_RDONLY | O_CLOEXEC)->GetSize() !=
                                              SnapshotFormat::kEmptySize));
      const bool backup = entry.size() > backup_prefix.size() + 4 &&
                          entry.rfind(backup_prefix, 0) == 0 &&
                          entry.compare(entry.size() - 4, 4, ".bak") == 0;
      if (snapshot || backup) name = entry;
    });
    if (name.empty()) return;
    const std::string folder = Path(path).GetDirectory().GetString();
    VARDENT_THROW(0x98004F, kSourceFile, 131, "Start",
                  "Journal file '%1%' is empty but '%2%' is beside it; refusing a fresh start.",
                  journal_file_, folder.empty() ? name : folder + "/" + name);
  };
  found(snapshot_.dir, snapshot_file_);
  found(journal_.dir, journal_file_);
}

bool TransactionsJournal::FollowedByLaterRecord(const std::string& tail) const {
  // A record: its body's size, its checksum, then the body: type id, index,
  // time and the transaction's fields.
  constexpr uint64_t kFields = 2 * sizeof(uint64_t);
  constexpr uint64_t kSmallestBody = 3 * sizeof(uint64_t);
  constexpr uint64_t kIndexAt = kFields + sizeof(uint64_t);
  // Records lie end to end from any byte on, and a torn batch leaves parts
  // of pages and zeros: every offset is tried. The size and index fields
  // rule out nearly all before a checksum is computed.
  const uint64_t last = next_index_ + tail.size() / (kFields + kSmallestBody);
  for (uint64_t at = 0; at + kFields + kSmallestBody <= tail.size(); ++at) {
    const char* const start = tail.data() + at;
    const auto body = internal::LoadLittleEndian<uint64_t>(start);
    if (body < kSmallestBody || body > tail.size() - at - kFields) continue;
    const auto index = internal::LoadLittleEndian<uint64_t>(start + kIndexAt);
    if (index <= next_index_ || index > last) continue;
    ConstBuffer record(start, tail.size() - at);
    std::shared_ptr<JournalObject> object;
    try {
      object = serializer_->Deserialize(record);
    } catch (const Error&) {
      continue;  // no record starts here
    }
    if (!object) continue;
    VARDENT_LOG(*this, LoggingLib::Major,
                "Intact record #%x1% at offset %2% of journal file '%3%' follows the damaged "
                "data at offset %4%.",
                index, data_end_ + at, journal_file_, data_end_);
    return true;
  }
  return false;
}

TransactionsJournal::ReadResult TransactionsJournal::Replay() {
  // Levels are fixed once logging is configured, before any module starts:
  // tested once here, not twice for every record.
  const bool debug = JournalRecord::IsEnabled(LoggingLib::Debug);
  const ReadResult result = Read(
      [debug](JournalRecord& transaction) {
        if (debug) transaction.Describe();
        transaction.Apply(debug);
      },
      std::unique_lock<std::mutex>());
  first_index_ = result.first;
  next_index_ = result.next;
  PublishIndexes();
  PublishStart();
  data_end_ = result.dataEnd;
  first_transaction_.Set(static_cast<int64_t>(first_index_));
  last_transaction_.Set(static_cast<int64_t>(next_index_));
  return result;
}

TransactionsJournal::ReadResult TransactionsJournal::Read(const ReadCallback& callback,
                                                          std::unique_lock<std::mutex> lock) {
  const std::shared_ptr<File> file = file_;
  RecordPipeline records(*format_, factory_);
  const uint64_t header_size = format_->GetHeaderSize();
  const uint64_t version = format_->GetVersion();
  ReadResult result;
  result.first = result.next = format_->GetFirstIndex();
  result.dataEnd = header_size;
  VARDENT_LOG(*this, LoggingLib::Info,
              "Start reading tasks from journal file '%1%'. File format version is %2%.",
              journal_file_, version);
  if (lock.owns_lock()) lock.unlock();

  const uint64_t size = file->GetSize();
  if (header_size >= size) {
    VARDENT_LOG(*this, LoggingLib::Warning, "Journal file '%1%' is empty.", journal_file_);
    return result;
  }
  records.Start(file, header_size, size - header_size);
  std::exception_ptr failure;
  while (const RecordPipeline::Record* record = records.Next(failure)) {
    // The factory makes transactions only. Fields of a record some places
    // on, whose object the pipeline has asked for meanwhile.
    if (const RecordPipeline::Record* later = records.Peek(kFieldsAhead)) {
      static_cast<const JournalRecord&>(*later->object).PrefetchFields();
    }
    JournalRecord& transaction = static_cast<JournalRecord&>(*record->object);
    if (transaction.GetIndex() != result.next) {
      VARDENT_THROW(0x98004A, kSourceFile, 164, "Read",
                    "Unexpected transaction id: %1% in journal file '%2%'. Expecting: %3%.",
                    transaction.GetIndex(), journal_file_, result.next);
    }
    result.next = transaction.GetIndex() + 1;
    result.dataEnd = header_size + record->end;
    callback(transaction);
  }
  if (!failure) {
    VARDENT_LOG(*this, LoggingLib::Raredump,
                "Transactions successfully read from journal file '%1%'. Last transaction: #%x2%.",
                journal_file_, result.next);
    return result;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Major,
                "Error {%2%} while reading journal file '%1%'. Last restored transaction: #%x3%.",
                journal_file_, error, result.next);
  }
  return result;
}

// ---- New journals ----

void TransactionsJournal::InitializeJournal(const SnapshotDigest& digest, uint64_t first,
                                            uint64_t far_flush_base) {
  const Place temporary{journal_.dir, journal_.name + ".tmp"};
  auto format =
      std::make_unique<TransactionsJournalFormat::Version4>(digest, first, far_flush_base);
  std::shared_ptr<File> file;
  std::shared_ptr<Serializer<JournalObject>> serializer;
  try {
    file = OpenFile(temporary, O_RDWR | O_CREAT | O_TRUNC);
    format->WriteHeader(file);
    serializer = format->MakeSerializer(factory_);
    file->Flush();
    if (format_) {
      const std::string backup =
          journal_.name + "." + std::to_string(format_->GetFirstIndex()) + ".bak";
      try {
        journal_.dir->DeleteFile(backup);
      } catch (const Error&) {
        // The link below reports what matters.
      }
      try {
        journal_.dir->Link(backup, journal_.name, nullptr);
      } catch (const Error& error) {
        VARDENT_THROW(0x980001, kSourceFile, 201, "InitializeJournal", kSystemCallFailed, error);
      }
    }
    RenameFile(temporary, journal_);
  } catch (const Error&) {
    try {
      journal_.dir->DeleteFile(temporary.name);
    } catch (const Error&) {
      // The first failure is the one to report.
    }
    throw;
  }
  // The name now leads to the new journal: switch to it whatever follows.
  file_ = std::move(file);
  format_ = std::move(format);
  serializer_ = std::move(serializer);
  data_end_ = format_->GetHeaderSize();
  first_index_ = next_index_ = first;
  PublishIndexes();
  PublishStart();
  first_transaction_.Set(static_cast<int64_t>(first_index_));
  last_transaction_.Set(static_cast<int64_t>(next_index_));
  try {
    journal_.dir->Flush();
  } catch (const Error& error) {
    // Nothing left to undo; the name may not survive a power cut.
    OnFatalError(error);
  }
}

// ---- Inquiries and errors ----

uint64_t TransactionsJournal::GetNextIndex() {
  return published_next_.load(std::memory_order_acquire);
}

uint64_t TransactionsJournal::GetElectionIndex() {
  return published_election_.load(std::memory_order_acquire);
}

void TransactionsJournal::PublishStart() { published_start_.Set({CurrentDigest(), first_index_}); }

void TransactionsJournal::PublishIndexes() {
  published_next_.store(next_index_, std::memory_order_release);
  published_election_.store(ElectionIndexLocked(), std::memory_order_release);
}

uint64_t TransactionsJournal::ElectionIndexLocked() const {
  const uint64_t base = format_ ? format_->GetFarFlushBase() : 0;
  return next_index_ == first_index_ && base != 0 ? base : next_index_;
}

bool TransactionsJournal::DivergesFrom(const SnapshotDigest& digest, uint64_t first) {
  std::lock_guard lock(mutex_);
  if (!format_ || format_->GetFarFlushBase() == 0 || next_index_ != first_index_) return false;
  return first != first_index_ || digest != CurrentDigest();
}

void TransactionsJournal::JoinMastersTerm(const SnapshotDigest& digest, uint64_t first) {
  std::lock_guard lock(mutex_);
  if (refusal_ || failed_.load(std::memory_order_relaxed) || !format_ ||
      format_->GetFarFlushBase() == 0 || next_index_ != first_index_ || first != first_index_ ||
      digest != CurrentDigest()) {
    return;
  }
  try {
    InitializeJournal(digest, first);
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Major, "Failed to join the master's term: {%1%}.", error);
  }
}

void TransactionsJournal::SendTransactions(uint64_t from, uint64_t to, const std::string& host,
                                           SnapshotDigest& digest, uint64_t& first) {
  std::unique_lock lock(mutex_, std::defer_lock);
  while (!lock.try_lock()) {
    if (snapshotting_.load(std::memory_order_acquire)) {
      std::tie(digest, first) = published_start_.Get();
      return;
    }
    std::this_thread::yield();
  }
  digest = CurrentDigest();
  first = first_index_;
  const uint64_t low = std::max(from, first_index_);
  const uint64_t high = std::min(to, next_index_);
  if (low >= high) return;
  VARDENT_LOG(*this, LoggingLib::Info, "Sending transactions from #%x1% to #%x2% to %3%.", low,
              high, host);
  const std::shared_ptr<File> file = file_;
  const std::shared_ptr<Serializer<JournalObject>> serializer = serializer_;
  const uint64_t start = format_->GetFirstIndex();
  const uint64_t header_size = format_->GetHeaderSize();
  if (offsets_file_.lock() != file) {
    record_offsets_.clear();
    offsets_file_ = file;
  }
  uint64_t index = start;
  uint64_t offset = header_size;
  auto noted = record_offsets_.upper_bound(low);
  if (noted != record_offsets_.begin()) {
    --noted;
    index = noted->first;
    offset = noted->second;
  }
  lock.unlock();
  std::map<uint64_t, uint64_t> seen;
  const bool noted_offset = offset != header_size;
  const bool sent =
      SendRecords(file, serializer, index, offset, noted_offset, low, high, host, seen);
  lock.lock();
  if (!sent) record_offsets_.clear();
  if (offsets_file_.lock() == file) record_offsets_.insert(seen.begin(), seen.end());
  lock.unlock();
  // A stale offset (a journal cut back and written again): from the start.
  if (!sent) SendRecords(file, serializer, start, header_size, false, low, high, host, seen);
}

bool TransactionsJournal::SendRecords(const std::shared_ptr<File>& file,
                                      const std::shared_ptr<Serializer<JournalObject>>& serializer,
                                      uint64_t index, uint64_t offset, bool noted, uint64_t low,
                                      uint64_t high, const std::string& host,
                                      std::map<uint64_t, uint64_t>& seen) {
  const uint64_t first = index;
  const uint64_t size = file->GetSize();
  // Mappings start on a page.
  const uint64_t mapped = offset - offset % kPageSize;
  if (offset >= size) return true;
  const std::shared_ptr<MemoryBuffer> mapping = file->MapForRead(mapped, size - mapped);
  ConstBuffer rest(*mapping);
  rest.Cut(offset - mapped);
  while (index < high) {
    const uint64_t at = size - rest.GetSize();
    std::shared_ptr<JournalObject> object;
    try {
      object = serializer->Deserialize(rest);
    } catch (const Error& error) {
      if (noted && index == first) return false;
      VARDENT_LOG(*this, LoggingLib::Major,
                  "Error {%2%} while reading journal file '%1%'. Last restored transaction: #%x3%.",
                  journal_file_, error, index);
      return true;
    }
    // The end of what is written so far.
    if (!object) return true;
    JournalRecord& transaction = static_cast<JournalRecord&>(*object);
    if (transaction.GetIndex() != index) {
      if (noted) return false;
      VARDENT_THROW(0x98004A, kSourceFile, 290, "SendTransactions",
                    "Unexpected transaction id: %1% in journal file '%2%'. Expecting: %3%.",
                    transaction.GetIndex(), journal_file_, index);
    }
    if (index % kOffsetStride == 0) seen.emplace(index, at);
    if (index >= low) transaction.SendToSlave(host);
    ++index;
  }
  return true;
}

void TransactionsJournal::OnFatalError(const Error& error) noexcept {
  VARDENT_LOG(*this, LoggingLib::Critical, "Fatal error: {%1%}.", error);
  PostDisableReplication();
}

void TransactionsJournal::CheckServable() const {
  if (!failed_.load(std::memory_order_acquire)) return;
  VARDENT_THROW(0x980097, kSourceFile, 301, "CheckServable",
                "Transactions journal failed: the namespace is not served until a restart.");
}

uint64_t TransactionsJournal::GetFirstIndex() {
  std::lock_guard lock(mutex_);
  return first_index_;
}

uint64_t TransactionsJournal::GetDataEnd() {
  std::lock_guard lock(mutex_);
  return data_end_;
}

uint64_t TransactionsJournal::GetLastSnapshotSize() {
  std::lock_guard lock(mutex_);
  return last_snapshot_size_;
}

TransactionsJournalFormat::DatabaseState TransactionsJournal::GetDatabaseState() {
  std::lock_guard lock(mutex_);
  return format_ ? format_->GetDatabaseState() : TransactionsJournalFormat::DatabaseState{};
}

SnapshotDigest TransactionsJournal::CurrentDigest() const {
  SnapshotDigest digest{};
  if (format_) digest = format_->GetDatabaseState().data;
  return digest;
}

void TransactionsJournal::CompleteQueued(const Error& result, uint64_t held_below) {
  if (!pending_.empty()) last_transaction_.Set(static_cast<int64_t>(next_index_));
  while (!pending_.empty()) {
    const std::shared_ptr<JournalRecord> transaction = std::move(pending_.front());
    pending_.pop_front();
    transaction->Complete(transaction->GetIndex() < held_below ? Success() : result);
  }
}

// ---- Names ----

TransactionsJournal::Place TransactionsJournal::PlaceOf(const std::string& path) const {
  const Path split(path);
  const std::string directory = split.GetDirectory().GetString();
  return Place{dir_opener_(directory.empty() ? std::string(".") : directory), split.GetFileName()};
}

std::shared_ptr<File> TransactionsJournal::OpenFile(const Place& place, int flags) const {
  std::shared_ptr<File> file = place.dir->OpenFile(place.name, flags);
  if (DiskMonitor* const monitor = DiskMonitor::Instance())
    return monitor->MakeTrackedFile(std::move(file));
  return file;
}

void TransactionsJournal::RenameFile(const Place& from, const Place& to) {
  try {
    from.dir->Rename(from.name, to.name, to.dir);
  } catch (const Error& error) {
    VARDENT_THROW(0x980001, kSourceFile, 312, "RenameFile", kSystemCallFailed, error);
  }
}

}  // namespace Vardent
