// The handlers that open, create, lock and unlock files.
#include "metadata_server/database/database.h"
#include "metadata_server/database/database_errors.h"

namespace Vardent {

namespace {

using namespace database_internal;

constexpr uint8_t kCreate = 0x01;
constexpr uint8_t kTruncate = 0x02;
constexpr uint8_t kExclusive = 0x04;
// Left out of kSupportedFlags because ExtendedOpenCreate clears this bit before it tests the mask.
constexpr uint8_t kWithoutLeases = 0x08;
constexpr uint8_t kSupportedFlags = kCreate | kTruncate | kExclusive;
constexpr uint8_t kNoLock = static_cast<uint8_t>(LockLevel::none);
// The fragment size of a name reserved by LockFile.
constexpr uint32_t kPlaceholderFragmentSize = 0xFFFFFFFF;

}  // namespace

// `info` works both ways: it brings the creation parameters in and carries the resulting file's
// state out. Returns whether the namespace changed, so opening an existing file without a new lock
// or a truncation gives false.
bool Database::ExtendedOpenCreate(std::string const& path, FileInfo& info, uint64_t time,
                                  uint8_t flags, uint8_t type, uint64_t lockId, uint64_t& unlockId,
                                  bool isMaster, bool clientGivenId) {
  VARDENT_LOG(*this, GetOperationLogLevel(),
              "Try open/create file '%1%' flags: 0x%x2%, lock type: %3%, lock ID: 0x%x4%, n: %5%, "
              "k: %6%, q: %7%.",
              path, flags, type, lockId, info.n, info.k, info.q);
  // Leases count only on the master. Elsewhere, or with kWithoutLeases, a lock holder whose lease
  // is still live does not refuse the request.
  bool check_leases = isMaster;
  if ((flags & kWithoutLeases) != 0) {
    flags &= static_cast<uint8_t>(~kWithoutLeases);
    check_leases = false;
  }
  if ((flags & ~kSupportedFlags) != 0) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Open/create '%1%': Unsupported flags: %2%.", path,
                flags);
    DATABASE_THROW(kFlagsCode, "ExtendedOpenCreate", "Unsupported flags: %1%", flags);
  }
  // One write lock spans the lookup, the checks and the change, so `found` and `point` cannot be
  // made stale by another writer.
  WriteLocker lock(ChangeMutex());
  Trie::InsertPoint point;
  FileRef found = trie_.Find(path, point);
  if (type != kNoLock) {
    // Comes before the test for existence, so a missing name with a bad lock id is refused for the
    // id, not as missing. It also precedes every change to the record.
    locks_.CheckLock(found, path, type, lockId, unlockId, check_leases, clientGivenId);
  }
  bool changed = false;
  Metadata::File* file = nullptr;
  // A placeholder only reserves a name, so it counts as missing: without kCreate it is not found,
  // and kExclusive does not refuse it.
  if (!found.IsFound() || found.IsPlaceholder()) {
    if ((flags & kCreate) == 0) {
      VARDENT_LOG(*this, LoggingLib::Minor, "File '%1%' does not exist.", path);
      DATABASE_THROW(kNotFoundCode, "ExtendedOpenCreate", "File '%1%' does not exist.", path);
    }
    // The test of k must stay first, as it keeps the remainder from dividing by zero. With k = 2,
    // a size of 4096 passes and 4097 fails; 0 passes too.
    if (info.k < 1 || info.fragmentSize % info.k != 0 || info.n < info.k || info.q < info.k) {
      DATABASE_THROW(kParametersCode, "ExtendedOpenCreate",
                     "Inconsistent NKQ and fragment size parameters.");
    }
    if (!found.IsFound()) {
      // Checks the name as the trie needs it checked.
      CheckParentDir(path);
      file = trie_.Insert(path, point);
      NoteFiles();
    } else {
      // Reusing the placeholder's record keeps its lock level and ids; the assignments below turn
      // it into a real file.
      file = &MakeWritable(found, path);
    }
    file->n = info.n;
    file->k = info.k;
    file->q = info.q;
    file->fragmentSize = info.fragmentSize;
    file->modificationTime = time;
    file->creationTime = time;
    changed = true;
  } else {
    if ((flags & kExclusive) != 0) {
      VARDENT_LOG(*this, LoggingLib::Minor, "File '%1%' already exist.", path);
      DATABASE_THROW(kTargetExistsCode, "ExtendedOpenCreate", "File '%1%' already exist.", path);
    }
    file = &MakeWritable(found, path);
    // An already empty file keeps its modification time and does not count as changed.
    if ((flags & kTruncate) != 0 && file->logicalSize != 0) {
      // Must run before the list is cleared, since the list tells which references to give up.
      ReleaseFragments(file->fragments.data(), file->fragments.size());
      file->logicalSize = 0;
      file->fragments.clear();
      file->modificationTime = time;
      changed = true;
    }
  }
  // Sets `changed` but never resets it, so a lock that was already held cannot hide a creation or
  // truncation.
  if (type != kNoLock && locks_.Lock(*file, type, lockId, unlockId)) changed = true;
  info = MakeFileInfo(*file);
  return changed;
}

bool Database::LockFile(std::string const& path, uint8_t type, uint64_t lockId, uint64_t& unlockId,
                        bool isMaster, bool clientGivenId) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Try lock file '%1%' type: 0x%x2% with id 0x%x3%.",
              path, type, lockId);
  WriteLocker lock(ChangeMutex());
  FileRef found = trie_.Find(path);
  // Refuses before a record is inserted, so a failed request leaves no placeholder behind.
  locks_.CheckLock(found, path, type, lockId, unlockId, isMaster, clientGivenId);
  Metadata::File* file = nullptr;
  if (found.IsFound()) {
    file = &MakeWritable(found, path);
  } else {
    CheckParentDir(path);
    file = trie_.Insert(path, false);
    NoteFiles();
    // n, k and q are not set here; real values arrive when ExtendedOpenCreate creates the file.
    file->fragmentSize = kPlaceholderFragmentSize;
    file->modificationTime = Metadata::kPlaceholderTime;
    file->creationTime = Metadata::kPlaceholderTime;
  }
  return locks_.Lock(*file, type, lockId, unlockId);
}

void Database::UnlockFile(std::string const& path, uint64_t lockId) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Try unlock file '%1%' with id 0x%x2%.", path, lockId);
  WriteLocker lock(ChangeMutex());
  FileRef found = trie_.Find(path);
  if (!found.IsFound()) {
    VARDENT_LOG(*this, LoggingLib::Warning, "File '%1%' not found.", path);
    DATABASE_THROW(kNotFoundCode, "UnlockFile", "File '%1%' not found.", path);
  }
  // Throws when the file lacks `lockId`; otherwise tells whether other ids would remain.
  const bool others = locks_.CheckUnlock(found, path, lockId);
  if (!others && found.IsPlaceholder()) {
    VARDENT_LOG(*this, GetOperationLogLevel(), "Erase lock-held file '%1%'.", path);
    // A placeholder goes with its last lock. The locks are forgotten first, while `found` still
    // refers to a record.
    locks_.ForgetLocks(found);
    trie_.Erase(path);
    NoteFiles();
    return;
  }
  locks_.Unlock(MakeWritable(found, path), lockId);
}

}  // namespace Vardent
