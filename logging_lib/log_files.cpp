// Binary log files of the log writer: their names, opening, closing and retention.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "common/clock.h"
#include "common/console.h"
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

void LogWriter::OpenLogFile(std::ofstream& file, unsigned long sequence) {
  const Vardent::Clock::time_point now = clock_();
  if (paused_ && now - paused_at_ <= kOpenRetryPause) return;
  paused_ = false;
  SetFileStartSequence(sequence);
  // Two files begun within one millisecond would share a name; the later
  // one takes the next free millisecond instead of truncating the other.
  const uint64_t time = Vardent::GetSystemTime();
  std::string path;
  for (uint64_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    path = MakeFileName(time + attempt * kMicrosecondsPerMillisecond);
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
    file_path_ = std::move(path);
    file_size_ = 0;
    flushed_size_ = 0;
    unflushed_ends_.clear();
    return;
  }
  if (file.is_open()) file.close();
  file.clear();
  paused_ = true;
  paused_at_ = now;
  LogMessage failure(Critical, Text(VARDENT_STATIC_TEXT("Failed to open binary log file: '%1%'.")),
                     nullptr, Vardent::Trace::MakeParams(path));
  Enqueue(failure);
}

void LogWriter::FlushLogFile(std::ofstream& file) {
  if (file.good()) file.flush();
  if (!file.good()) {
    CloseLogFile(file);
    return;
  }
  flushed_size_ = file_size_;
  unflushed_ends_.clear();
  // Records reached the disk again: the episode is over.
  if (losing_ && flushed_size_ != 0) ReportLoss();
}

void LogWriter::CloseLogFile(std::ofstream& file) {
  bool failed = !file.good();
  file.close();  // writes what is still buffered, or fails to
  failed = failed || !file.good();
  file.clear();
  if (failed) {
    // The file holds what reached it: whatever was flushed and possibly
    // some records after; it is cut at the last record wholly inside.
    struct stat status;
    const uint64_t reached = ::stat(file_path_.c_str(), &status) == 0
                                 ? static_cast<uint64_t>(status.st_size)
                                 : flushed_size_;
    uint64_t whole = flushed_size_;
    uint64_t lost = 0;
    for (const uint64_t end : unflushed_ends_) {
      if (end <= reached) {
        whole = end;
      } else {
        ++lost;
      }
    }
    // A file that cannot even be cut stays as it is: its reader stops at
    // the cut record; the loss is reported all the same.
    if (whole == 0) {
      [[maybe_unused]] const int removed = ::unlink(file_path_.c_str());
    } else if (whole != reached) {
      [[maybe_unused]] const int cut = ::truncate(file_path_.c_str(), static_cast<off_t>(whole));
    }
    if (!losing_) {
      losing_ = true;
      lost_file_ = file_path_;
    }
    lost_records_ += lost;
    paused_ = true;
    paused_at_ = clock_();
  }
  file_path_.clear();
  file_size_ = 0;
  flushed_size_ = 0;
  unflushed_ends_.clear();
  ApplyRetentionPolicy();
}

void LogWriter::ReportLoss() {
  losing_ = false;
  const uint64_t lost = std::exchange(lost_records_, 0);
  Vardent::PrintToStderr(
      Text(VARDENT_STATIC_TEXT("Failed to write binary log file: '%1%'; %2% records lost.")),
      Vardent::Trace::MakeParams(std::exchange(lost_file_, std::string()), lost));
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
