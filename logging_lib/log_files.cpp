// Binary log files of the log writer: their names, opening, closing and retention.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/clock.h"
#include "common/dir.h"
#include "common/exception.h"
#include "common/path.h"
#include "logging_lib/level.h"
#include "logging_lib/log_binary_record.h"
#include "logging_lib/log_writer.h"
#include "logging_lib/wildcard.h"

namespace LoggingLib {

namespace {

using Vardent::Trace::Text;

constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kMicrosecondsPerMillisecond = 1000;
constexpr uint64_t kMillisecondsPerSecond = 1000;
constexpr char kUtcTimeFormat[] = "UTC_%Y-%m-%d_%H.%M.%S_";
constexpr char kLocalTimeFormat[] = "%Y-%m-%d_%H.%M.%S_";
constexpr char kUtcMark[] = "UTC_";
constexpr char kCurrentDirectory[] = ".";
// Matches what the time formats and the milliseconds give.
// (Split so that no "??" pair is read as a trigraph.)
constexpr char kTimePattern[] =
    "????"
    "-??"
    "-??"
    "_??.??.??_???";
// Names tried after the one of the current millisecond is taken: one second.
constexpr uint64_t kNameAttempts = 1000;
constexpr mode_t kFileMode = 0666;  // narrowed by the umask

}  // namespace

std::string LogWriter::MakeFileName() const { return MakeFileName(Vardent::GetSystemTime()); }

std::string LogWriter::MakeFileName(uint64_t microseconds) const {
  const std::time_t seconds = static_cast<std::time_t>(microseconds / kMicrosecondsPerSecond);
  const unsigned milliseconds =
      static_cast<unsigned>(microseconds / kMicrosecondsPerMillisecond % kMillisecondsPerSecond);
  std::tm fields{};
  Vardent::BreakDownTime(binary_output_.UseLocalTime, &seconds, &fields);
  char time_text[64];
  const size_t size =
      std::strftime(time_text, sizeof(time_text),
                    binary_output_.UseLocalTime ? kLocalTimeFormat : kUtcTimeFormat, &fields);
  char millisecond_text[8];
  std::snprintf(millisecond_text, sizeof(millisecond_text), "%03u", milliseconds);
  return binary_output_.LogFilePrefix + std::string(time_text, size) + millisecond_text +
         kFileSuffix;
}

bool LogWriter::OpenLogFile(std::ofstream& file, unsigned long sequence) {
  SetFileStartSequence(sequence);
  // Two files begun within one millisecond would share a name; the later
  // one takes the next free millisecond instead of truncating the other.
  const uint64_t now = Vardent::GetSystemTime();
  std::string path;
  for (uint64_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = MakeFileName(now + attempt * kMicrosecondsPerMillisecond);
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (descriptor >= 0) {
      ::close(descriptor);
      // Opened without truncation: the name is ours and empty.
      file.open(path, std::ios::in | std::ios::out | std::ios::binary);
      break;
    }
    if (errno != EEXIST) break;
  }
  if (file.is_open() && file.good()) {
    file_size_ = 0;
    return true;
  }
  if (file.is_open()) file.close();
  file.clear();
  LogMessage failure(Critical, Text(VARDENT_STATIC_TEXT("Failed to open binary log file: '%1%'.")),
                     nullptr, Vardent::Trace::MakeParams(path));
  Enqueue(failure);
  return false;
}

void LogWriter::CloseLogFile(std::ofstream& file) {
  file.close();
  file.clear();
  ApplyRetentionPolicy();
}

void LogWriter::ApplyRetentionPolicy() {
  const uint64_t retention_size = binary_output_.RetentionSize;
  if (retention_size == 0) return;
  const Vardent::Path prefix(binary_output_.LogFilePrefix);
  const std::string prefix_directory = prefix.GetDirectory().GetString();
  const std::string directory = prefix_directory.empty() ? kCurrentDirectory : prefix_directory;
  // The prefix is taken literally, so a '*' or '?' in it never reaches
  // other writers' files; only the time part is a pattern.
  const std::string name_prefix = prefix.GetFileName();
  std::string time_pattern = binary_output_.UseLocalTime ? "" : kUtcMark;
  time_pattern.append(kTimePattern).append(kFileSuffix);

  // By name, which sorts by the time the file was begun: oldest first.
  std::map<std::string, uint64_t> files;
  uint64_t total = 0;
  std::shared_ptr<Vardent::Dir> dir;
  try {
    dir = Vardent::Dir::Make(directory, false);
    dir->EnumEntries([&](const std::string& name) {
      if (name.compare(0, name_prefix.size(), name_prefix) != 0 ||
          !MatchWildcard(time_pattern, name.substr(name_prefix.size()))) {
        return;
      }
      struct stat status;
      if (::stat((directory + "/" + name).c_str(), &status) != 0) return;
      const uint64_t size = static_cast<uint64_t>(status.st_size);
      if (files.emplace(name, size).second) total += size;
    });
  } catch (const Vardent::Error& error) {
    LogMessage failure(Major,
                       Text(VARDENT_STATIC_TEXT("Failed to apply log retention policy. %1%")),
                       nullptr, Vardent::Trace::MakeParams(error));
    Enqueue(failure);
    return;
  }

  for (auto file = files.begin(); file != files.end() && total > retention_size; ++file) {
    try {
      dir->DeleteFile(file->first);
      total -= file->second;
    } catch (const Vardent::Error& error) {
      // Counted as still there; the next run tries it again.
      LogMessage failure(Major,
                         Text(VARDENT_STATIC_TEXT("Failed to delete binary log file: '%1%'. %2%")),
                         nullptr, Vardent::Trace::MakeParams(file->first, error));
      Enqueue(failure);
    }
  }
}

}  // namespace LoggingLib
