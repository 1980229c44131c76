// The namespace handlers by name: directories, rename, swap, clone, drop,
// the name check and the release of fragments.
#include <algorithm>
#include <cstring>
#include <utility>

#include "metadata_server/database/database.h"
#include "metadata_server/database/database_errors.h"

namespace Vardent {

using namespace database_internal;

// An empty path passes, so callers that need a name test for that themselves. A length of exactly
// kMaxNameLength is still valid, and the string_view lets find() see a zero byte in the middle.
bool Database::IsValidName(std::string_view path) {
  return path.size() <= kMaxNameLength && path.find('\0') == std::string_view::npos;
}

// A record without a `file` is either in its stored form or not found; Insert with false then
// gives a writable one. `record` is replaced and its `stored` pointer becomes null, so later code
// has to use `file`.
Metadata::File& Database::MakeWritable(FileRef& record, std::string_view path) {
  if (record.file == nullptr) record = FileRef{trie_.Insert(path, false), nullptr};
  return *record.file;
}

// Returns normally just for "/" and for names without a leading slash. Any other rooted path is
// refused, since a parent that is found is a file and not a directory: "a/b" passes while "/a/b"
// throws one of the two errors below. The empty test comes first because front() needs at least
// one character.
void Database::CheckParentDir(std::string const& path) {
  if (path.empty()) DATABASE_REJECT(kNameCode, "CheckParentDir", "empty file name");
  if (!IsValidName(path)) DATABASE_REJECT(kNameCode, "CheckParentDir", "Invalid file name.");
  if (path.front() != '/' || path == "/") return;
  const std::string parent = ParentPath(path);
  if (trie_.Find(parent).IsFound()) {
    DATABASE_THROW(kNotDirectoryCode, "CheckParentDir", "'%1%' isn't a directory.", parent);
  }
  DATABASE_THROW(kNoDirectoryCode, "CheckParentDir", "Parent directory '%1%' does not exist.",
                 parent);
}

void Database::MakeDir(uint64_t time, std::string const& path) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Make dir: '%1%'.", path);
  if (path.empty()) DATABASE_REJECT(kNameCode, "MakeDir", "empty dir name");
  WriteLocker lock(ChangeMutex());
  CheckParentDir(path);
  // With true, Insert returns null for a name that is already taken, so the test for existence and
  // the creation are one step.
  Metadata::File* const file = trie_.Insert(path, true);
  if (file == nullptr) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Object '%1%' already exists.", path);
    DATABASE_THROW(kObjectExistsCode, "MakeDir", "Object '%1%' already exists.", path);
  }
  NoteFiles();
  file->fragmentSize = 0;
  file->modificationTime = time;
  file->creationTime = time;
}

// Ends in an exception on both paths: a found name is reported as not being a directory, and a
// missing one as not existing. Nothing is removed.
void Database::RemoveDir(uint64_t /*time*/, std::string const& path, bool /*isMaster*/) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Remove dir: '%1%'.", path);
  WriteLocker lock(ChangeMutex());
  if (trie_.Find(path).IsFound()) {
    VARDENT_LOG(*this, LoggingLib::Minor, "File '%1%' isn't a directory.", path);
    DATABASE_THROW(kNotDirectoryCode, "RemoveDir", "'%1%' isn't a directory.", path);
  }
  VARDENT_LOG(*this, LoggingLib::Minor, "Directory '%1%' isn't exists.", path);
  DATABASE_THROW(kNoDirectoryCode, "RemoveDir", "Directory '%1%' isn't exists.", path);
}

// The refusals come in a fixed order: missing source, rename into itself, source lock, parent of a
// new target, target lock, existing target. All of them precede the first change, so a refused
// rename leaves both records as they were.
void Database::RenameFile(uint64_t time, std::string const& from, std::string const& to,
                          uint64_t fromLockId, uint64_t toLockId, bool isMaster, bool overwrite) {
  VARDENT_LOG(*this, GetOperationLogLevel(),
              "Rename (%1% overwrite) from '%2%' (lock 0x%x3%) to '%4%' (lock 0x%x5%).",
              overwrite ? "with" : "without", from, fromLockId, to, toLockId);
  WriteLocker lock(ChangeMutex());
  FileRef source = trie_.Find(from);
  if (!source.IsFound()) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Impossible rename file from '%1%' to '%2%'. File not found.", from, to);
    DATABASE_THROW(kNotFoundCode, "RenameFile", "File '%1%' not found.", from);
  }
  if (from == to) {
    DATABASE_REJECT(kTargetExistsCode, "RenameFile", "Impossible to rename file '%1%' into itself.",
                    from);
  }
  locks_.Check(source, from, fromLockId, isMaster, true);
  FileRef target = trie_.Find(to);
  const bool target_found = target.IsFound();
  if (!target_found) CheckParentDir(to);
  // Also called when the target doesn't exist, so that a lock id given for a free name is checked
  // too.
  locks_.Check(target, to, toLockId, isMaster, true);
  if (target_found && !overwrite) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Impossible to rename file from '%1%' to '%2%'. Target file already exists.", from,
                to);
    DATABASE_THROW(kTargetExistsCode, "RenameFile", "Target file '%1%' already exists.", to);
  }

  GetWritablePair(source, from, target, to);
  Metadata::File& moved_from = *source.file;
  Metadata::File& moved_to = *target.file;
  // Has to precede the swaps below, while the source record still has its own lock ids.
  locks_.RefreshLocks(moved_from, fromLockId, true);
  // The head is copied as raw bytes, lock level included, and the lock ids follow by swap, so the
  // source's lock moves with the file. Fragments and lock ids lie outside the head and need their
  // own swaps.
  std::memcpy(static_cast<void*>(&moved_to), &moved_from, Metadata::kHeadSize);
  moved_to.modificationTime = time;
  std::swap(moved_to.fragments, moved_from.fragments);
  std::swap(moved_to.lockIds, moved_from.lockIds);
  // The source now holds what the target held before.
  ReleaseFragments(moved_from.fragments.data(), moved_from.fragments.size());
  // Erase comes last, since the steps before it still read the source record.
  locks_.ForgetLocks(source);
  trie_.Erase(from);
  NoteFiles();
}

FileRef Database::PrepareForSwap(std::string const& path, uint64_t lockId, bool isMaster) {
  const FileRef found = trie_.Find(path);
  // Without a lock id the file must exist and be no placeholder. With one, even a missing name
  // goes on to the lock check, which decides, so a name that is merely locked can take part in a
  // swap.
  if (lockId == 0 && (!found.IsFound() || found.IsPlaceholder())) {
    VARDENT_LOG(*this, LoggingLib::Minor, "Impossible swap file '%1%'. File not found.", path);
    DATABASE_THROW(kNotFoundCode, "PrepareForSwap", "File '%1%' not found.", path);
  }
  locks_.Check(found, path, lockId, isMaster, true);
  return found;
}

void Database::SwapFiles(uint64_t time, std::string const& path1, std::string const& path2,
                         uint64_t lockId1, uint64_t lockId2, bool isMaster) {
  VARDENT_LOG(*this, GetOperationLogLevel(),
              "Swap flies '%1%' and '%2%' under locks: 0x%x3% and 0x%x4%.", path1, path2, lockId1,
              lockId2);
  WriteLocker lock(ChangeMutex());
  FileRef first = PrepareForSwap(path1, lockId1, isMaster);
  FileRef second = PrepareForSwap(path2, lockId2, isMaster);
  GetWritablePair(first, path1, second, path2);
  Metadata::File& one = *first.file;
  Metadata::File& other = *second.file;
  locks_.RefreshLocks(one, lockId1, true);
  locks_.RefreshLocks(other, lockId2, true);
  // The heads trade places but for the lock level, which stays with its ids.
  const uint8_t one_level = one.lockLevel;
  const uint8_t other_level = other.lockLevel;
  unsigned char head[Metadata::kHeadSize];
  std::memcpy(head, &one, Metadata::kHeadSize);
  std::memcpy(static_cast<void*>(&one), &other, Metadata::kHeadSize);
  std::memcpy(static_cast<void*>(&other), head, Metadata::kHeadSize);
  one.lockLevel = one_level;
  other.lockLevel = other_level;
  std::swap(one.fragments, other.fragments);
  for (Metadata::File* file : {&one, &other}) {
    // Tested after the exchange, so it judges the content each record has now. DropFile marks a
    // placeholder through kPlaceholderTime, which the new time would overwrite.
    if (!file->IsPlaceholder()) file->modificationTime = time;
  }
}

// A clone copies the list of fragments, not their data: both files then refer to the same
// fragments, and the reference counts keep these until the last file lets go. The source's times
// come along with the head.
void Database::CloneFile(uint64_t /*time*/, std::string const& from, std::string const& to) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Clone from '%1%' to '%2%'.", from, to);
  WriteLocker lock(ChangeMutex());
  FileRef source = trie_.Find(from);
  if (!source.IsFound() || source.IsPlaceholder()) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Impossible to clone file from '%1%' to '%2%'. File not found.", from, to);
    DATABASE_THROW(kNotFoundCode, "CloneFile", "File '%1%' not found.", from);
  }
  CheckParentDir(to);
  Metadata::File* const clone = trie_.Insert(to, true);
  if (clone == nullptr) {
    VARDENT_LOG(*this, LoggingLib::Minor,
                "Impossible to clone file from '%1%' to '%2%'. Target file already exists.", from,
                to);
    DATABASE_THROW(kTargetExistsCode, "CloneFile", "Target file '%1%' already exists.", to);
  }
  NoteFiles();
  // Looked up again because the insertion changed the trie, and the pointers found before it may
  // no longer hold.
  source = trie_.Find(from);
  // The source may be in either form: a writable record has a vector to copy, while a stored one
  // is read fragment by fragment.
  if (source.file != nullptr) {
    std::memcpy(static_cast<void*>(clone), source.file, Metadata::kHeadSize);
    clone->fragments = source.file->fragments;
  } else {
    std::memcpy(static_cast<void*>(clone), source.stored->GetBytes(), Metadata::kHeadSize);
    clone->fragments.resize(source.stored->GetFragmentCount());
    for (size_t i = 0; i < clone->fragments.size(); ++i) {
      clone->fragments[i] = source.stored->GetFragment(i);
    }
  }
  // The copied head brought the source's lock level, but its lock ids weren't copied, so the clone
  // starts unlocked.
  clone->lockLevel = 0;
  for (Metadata::Fragment const& fragment : clone->fragments) {
    // One reference per list entry, so a fragment listed twice counts twice. This matches
    // ReleaseFragments, which takes one off per entry.
    if (FragmentChunks* const entry = FindFragment(fragment.fragmentId)) ++entry->references;
  }
}

// A missing file gives false, not an exception, and its lock id isn't checked.
bool Database::DropFile(uint64_t /*time*/, std::string const& path, uint64_t lockId,
                        bool isMaster) {
  VARDENT_LOG(*this, GetOperationLogLevel(), "Drop file: '%1%' under lock: 0x%x2% .", path, lockId);
  WriteLocker lock(ChangeMutex());
  FileRef found = trie_.Find(path);
  if (!found.IsFound()) return false;
  locks_.Check(found, path, lockId, isMaster, true);
  // Under a lock the name has to survive, so the record is emptied and marked as a placeholder
  // that keeps its lock. The fragments are released before the list is cleared, as the list is
  // what names them.
  if (lockId != 0) {
    Metadata::File& file = MakeWritable(found, path);
    locks_.RefreshLocks(file, lockId, true);
    ReleaseFragments(file.fragments.data(), file.fragments.size());
    file.logicalSize = 0;
    file.modificationTime = Metadata::kPlaceholderTime;
    file.creationTime = Metadata::kPlaceholderTime;
    file.fragments.clear();
    return true;
  }
  // Releasing the fragments and forgetting the locks both read the record, so they have to come
  // before Erase.
  ReleaseFragments(found);
  locks_.ForgetLocks(found);
  trie_.Erase(path);
  NoteFiles();
  return true;
}

void Database::ReleaseFragment(uint64_t fragmentId) {
  // Id 0 is treated like an unknown fragment, without a lookup; both are ignored silently.
  const auto found = fragmentId == 0 ? fragments_.end() : fragments_.find(fragmentId);
  if (found == fragments_.end()) return;
  FragmentChunks& entry = found->second;
  // With two references the count drops to 1 and the fragment stays. Only the last release goes on
  // to lower the total size, remove the tolerance mark and queue the chunks as garbage.
  if (--entry.references > 0) return;
  NoteFilesSize(-static_cast<int64_t>(entry.physicalSize));
  tolerance_.Remove(entry);
  entry.PutAllIntoGarbage(fragmentId, garbage_);
  // `entry` refers into this map, so the erase has to follow its last use.
  fragments_.erase(found);
}

void Database::ReleaseFragments(Metadata::Fragment const* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) ReleaseFragment(entries[i].fragmentId);
  // Called once after the whole list, not per fragment.
  NoteFragments();
}

// Handles both forms of a record; one that was not found has neither pointer and is left alone.
void Database::ReleaseFragments(FileRef const& record) {
  if (record.file != nullptr) {
    ReleaseFragments(record.file->fragments.data(), record.file->fragments.size());
    return;
  }
  if (record.stored == nullptr) return;
  for (uint32_t i = 0; i < record.stored->GetFragmentCount(); ++i) {
    ReleaseFragment(record.stored->GetFragment(i).fragmentId);
  }
  NoteFragments();
}

}  // namespace Vardent
