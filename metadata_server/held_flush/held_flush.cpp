// A library that a group test preloads into a server process: while the
// file that HELD_FLUSH_FILE names exists, a flush of a snapshot being
// written ("snapshot.<n>.tmp") waits for its removal, as on a disk that
// takes that long. While the file that HELD_DOWNLOAD_FILE names exists,
// the flush of one downloaded snapshot waits: the one the server makes
// through a read-only descriptor, once every byte has come, before it
// takes that state; a download that ends while one is held goes on. While
// it holds one, the same name with ".held" appended exists, so the test
// knows the server is inside the snapshot.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr char kFlushVariable[] = "HELD_FLUSH_FILE";
constexpr char kDownloadVariable[] = "HELD_DOWNLOAD_FILE";
constexpr char kPrefix[] = "snapshot.";
constexpr char kSuffix[] = ".tmp";
constexpr long kPollNanoseconds = 10'000'000;

bool IsTemporarySnapshot(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  const std::string name = slash == nullptr ? path : slash + 1;
  return name.rfind(kPrefix, 0) == 0 && name.size() > std::strlen(kPrefix) + std::strlen(kSuffix) &&
         name.compare(name.size() - std::strlen(kSuffix), std::string::npos, kSuffix) == 0;
}

bool IsReadOnly(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) == O_RDONLY;
}

// The file `variable` names when it exists; null otherwise.
const char* AskedBy(const char* variable) {
  const char* hold = std::getenv(variable);
  return hold != nullptr && access(hold, F_OK) == 0 ? hold : nullptr;
}

// Waits while `hold` exists, its marker beside it; `alone`: not when
// another flush is held already.
void Hold(const char* hold, bool alone) {
  const std::string held = std::string(hold) + ".held";
  const int marker = open(held.c_str(), O_WRONLY | O_CREAT | (alone ? O_EXCL : 0), 0644);
  if (marker < 0) return;
  close(marker);
  while (access(hold, F_OK) == 0) {
    const timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
  unlink(held.c_str());
}

void HoldWhileAsked(int fd) {
  const char* flush = AskedBy(kFlushVariable);
  const char* download = AskedBy(kDownloadVariable);
  if ((flush == nullptr && download == nullptr) || !IsTemporarySnapshot(fd)) return;
  if (flush != nullptr) {
    Hold(flush, false);
  } else if (IsReadOnly(fd)) {
    Hold(download, true);
  }
}

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  HoldWhileAsked(fd);
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  HoldWhileAsked(fd);
  return next(fd);
}
