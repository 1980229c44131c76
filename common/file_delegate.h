// A file that forwards every operation to another file, the base of file wrappers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/file.h"

namespace Vardent {

// Forwards every operation, results and exceptions unchanged, but FlushData,
// which runs the delegate's own Flush: a wrapper that changes Flush changes
// both. Derived classes override the operations they change and keep the
// target alive at least as long as the delegate.
class FileDelegateBase : public File {
 public:
  explicit FileDelegateBase(File& target) : target_(target) {}
  FileDelegateBase(const FileDelegateBase&) = delete;
  FileDelegateBase& operator=(const FileDelegateBase&) = delete;
  ~FileDelegateBase() override = default;

  uint64_t GetSize() override { return target_.GetSize(); }
  uint64_t GetRealSize() override { return target_.GetRealSize(); }
  void GetFileStat(FileStat& stat) override { target_.GetFileStat(stat); }
  void Truncate(uint64_t size) override { target_.Truncate(size); }
  void Clone(const std::shared_ptr<File>& source) override { target_.Clone(source); }
  void PunchHole(uint64_t offset, uint64_t length) override { target_.PunchHole(offset, length); }
  void Allocate(uint64_t offset, uint64_t length) override { target_.Allocate(offset, length); }
  AllocationMap GetAllocationMap(uint64_t begin, uint64_t end) override {
    return target_.GetAllocationMap(begin, end);
  }
  void Advise(uint64_t offset, uint64_t length) override { target_.Advise(offset, length); }
  void Write(uint64_t offset, const ConstBuffer& data) override { target_.Write(offset, data); }
  void SyncRange(uint64_t offset, uint64_t length) override { target_.SyncRange(offset, length); }
  uint64_t TryRead(uint64_t offset, const MutableBuffer& target) override {
    return target_.TryRead(offset, target);
  }
  void Flush() override { target_.Flush(); }
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override {
    return target_.MapForRead(offset, length);
  }
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override {
    return target_.MapForWrite(offset, length);
  }
  void SetXAttr(const std::string& name, const ConstBuffer& value) override {
    target_.SetXAttr(name, value);
  }
  void GetXAttr(const std::string& name, MutableBuffer& value) override {
    target_.GetXAttr(name, value);
  }
  void LockShared() override { target_.LockShared(); }
  void LockExclusive() override { target_.LockExclusive(); }
  void Unlock() override { target_.Unlock(); }
  int32_t GetPlatformHandle() override { return target_.GetPlatformHandle(); }

 private:
  File& target_;
};

}  // namespace Vardent
