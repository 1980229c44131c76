// The database's queries: file values, listings, statistics, locks,
// allocations, fragments and storage servers.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "metadata_server/database/database.h"
#include "metadata_server/database/database_errors.h"
#include "metadata_server/storage/server.h"
#include "metadata_server/storage/servers_monitor.h"

namespace Vardent {

namespace {

using database_internal::kIndexCode;
using database_internal::kNameCode;
using database_internal::kNotFoundCode;
using database_internal::kSourceFile;
constexpr unsigned kMissedFragmentCode = 0x980030;
constexpr char kSeparator = '/';

// Logs the error at `level` as "<message>.", then throws it.
template <class E>
[[noreturn]] void LogAndThrow(const Database& database, int level, const E& error) {
  // The template keeps the error's own type, so the throw copies the whole object and not a base
  // part of it.
  VARDENT_LOG(database, level, "%1%.", error);
  throw error;
}

// The same, logged at Major as it is.
template <class E>
[[noreturn]] void LogMajorAndThrow(const Database& database, const E& error) {
  VARDENT_LOG(database, LoggingLib::Major, "%1%", error);
  throw error;
}

// Logs "File '<path>' not found." at Minor, then throws `error`.
template <class E>
[[noreturn]] void LogNotFoundAndThrow(const Database& database, std::string_view path,
                                      const E& error) {
  VARDENT_LOG(database, LoggingLib::Minor, "File '%1%' not found.", path);
  throw error;
}

uint64_t PhysicalSize(const FileRef& record) { return record.GetInfo().physicalSize; }

// The values of a missing path.
FileInfo MissingInfo() {
  // The other fields keep their defaults. A missing path thus reads like a placeholder record:
  // zero sizes and both times at the placeholder value.
  FileInfo info;
  info.modificationTime = Metadata::kPlaceholderTime;
  info.creationTime = Metadata::kPlaceholderTime;
  return info;
}

// The mode of the first lock id in the ".type=Vardent.info.0" text.
const char* LockLevelName(uint8_t level) {
  // An unknown level gives an empty text, so the "mode=" line is still written, with nothing after
  // the sign.
  switch (static_cast<LockLevel>(level)) {
    case LockLevel::ro:
      return "ro";
    case LockLevel::rw_normal:
      return "rw_normal";
    case LockLevel::rw_excl:
      return "rw_excl";
    default:
      return "";
  }
}

// Appends printf-formatted text.
template <class... Values>
void AppendFormatted(std::string& text, const char* format, Values... values) {
  char line[64];
  const int length = std::snprintf(line, sizeof line, format, values...);
  // snprintf returns the length the whole text would have had, or a negative number on failure.
  // The clamp keeps the append inside the buffer: 70 becomes 63, the characters really written,
  // and -1 becomes 0.
  text.append(line, static_cast<size_t>(std::clamp(length, 0, int{sizeof line} - 1)));
}

// Fragments of a file of `logicalSize` bytes; 0 without a fragment size.
uint64_t FragmentCount(uint64_t logicalSize, uint32_t fragmentSize) {
  if (logicalSize == 0 || fragmentSize == 0) return 0;
  // Rounds up without adding to the size first, which could overflow near 2^64. For 10 bytes in
  // fragments of 4: 9 / 4 + 1 = 3.
  return (logicalSize - 1) / fragmentSize + 1;
}

}  // namespace

// Answers from a memory or a stored record alike and changes neither, so a read lock is enough.
// The values are copied out while the lock is held, since the record may be changed or replaced
// after it.
FileInfo Database::GetFileInfo(std::string_view path) {
  ReadLocker lock(&mutex_);
  const FileRef record = trie_.Find(path);
  if (!record.IsFound()) {
    LogAndThrow(*this, LoggingLib::Debug,
                VARDENT_ERROR(kNotFoundCode, kSourceFile, __LINE__, "GetFileInfo",
                              "File '%1%' not found", path));
  }
  const FileInfo info = record.GetInfo();
  VARDENT_LOG(*this, LoggingLib::Debug,
              "File '%1%' info: size: %2%, physical size: %3%, fragment: %4%, NKQ: %5%/%6%/%7%.",
              path, info.logicalSize, info.physicalSize, info.fragmentSize, info.n, info.k, info.q);
  return info;
}

// Returns the values of `path` and, in `totalSize`, the physical size of the files directly under
// its first `prefixLength` bytes. For "d/f" and 2 the sum covers "d/f" and "d/g" but not "d/s/h".
// A missing path is no error here. `totalSize` is written only on success.
FileInfo Database::GetFileInfoEx(std::string_view path, uint32_t prefixLength,
                                 uint64_t& totalSize) {
  if (prefixLength == 0 || prefixLength > path.size()) {
    DATABASE_THROW(kNameCode, "GetFileInfoEx", "Wrong prefix length specified: %1% for file '%2%'.",
                   prefixLength, path);
  }
  // One lock spans the walk and the lookup, so the total and the file's values describe the same
  // state.
  ReadLocker lock(&mutex_);
  uint64_t total = 0;
  trie_.WalkPrefix(
      path.substr(0, prefixLength), kSeparator,
      [&total](std::string_view, const FileRef& record) { total += PhysicalSize(record); });
  const FileRef record = trie_.Find(path);
  const FileInfo info = record.IsFound() ? record.GetInfo() : MissingInfo();
  VARDENT_LOG(*this, LoggingLib::Debug,
              "File '%1%' info: size: %3%, fragment: %4%. All file by prefix length %2% size %5%.",
              path, prefixLength, info.logicalSize, info.fragmentSize, total);
  totalSize = total;
  return info;
}

// Builds the lock text of a file in `text` and returns its values. The lock ids are read from a
// memory record, so a stored one is brought into memory first, with its content unchanged. A
// missing path throws and leaves `text` as it was.
FileInfo Database::GetFileXInfo(std::string_view path, std::string& text) {
  FileInfo info;
  uint8_t level;
  Metadata::CompactVector<uint64_t> lock_ids;
  {
    // The write lock is needed because the insert below may change the trie.
    WriteLocker lock(&mutex_);
    FileRef record = trie_.Find(path);
    if (!record.IsFound()) {
      LogAndThrow(*this, LoggingLib::Debug,
                  VARDENT_ERROR(kNotFoundCode, kSourceFile, __LINE__, "GetFileXInfo",
                                "File '%1%' not found", path));
    }
    // A found record has no `file` when it is still in its stored form. Insert returns the memory
    // record for the same path, which the lines below can then read without a null check.
    if (record.file == nullptr) record = FileRef{trie_.Insert(path, false), nullptr};
    info = MakeFileInfo(*record.file);
    level = record.file->lockLevel;
    // Copies the ids so that the text can be formatted after the lock is released.
    lock_ids = record.file->lockIds;
  }
  std::string result = ".type=Vardent.info.0\n";
  AppendFormatted(result, "fds.count=%u\n", static_cast<unsigned>(lock_ids.size()));
  for (size_t i = 0; i < lock_ids.size(); ++i) {
    AppendFormatted(result, "fds.l.%u.id=%#llx\n", static_cast<unsigned>(i),
                    static_cast<unsigned long long>(lock_ids[i]));
    // The record keeps one level, which belongs to its first lock id; the ids after it are shown
    // with level 0, read-only. Ids 0x1a and 0x2b at level 1 give "rw_normal" and then "ro".
    AppendFormatted(result, "fds.l.%u.mode=%s\n", static_cast<unsigned>(i),
                    i == 0 ? LockLevelName(level) : LockLevelName(0));
  }
  text = std::move(result);
  return info;
}

// The walk shared by both list forms: `add` receives each name without the prefix, and its logical
// size. The separator leaves out keys with a further '/' after the prefix. A key equal to the
// prefix comes as an empty name.
template <class List, class Add>
void Database::WalkFileList(std::string_view prefix, List& list, Add add) {
  ReadLocker lock(&mutex_);
  // The walk comes in key order: each name goes after the one before.
  trie_.WalkPrefix(prefix, kSeparator, [&](std::string_view key, const FileRef& record) {
    // The size is read directly from whichever form the record has, without building a whole
    // FileInfo for each name.
    add(key.substr(prefix.size()),
        record.file != nullptr ? record.file->logicalSize : record.stored->GetLogicalSize());
  });
  VARDENT_LOG(*this, LoggingLib::Debug, "Get file list by prefix '%1%': %2% files.", prefix,
              list.size());
}

void Database::GetFileList(std::string_view prefix, FileList& list) {
  // Each insertion is hinted with the position after the one before, which spares a search from
  // the root when names arrive in order. Entries already in `list` stay, and one with the same
  // name gets the new size.
  auto hint = list.end();
  WalkFileList(prefix, list, [&](std::string_view name, uint64_t size) {
    hint = std::next(list.insert_or_assign(hint, std::string(name), size));
  });
}

void Database::GetFileList(std::string_view prefix, EncodedNameList<uint64_t>& list) {
  WalkFileList(prefix, list,
               [&list](std::string_view name, uint64_t size) { list.Append(name, size); });
}

void Database::GetFilesInfoList(std::string_view prefix, FilesInfoList& list) {
  // The result is built apart and moved in at the end, so `list` is replaced, where GetFileList
  // adds to what it finds.
  FilesInfoList result;
  ReadLocker lock(&mutex_);
  // The walk comes in key order: every name goes at the end.
  trie_.WalkPrefix(prefix, kSeparator, [&](std::string_view key, const FileRef& record) {
    result.emplace_hint(result.end(), std::string(key.substr(prefix.size())), record.GetInfo());
  });
  VARDENT_LOG(*this, LoggingLib::Debug, "Get files info list by prefix '%1%': %2% files.", prefix,
              result.size());
  list = std::move(result);
}

// Sums over every file whose name starts with the prefix, at any depth: a separator of 0 keeps the
// walk from stopping at '/'. The prefix is plain text and not a directory, so "d" also counts
// "d2/e", while "d/" doesn't.
DirStatistics Database::GetDirStatistics(std::string_view prefix) {
  DirStatistics statistics;
  ReadLocker lock(&mutex_);
  trie_.WalkPrefix(prefix, 0, [&statistics](std::string_view, const FileRef& record) {
    const FileInfo info = record.GetInfo();
    statistics.size += info.logicalSize;
    statistics.physicalSize += info.physicalSize;
    ++statistics.inodes;
  });
  VARDENT_LOG(*this, LoggingLib::Debug,
              "Get directory '%1%' statistics: size: %2%, physical size: %3%, i-nodes: %4%.",
              prefix, statistics.size, statistics.physicalSize, statistics.inodes);
  return statistics;
}

uint8_t Database::GetLockInfo(std::string_view path, uint64_t id) {
  WriteLocker lock(&mutex_);
  const FileRef record = trie_.Find(path);
  if (!record.IsFound()) {
    LogNotFoundAndThrow(*this, path,
                        VARDENT_ERROR(kNotFoundCode, kSourceFile, __LINE__, "GetLockInfo",
                                      "File '%1%' not found", path));
  }
  uint8_t level = 0;
  // The lock table decides what level this id has, and throws when the id holds no lock on the
  // file.
  locks_.GetLockInfo(record, path, id, level);
  return level;
}

// Gives the physical sizes of up to kMaxAllocationEntries fragments, starting with the one that
// contains `offset`. An offset past the end gives an empty list and no error. The outputs are
// assigned at the end, so a missing path leaves them untouched.
void Database::GetAllocationInfo(std::string_view path, uint64_t offset, uint32_t& fragmentSize,
                                 uint8_t& k, std::vector<uint32_t>& physicalSizes) {
  WriteLocker lock(&mutex_);
  const FileRef record = trie_.Find(path);
  if (!record.IsFound()) {
    LogNotFoundAndThrow(*this, path,
                        VARDENT_ERROR(kNotFoundCode, kSourceFile, __LINE__, "GetAllocationInfo",
                                      "File '%1%' not found.", path));
  }
  const FileInfo info = record.GetInfo();
  const uint64_t count = FragmentCount(info.logicalSize, info.fragmentSize);
  // A record without a fragment size has no fragments, wherever the offset.
  const uint64_t first = count == 0 ? 0 : std::min(offset / info.fragmentSize, count);
  // `first` is at most `count`, so the subtraction can't wrap. For 10 bytes in fragments of 4,
  // offset 5 gives count 3, first 1 and 2 entries; offset 100 gives first 3 and none.
  const uint64_t entries = std::min(count - first, kMaxAllocationEntries);
  // The sizes start at zero, which is what an entry skipped by the index check below keeps.
  std::vector<uint32_t> sizes(entries);
  for (uint64_t i = 0; i < entries; ++i) {
    // A record stores fewer than 2^32 entries; beyond them every entry is empty.
    const uint64_t index = first + i;
    if (index <= UINT32_MAX)
      sizes[i] = record.GetFragment(static_cast<uint32_t>(index)).physicalSize;
  }
  VARDENT_LOG(*this, LoggingLib::Debug,
              "Get allocation info for file '%1%' at offset %2%. Fragment size: %3%. K: %4%. "
              "Fragments count: %5%.",
              path, offset, info.fragmentSize, info.k, entries);
  fragmentSize = info.fragmentSize;
  k = info.k;
  physicalSizes = std::move(sizes);
}

// Returns the fragment's id and fills `servers` by chunk number. The index is checked against the
// logical size, so 10 bytes in fragments of 4 allow 0 to 2. Errors leave `servers` untouched.
uint64_t Database::GetFragmentInfo(std::string_view path, uint32_t index,
                                   std::vector<std::string>& servers) {
  WriteLocker lock(&mutex_);
  const FileRef record = trie_.Find(path);
  if (!record.IsFound()) {
    LogAndThrow(*this, LoggingLib::Minor,
                VARDENT_ERROR(kNotFoundCode, kSourceFile, __LINE__, "GetFragmentInfo",
                              "File '%1%' not found", path));
  }
  const FileInfo info = record.GetInfo();
  // No fragment size means no fragments, so no index is in range.
  if (index >= FragmentCount(info.logicalSize, info.fragmentSize)) {
    DATABASE_REJECT(kIndexCode, "GetFragmentInfo", "Index of fragment to get is out of range.");
  }
  const uint64_t id = record.GetFragment(index).fragmentId;
  // An index within the file may have no fragment written yet. That hole is a valid answer, id 0
  // with no servers, and must be caught before the lookup, which would report it as missed.
  if (id == 0) {
    servers.clear();
    VARDENT_LOG(*this, LoggingLib::Debug, "Info for file '%1%' fragment #%2%: id: 0.", path, index);
    return 0;
  }
  const FragmentChunks* chunks = FindFragment(id);
  if (chunks == nullptr) {
    // Here the record names a fragment that the fragment index doesn't know, so the two disagree.
    // It is logged at Major, unlike a wrong path or index.
    LogMajorAndThrow(*this,
                     VARDENT_ERROR(kMissedFragmentCode, kSourceFile, __LINE__, "GetFragmentInfo",
                                   "Can't get fragment 0x%x1% info. Missed fragment.", id));
  }
  // The position in the list is the chunk number, so a chunk without a server stays as an empty
  // string instead of being closed up. Holders at 0 and 2 give three entries with the middle one
  // empty; everything after the last holder is cut off.
  std::vector<std::string> addresses(FragmentChunks::kMaxHolders);
  size_t used = 0;  // up to the last holder
  size_t holders = 0;
  for (uint8_t chunk = 0; chunk < FragmentChunks::kMaxHolders; ++chunk) {
    if (const Server* server = chunks->GetServer(chunk)) {
      addresses[chunk] = server->GetAddress();
      used = chunk + 1u;
      ++holders;
    }
  }
  addresses.resize(used);
  VARDENT_LOG(*this, LoggingLib::Debug,
              "Get info for file '%1%' fragment #%2%: id: 0x%x3%, know servers: %4%.", path, index,
              id, holders);
  servers = std::move(addresses);
  return id;
}

uint32_t Database::GetServerList(std::vector<std::string>& addresses) {
  WriteLocker lock(&mutex_);
  ServersMonitor* const monitor = ServersMonitor::Instance();
  uint32_t delay = 0;
  // Without a monitor the list is emptied, so the caller doesn't keep old addresses, and the delay
  // is 0.
  if (monitor != nullptr) {
    delay = monitor->GetServerList(addresses);
  } else {
    addresses.clear();
  }
  VARDENT_LOG(*this, LoggingLib::Debug, "GetServerList. Servers: %1%. Delay: %2%.",
              addresses.size(), delay);
  return delay;
}

}  // namespace Vardent
