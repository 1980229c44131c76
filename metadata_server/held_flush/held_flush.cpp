// A library that a group test preloads into a server process: while the
// file that HELD_FLUSH_FILE names exists, a flush of a snapshot being
// written ("snapshot.<n>.tmp") waits for its removal, as on a disk that
// takes that long. While it holds one, the same name with ".held" appended
// exists, so the test knows the server is inside the snapshot.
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

constexpr char kVariable[] = "HELD_FLUSH_FILE";
constexpr char kPrefix[] = "snapshot.";
constexpr char kSuffix[] = ".tmp";
constexpr long kPollNanoseconds = 10'000'000;

bool IsSnapshotBeingWritten(int fd) {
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

void HoldWhileAsked(int fd) {
  const char* hold = std::getenv(kVariable);
  if (hold == nullptr || access(hold, F_OK) != 0 || !IsSnapshotBeingWritten(fd)) return;
  const std::string held = std::string(hold) + ".held";
  close(open(held.c_str(), O_WRONLY | O_CREAT, 0644));
  while (access(hold, F_OK) == 0) {
    const timespec pause{0, kPollNanoseconds};
    nanosleep(&pause, nullptr);
  }
  unlink(held.c_str());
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
