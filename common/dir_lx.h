// The Linux directory over one directory descriptor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/dir.h"

namespace Vardent {

// Each operation is one descriptor-relative system call and enumeration uses
// a descriptor of its own, so threads may share one directory. Made by
// Dir::Make.
class LinuxDir final : public Dir {
 public:
  // Adopts an open directory descriptor.
  explicit LinuxDir(int fd) : fd_(fd) {}
  LinuxDir(const LinuxDir&) = delete;
  LinuxDir& operator=(const LinuxDir&) = delete;

  int32_t GetPlatformHandle() override { return fd_; }
  void EnumEntries(const std::function<void(const std::string&)>& callback) override;
  std::shared_ptr<File> OpenFile(const std::string& name, int flags) override;
  void Rename(const std::string& from, const std::string& to,
              const std::shared_ptr<Dir>& destination) override;
  void DeleteFile(const std::string& name) override;
  void Link(const std::string& new_name, const std::string& existing_name,
            const std::shared_ptr<Dir>& source) override;
  void GetFSStatistics(FSStatistics& statistics) override;
  void Flush() override;
  // Closes the descriptor; files opened through the directory stay usable.
  ~LinuxDir() override;

 private:
  const int32_t fd_;
};

}  // namespace Vardent
