// A directory that forwards every operation to another, the base of directory wrappers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/dir.h"

namespace Vardent {

// Forwards every operation, results and exceptions unchanged; derived
// classes override the operations they change.
class DirDelegate : public Dir {
 public:
  explicit DirDelegate(std::shared_ptr<Dir> target) : target_(std::move(target)) {}

  int32_t GetPlatformHandle() override { return target_->GetPlatformHandle(); }
  void EnumEntries(const std::function<void(const std::string&)>& callback) override {
    target_->EnumEntries(callback);
  }
  std::shared_ptr<File> OpenFile(const std::string& name, int flags) override {
    return target_->OpenFile(name, flags);
  }
  void Rename(const std::string& from, const std::string& to,
              const std::shared_ptr<Dir>& destination) override {
    target_->Rename(from, to, destination);
  }
  void DeleteFile(const std::string& name) override { target_->DeleteFile(name); }
  void Link(const std::string& new_name, const std::string& existing_name,
            const std::shared_ptr<Dir>& source) override {
    target_->Link(new_name, existing_name, source);
  }
  void GetFSStatistics(FSStatistics& statistics) override { target_->GetFSStatistics(statistics); }
  void Flush() override { target_->Flush(); }

 private:
  std::shared_ptr<Dir> target_;
};

}  // namespace Vardent
