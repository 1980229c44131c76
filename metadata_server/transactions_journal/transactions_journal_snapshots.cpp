// The journal's snapshots: taking, mapping, validating, installing and dropping them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/buffer_serialization.h"
#include "common/crc64.h"
#include "common/execute_safely.h"
#include "common/path.h"
#include "common/scope_guard.h"
#include "logging_lib/level.h"
#include "metadata_server/database/database.h"
#include "metadata_server/transactions_journal/bound_mapping.h"
#include "metadata_server/transactions_journal/sha_calculating_file.h"
#include "metadata_server/transactions_journal/snapshot_check.h"
#include "metadata_server/transactions_journal/transactions_journal.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "metadata_server/transactions_journal/transactions_journal";

}  // namespace

void TransactionsJournal::ThrowHashMismatch() {
  VARDENT_THROW(0x98009D, kSourceFile, 118, "MapAndValidateSnapshot", "Snapshot hash mismatch.");
}

std::shared_ptr<File> TransactionsJournal::CreateTemporarySnapshotFile(std::string& path) {
  path = NextTemporarySnapshotName(snapshot_file_, temporary_counter_);
  const Place place{snapshot_.dir, Path(path).GetFileName()};
  try {
    place.dir->DeleteFile(place.name);
  } catch (const Error&) {
    // Creating it reports what matters.
  }
  return OpenFile(place, O_RDWR | O_CREAT | O_EXCL);
}

void TransactionsJournal::MakeSnapshot(uint64_t far_flush_base) {
  VARDENT_LOG(*this, LoggingLib::Event, "Start creating snapshot.");
  snapshotting_.store(true, std::memory_order_release);
  const ScopeGuard snapshot_ends(
      MakeSafe([this] { snapshotting_.store(false, std::memory_order_release); }));
  std::string path;
  const std::shared_ptr<File> file = CreateTemporarySnapshotFile(path);
  const std::string temporary = Path(path).GetFileName();
  SnapshotDigest digest{};
  std::shared_ptr<MemoryBuffer> mapping;
  uint64_t size = 0;
  std::string name;
  // Whether the digest name is this snapshot's alone: one of the same state
  // may be there already (the current journal's, when its transactions
  // changed nothing), and stays whatever happens here.
  bool new_name = false;
  try {
    {
      ShaCalculatingFile hashing(
          *file, [this](const SnapshotDigest& released) { ReleaseSnapshot(released); });
      Database::Instance()->TakeSnapshot(hashing);
      digest = hashing.GetDigest();
      mapping = hashing.GetMapping();
    }
    size = file->GetSize();
    file->Flush();
    name = SnapshotDigestName(snapshot_.name, digest);
    MutexLocker lock(&snapshots_mutex_);
    struct stat status {};
    new_name = fstatat(snapshot_.dir->GetPlatformHandle(), name.c_str(), &status, 0) == -1 &&
               errno == ENOENT;
    RenameFile(Place{snapshot_.dir, temporary}, Place{snapshot_.dir, name});
    snapshots_[digest] = mapping;
  } catch (const Error&) {
    try {
      snapshot_.dir->DeleteFile(temporary);
    } catch (const Error&) {
      // The first failure is the one to report.
    }
    throw;
  }
  try {
    // The journal that names the snapshot must not outlive its name.
    snapshot_.dir->Flush();
    InitializeJournal(digest, next_index_, far_flush_base);
  } catch (const Error&) {
    // No journal names the snapshot: left, each failed try would add one.
    // A crash before this leaves it beside the current journal, which still
    // names its own.
    try {
      if (new_name) snapshot_.dir->DeleteFile(name);
    } catch (const Error&) {
      // The first failure is the one to report.
    }
    throw;
  }
  last_snapshot_size_ = size;
  // Their changes are in the snapshot and they will be in no journal.
  CompleteQueued(Success());
  VARDENT_LOG(*this, LoggingLib::Event, "Snapshot '%1%' created successfully.",
              SnapshotDigestName(snapshot_file_, digest));
}

void TransactionsJournal::RestoreDatabase(std::shared_ptr<MemoryBuffer> snapshot) {
  last_snapshot_size_ = snapshot ? snapshot->GetSize() : 0;
  Database::Instance()->RestoreSnapshot(std::move(snapshot));
}

void TransactionsJournal::ReleaseSnapshot(const SnapshotDigest& digest) const {
  MutexLocker lock(&snapshots_mutex_);
  const auto found = snapshots_.find(digest);
  if (found != snapshots_.end() && found->second.expired()) snapshots_.erase(found);
}

std::shared_ptr<MemoryBuffer> TransactionsJournal::BindToGuard(
    std::shared_ptr<MemoryBuffer> mapping, const SnapshotDigest& digest) const {
  auto guard = std::make_shared<ScopeGuard>(MakeSafe([this, digest] { ReleaseSnapshot(digest); }));
  return BindMapping(std::move(mapping), std::move(guard));
}

std::shared_ptr<MemoryBuffer> TransactionsJournal::MapAndValidateSnapshot(
    const std::string& path, const std::string& name, const SnapshotDigest& digest,
    SnapshotCheck* beside) {
  // Both released on the way out, outside the map's mutex: the last holder
  // of either runs a guard that takes it.
  std::shared_ptr<MemoryBuffer> placeholder;
  std::shared_ptr<MemoryBuffer> live;
  {
    MutexLocker lock(&snapshots_mutex_);
    std::weak_ptr<MemoryBuffer>& entry = snapshots_[digest];
    live = entry.lock();
    if (path == name && live && live.get() != nullptr) return live;
    // Keeps the digest in use while it is checked; a failure leaves no entry.
    placeholder = BindToGuard(nullptr, digest);
    entry = placeholder;
  }
  const Place from = PlaceOf(path);
  const std::shared_ptr<File> file = OpenFile(from, O_RDONLY);
  const uint64_t size = file->GetSize();
  std::shared_ptr<MemoryBuffer> mapping;
  if (size != 0) mapping = file->MapForRead(0, size);
  if (beside != nullptr) {
    beside->Start(mapping, digest);
  } else if (!DigestMatches(mapping.get(), digest)) {
    ThrowHashMismatch();
  }
  std::shared_ptr<MemoryBuffer> bound = BindToGuard(std::move(mapping), digest);
  // One mapping per digest: when look-ups of one digest race, the later one
  // takes the earlier's mapping, for releasing a mapping the map had
  // forgotten would forget one still held, and let its file be dropped.
  // Under snapshots_mutex_.
  const auto keep_one = [this, &digest, &bound] {
    std::weak_ptr<MemoryBuffer>& entry = snapshots_[digest];
    std::shared_ptr<MemoryBuffer> earlier = entry.lock();
    if (earlier && earlier.get() != nullptr) return earlier;
    entry = bound;
    return bound;
  };
  if (path == name) {
    MutexLocker lock(&snapshots_mutex_);
    return keep_one();
  }
  const Place to = PlaceOf(name);
  std::shared_ptr<MemoryBuffer> kept;
  {
    MutexLocker lock(&snapshots_mutex_);
    kept = keep_one();
    RenameFile(from, to);
  }
  to.dir->Flush();
  return kept;
}

std::shared_ptr<MemoryBuffer> TransactionsJournal::AddSnapshot(const std::string& path,
                                                               const SnapshotDigest& digest) {
  // A downloaded file must be on disk before its digest name is.
  OpenFile(PlaceOf(path), O_RDONLY)->Flush();
  const std::string name = SnapshotDigestName(snapshot_file_, digest);
  std::shared_ptr<MemoryBuffer> mapping = MapAndValidateSnapshot(path, name, digest);
  VARDENT_LOG(*this, LoggingLib::Event, "Snapshot '%1%' successfully verified.", name);
  return mapping;
}

std::shared_ptr<MemoryBuffer> TransactionsJournal::GetSnapshot(const SnapshotDigest& digest,
                                                               SnapshotCheck* beside) {
  const std::string name = SnapshotDigestName(snapshot_file_, digest);
  return MapAndValidateSnapshot(name, name, digest, beside);
}

std::shared_ptr<MemoryBuffer> TransactionsJournal::OpenSnapshot(
    const TransactionsJournalFormat::DatabaseState& state, SnapshotCheck* beside) {
  using State = TransactionsJournalFormat::DatabaseState;
  if (state.type == State::kSnapshotDigest) return GetSnapshot(state.data, beside);
  if (state.type != State::kLegacySnapshot) {
    VARDENT_THROW(0x98009B, kSourceFile, 151, "OpenSnapshot", "Unknown snapshot checksum type.");
  }
  VARDENT_LOG(*this, LoggingLib::Event, "Opening legacy snapshot '%1%'.", snapshot_file_);
  uint64_t expected_size = 0;
  uint64_t expected_crc = 0;
  ConstBuffer fields(state.data.data(), state.data.size());
  fields >> expected_size >> expected_crc;
  const std::shared_ptr<File> file = OpenFile(snapshot_, O_RDONLY);
  const uint64_t size = file->GetSize();
  std::shared_ptr<MemoryBuffer> mapping;
  if (size == expected_size && size != 0) mapping = file->MapForRead(0, size);
  if (!mapping || Crc64(0, *mapping) != expected_crc) {
    VARDENT_THROW(0x98004F, kSourceFile, 164, "MapAndValidateSnapshot",
                  "Transaction log is inconsistent with snapshot.");
  }
  return mapping;
}

std::shared_ptr<File> TransactionsJournal::OpenSnapshotForReading(const SnapshotDigest& digest) {
  VARDENT_LOG(*this, LoggingLib::Event, "Opening snapshot '%1%'.",
              SnapshotDigestName(snapshot_file_, digest));
  return OpenFile(Place{snapshot_.dir, SnapshotDigestName(snapshot_.name, digest)}, O_RDONLY);
}

void TransactionsJournal::SetDatabaseState(const SnapshotDigest& digest, uint64_t index,
                                           std::shared_ptr<MemoryBuffer> snapshot) {
  std::unique_lock lock(mutex_);
  // Records not written yet are replaced by the state: those below its
  // index are changes it holds, done; a slave's master counts them taken.
  CompleteQueued(VARDENT_ERROR(0x980097, kSourceFile, 180, "SetDatabaseState",
                               "Stopping processing transactions."),
                 index);
  // A journal bound to that very snapshot and holding no record: the
  // database is its state already (a slave whose flush is the state its
  // master's far flush began from). Only the journal moves; restoring
  // millions of names again would hold the join for seconds.
  const bool holds = format_ && next_index_ == first_index_ && digest == CurrentDigest();
  if (holds) {
    VARDENT_LOG(*this, LoggingLib::Event, "Database holds the snapshot's state already.");
  } else {
    VARDENT_LOG(*this, LoggingLib::Event, "Restoring database from snapshot.");
  }
  try {
    if (!holds) RestoreDatabase(std::move(snapshot));
  } catch (const Error& error) {
    VARDENT_LOG(*this, LoggingLib::Major,
                "Failed to restore snapshot, restoring previous version: %1%", error);
    try {
      // The snapshot alone would lose the current journal's transactions
      // while the next index still counts them; the batch being written is
      // among them.
      WaitForWriter(lock);
      RestoreDatabase(OpenSnapshot(format_->GetDatabaseState()));
      Replay();
    } catch (const Error& again) {
      OnFatalError(again);
    }
    throw;
  }
  try {
    InitializeJournal(digest, index);
  } catch (const Error& error) {
    OnFatalError(error);
  }
}

void TransactionsJournal::DropSnapshot(const SnapshotDigest& digest) {
  const std::string name = SnapshotDigestName(snapshot_file_, digest);
  VARDENT_LOG(*this, LoggingLib::Debug, "Request to remove snapshot '%1%'.", name);
  SnapshotDigest current{};
  {
    std::lock_guard lock(mutex_);
    current = CurrentDigest();
  }
  MutexLocker lock(&snapshots_mutex_);
  // The current journal's snapshot is needed at the next start even when
  // nothing maps it.
  if (snapshots_.count(digest) != 0 || digest == current) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Failed to remove snapshot '%1%'. Snapsot is in use.",
                name);
    VARDENT_THROW(0x980034, kSourceFile, 214, "DropSnapshot", "Snapshot is in use.");
  }
  VARDENT_LOG(*this, LoggingLib::Event, "Removing snapshot '%1%'.", name);
  const std::string file_name = SnapshotDigestName(snapshot_.name, digest);
  if (unlinkat(snapshot_.dir->GetPlatformHandle(), file_name.c_str(), 0) == -1)
    VARDENT_THROW_API_FAIL(0x980001, kSourceFile, 220, "DropSnapshot");
}

}  // namespace Vardent
