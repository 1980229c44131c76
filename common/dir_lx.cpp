// Linux directory operations, each one descriptor-relative system call.
#include "common/dir_lx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "common/exception.h"
#include "common/file_lx.h"

namespace Vardent {

namespace {

// Named as the source of every error thrown here. The operations work relative to the open
// descriptor, save errno as soon as a system call fails, and throw with a PosixError built from
// the saved number, since later calls may overwrite errno.
constexpr char kSourceFile[] = "common/dir_lx";

// O_DIRECTORY makes opening a plain file fail with ENOTDIR, and O_CLOEXEC keeps the descriptor out
// of programs started by exec.
constexpr int kOpenDirectoryFlags = O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC;
// The umask still clears bits: under 022 a new directory gets 0750.
constexpr mode_t kCreateDirectoryMode = 0770;
constexpr mode_t kCreateFileMode = 0600;

// The cause of a failed call, named after the operation.
#define DIR_CAUSE(number, line, function) VARDENT_POSIX_ERROR(number, kSourceFile, line, function)

// Takes ownership of a fresh descriptor, closing it if the object cannot be made.
template <class T>
std::shared_ptr<T> Adopt(int fd) {
  // Until the object exists nobody owns the descriptor, so a failed allocation would leak it.
  try {
    return std::make_shared<T>(fd);
  } catch (...) {
    close(fd);
    throw;
  }
}

}  // namespace

// Opens first and makes the directory only after ENOENT, so an existing one costs a single call.
// Only the last component is made: with a missing parent, mkdir fails with ENOENT too and the
// caller gets 0x98000D.
std::shared_ptr<Dir> Dir::Make(const std::string& path, bool create) {
  int fd = open(path.c_str(), kOpenDirectoryFlags);
  int error_number = errno;
  if (fd == -1 && error_number == ENOENT) {
    if (!create) {
      VARDENT_THROW(0x980057, kSourceFile, 48, "Make", "Directory '%1%' doesn't exist", path);
    }
    // EEXIST means the name appeared after the first open, perhaps made by another process. The
    // second open then decides: a directory is used, while a plain file ends in 0x980010.
    if (mkdir(path.c_str(), kCreateDirectoryMode) == -1 && errno != EEXIST) {
      error_number = errno;
      VARDENT_THROW(0x98000D, kSourceFile, 52, "Make",
                    "Error '%1%' while creating directory '%2%'.",
                    DIR_CAUSE(error_number, 52, "Make"), path);
    }
    fd = open(path.c_str(), kOpenDirectoryFlags);
    error_number = errno;
  }
  // Reached from either open; error_number belongs to the latest one.
  if (fd == -1) {
    VARDENT_THROW(0x980010, kSourceFile, 60, "Make", "Error '%1%' while opening directory '%2%'.",
                  DIR_CAUSE(error_number, 60, "Make"), path);
  }
  return Adopt<LinuxDir>(fd);
}

LinuxDir::~LinuxDir() { close(fd_); }

void LinuxDir::EnumEntries(const std::function<void(const std::string&)>& callback) {
  // A descriptor of its own starts at the first entry and moves no position
  // that another enumeration uses.
  const int fd = openat(fd_, ".", kOpenDirectoryFlags);
  if (fd == -1) {
    const int error_number = errno;
    VARDENT_THROW(0x980001, kSourceFile, 74, "EnumEntries", "Error %1% while opening directory.",
                  DIR_CAUSE(error_number, 74, "EnumEntries"));
  }
  DIR* stream = fdopendir(fd);
  if (stream == nullptr) {
    const int error_number = errno;
    // A failed fdopendir leaves the descriptor with the caller. After success the stream owns it,
    // and closedir closes both.
    close(fd);
    VARDENT_THROW(0x980001, kSourceFile, 81, "EnumEntries", "Error while opening directory: %1%.",
                  DIR_CAUSE(error_number, 81, "EnumEntries"));
  }
  try {
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared before each read because the callback may have left it set.
      errno = 0;
      const dirent* entry = readdir(stream);
      if (entry == nullptr) {
        const int error_number = errno;
        if (error_number == 0) break;
        VARDENT_THROW(0x980001, kSourceFile, 91, "EnumEntries",
                      "Error while reading directory: %1%.",
                      DIR_CAUSE(error_number, 91, "EnumEntries"));
      }
      callback(std::string(entry->d_name));
    }
  } catch (...) {
    // Serves exceptions from the callback as well as the read error thrown above; without it the
    // stream and its descriptor would leak.
    closedir(stream);
    throw;
  }
  // Stands outside the try block, so a failed close isn't followed by a second one.
  if (closedir(stream) == -1) {
    const int error_number = errno;
    VARDENT_THROW(0x980001, kSourceFile, 103, "EnumEntries", "Error '%1%' while closing directory.",
                  DIR_CAUSE(error_number, 103, "EnumEntries"));
  }
}

std::shared_ptr<File> LinuxDir::OpenFile(const std::string& name, int flags) {
  const int fd = openat(fd_, name.c_str(), flags, kCreateFileMode);
  if (fd == -1) {
    const int error_number = errno;
    // The message is the same in all three branches; callers tell the cases apart by code. Each
    // branch throws, so none falls through.
    switch (error_number) {
      // Out of a resource: the caller may try again later.
      case EINTR:
      case ENOMEM:
      case ENFILE:
      case EMFILE:
        VARDENT_THROW(0x980003, kSourceFile, 118, "OpenFile",
                      "Error {%1%} while opening file '%2%' with flags 0x%x3%",
                      DIR_CAUSE(error_number, 118, "OpenFile"), name, flags);
      case EEXIST:
        VARDENT_THROW(0x98009E, kSourceFile, 122, "OpenFile",
                      "Error {%1%} while opening file '%2%' with flags 0x%x3%",
                      DIR_CAUSE(error_number, 122, "OpenFile"), name, flags);
      default:
        VARDENT_THROW(0x980001, kSourceFile, 126, "OpenFile",
                      "Error {%1%} while opening file '%2%' with flags 0x%x3%",
                      DIR_CAUSE(error_number, 126, "OpenFile"), name, flags);
    }
  }
  return Adopt<LinuxFile>(fd);
}

void LinuxDir::Rename(const std::string& from, const std::string& to,
                      const std::shared_ptr<Dir>& destination) {
  // Only the other directory's descriptor is needed, so a wrapper that forwards GetPlatformHandle
  // works too. Both directories must be on one file system: renameat refuses otherwise, and that
  // gives 0x980013.
  const int target = destination ? destination->GetPlatformHandle() : fd_;
  if (renameat(fd_, from.c_str(), target, to.c_str()) == -1) {
    const int error_number = errno;
    VARDENT_THROW(0x980013, kSourceFile, 139, "Rename",
                  "Error '%1%' while renaming file '%2%' to '%3%'.",
                  DIR_CAUSE(error_number, 139, "Rename"), from, to);
  }
}

void LinuxDir::DeleteFile(const std::string& name) {
  // errno is looked at only after a failure, as success doesn't reset it. With flags 0 a directory
  // is refused, not removed.
  if (unlinkat(fd_, name.c_str(), 0) == -1 && errno != ENOENT) {
    const int error_number = errno;
    VARDENT_THROW(0x98000B, kSourceFile, 148, "DeleteFile",
                  "Error '%1%' while deleting file '%2%'.",
                  DIR_CAUSE(error_number, 148, "DeleteFile"), name);
  }
}

void LinuxDir::Link(const std::string& new_name, const std::string& existing_name,
                    const std::shared_ptr<Dir>& source) {
  // The reverse of Rename: here the other directory holds the existing name, and this one receives
  // the new name.
  const int source_fd = source ? source->GetPlatformHandle() : fd_;
  if (linkat(source_fd, existing_name.c_str(), fd_, new_name.c_str(), 0) == -1) {
    const int error_number = errno;
    // linkat never replaces a name, unlike renameat, so a taken name gets its own code. The cause
    // stays the first value although the text starts at %2%.
    if (error_number == EEXIST) {
      VARDENT_THROW(0x98009E, kSourceFile, 160, "Link",
                    "Can't link file '%2%' to '%3%. Destination path already exists",
                    DIR_CAUSE(error_number, 160, "Link"), existing_name, new_name);
    }
    VARDENT_THROW(0x980013, kSourceFile, 164, "Link",
                  "Error '%1%' while linking file '%2%' to '%3%'.",
                  DIR_CAUSE(error_number, 164, "Link"), existing_name, new_name);
  }
}

void LinuxDir::GetFSStatistics(FSStatistics& statistics) {
  struct statvfs system_statistics;
  if (fstatvfs(fd_, &system_statistics) == -1) {
    const int error_number = errno;
    VARDENT_THROW(0x98000F, kSourceFile, 174, "GetFSStatistics",
                  "Error '%1%' while getting FS statistics.",
                  DIR_CAUSE(error_number, 174, "GetFSStatistics"));
  }
  // Block counts are in units of f_frsize. The cast widens before multiplying: 2,000,000 blocks of
  // 4096 bytes are 8,192,000,000 bytes, more than 32 bits hold. f_bavail leaves out blocks
  // reserved for privileged users.
  statistics.available =
      static_cast<uint64_t>(system_statistics.f_frsize) * system_statistics.f_bavail;
  statistics.total = static_cast<uint64_t>(system_statistics.f_frsize) * system_statistics.f_blocks;
}

void LinuxDir::Flush() {
  // Covers names made, renamed or removed in the directory, not the contents of its files. Unlike
  // the other operations, the nested cause names ThrowApiFail instead of this method.
  if (fsync(fd_) == -1) VARDENT_THROW_API_FAIL(0x980001, kSourceFile, 184, "Flush");
}

}  // namespace Vardent
