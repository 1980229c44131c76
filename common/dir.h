// The abstract open directory through which files are named relative to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/file.h"

namespace Vardent {

// What GetFSStatistics fills, in bytes.
struct FSStatistics {
  uint64_t available = 0;  // to an unprivileged user
  uint64_t total = 0;
};

// Names are relative to the directory that was opened, whatever happens to
// its path later.
class Dir {
 public:
  // Opens the directory at `path`; when it is missing and `create` is set,
  // makes its last component (mode 0770) first. Throws 0x980057 for a missing
  // directory, 0x98000D when it cannot be made, 0x980010 when it cannot be
  // opened.
  static std::shared_ptr<Dir> Make(const std::string& path, bool create);

  virtual int32_t GetPlatformHandle() = 0;
  // Calls `callback` with every entry's name, "." and ".." included, in the
  // order the system gives; always from the first entry. The callback ends
  // the enumeration only by throwing, which passes on unchanged.
  virtual void EnumEntries(const std::function<void(const std::string&)>& callback) = 0;
  // openat(name, flags, 0600); the flags pass unchanged. Throws 0x98009E when
  // O_CREAT|O_EXCL meets an existing name, 0x980003 when out of memory or
  // descriptors or interrupted, else 0x980001.
  virtual std::shared_ptr<File> OpenFile(const std::string& name, int flags) = 0;
  // Renames `from` of this directory to `to` of `destination` (this directory
  // when empty), replacing an existing `to`.
  virtual void Rename(const std::string& from, const std::string& to,
                      const std::shared_ptr<Dir>& destination) = 0;
  // A missing name is success.
  virtual void DeleteFile(const std::string& name) = 0;
  // Makes `new_name` in this directory a hard link to `existing_name` of
  // `source` (this directory when empty). An existing new name throws
  // 0x98009E.
  virtual void Link(const std::string& new_name, const std::string& existing_name,
                    const std::shared_ptr<Dir>& source) = 0;
  virtual void GetFSStatistics(FSStatistics& statistics) = 0;
  // Makes the directory's entries durable.
  virtual void Flush() = 0;
  virtual ~Dir() {}
};

}  // namespace Vardent
