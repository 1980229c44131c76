// Raising RLIMIT_NOFILE to the configured "MaxFiles".
#include "common/process_limits.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/exception.h"
#include "common/xmlloader.h"

namespace Vardent {

namespace {

// Reads "MaxFiles" from the configuration and applies it when the module starts, so loading must
// come before Start. The file, line and function constants are given to both the thrown error and
// its system cause, so the two report the same place.
constexpr const char kFile[] = "common/process_limits";
constexpr const char kFunction[] = "Start";
constexpr uint32_t kGetLimitLine = 36;
constexpr uint32_t kSetLimitLine = 46;

}  // namespace

uint64_t OpenFilesLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 0;
  return files.rlim_cur;
}

void ProcessLimits::LoadConfiguration(Xml::Section const& section) {
  if (std::shared_ptr<Xml::Section> element = section.FindChild("MaxFiles")) {
    Xml::LoadParameter(maxFiles_, *element);
  }
}

void ProcessLimits::Start() {
  if (maxFiles_ == 0) return;
  rlimit limits{};
  if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
    // Saved at once, since building the error may make calls that change errno.
    const int error = errno;
    VARDENT_THROW(0x980898, kFile, kGetLimitLine, kFunction,
                  "Failed to obtain the maximum file descriptor number that can be opened by "
                  "this process: %1%.",
                  VARDENT_POSIX_ERROR(error, kFile, kGetLimitLine, kFunction));
  }
  // With "MaxFiles" 4096, a soft limit of 4096 under a hard one of 8192 returns here and keeps
  // both; a soft limit of 1024 goes on, and both become 4096.
  if (limits.rlim_cur >= maxFiles_) return;
  limits.rlim_cur = maxFiles_;
  limits.rlim_max = maxFiles_;
  if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
    const int error = errno;
    VARDENT_THROW(0x980898, kFile, kSetLimitLine, kFunction,
                  "Failed to set the maximum file descriptor number that can be opened by this "
                  "process: %1%.",
                  VARDENT_POSIX_ERROR(error, kFile, kSetLimitLine, kFunction));
  }
}

}  // namespace Vardent
