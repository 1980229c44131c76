// The Linux file over one descriptor and the mapped file range it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/buffer.h"
#include "common/file.h"

namespace Vardent {

// One system call per operation, positional reads and writes, no state beyond
// the descriptor: any number of threads may use one file at once.
class LinuxFile final : public File {
 public:
  // open(path, flags, 0600); the flags pass unchanged. Throws 0x980001.
  LinuxFile(const std::string& path, int flags);
  // Adopts an open descriptor.
  explicit LinuxFile(int fd) : fd_(fd) {}
  LinuxFile(const LinuxFile&) = delete;
  LinuxFile& operator=(const LinuxFile&) = delete;
  // Closes the descriptor; flock locks end with it.
  ~LinuxFile() override;

  uint64_t GetSize() override;
  uint64_t GetRealSize() override;
  void GetFileStat(FileStat& stat) override;
  void Truncate(uint64_t size) override;
  // The source may be any file with a descriptor, a wrapped one included.
  void Clone(const std::shared_ptr<File>& source) override;
  void PunchHole(uint64_t offset, uint64_t length) override;
  void Allocate(uint64_t offset, uint64_t length) override;
  AllocationMap GetAllocationMap(uint64_t begin, uint64_t end) override;
  void Advise(uint64_t offset, uint64_t length) override;
  // A short write goes on with the remainder; it never reports success for
  // less than all of the data.
  void Write(uint64_t offset, const ConstBuffer& data) override;
  void SyncRange(uint64_t offset, uint64_t length) override;
  uint64_t TryRead(uint64_t offset, const MutableBuffer& target) override;
  void Flush() override;
  void FlushData() override;
  // Private read-only mapping.
  std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length) override;
  // Shared writable mapping: stores reach the file.
  std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length) override;
  void SetXAttr(const std::string& name, const ConstBuffer& value) override;
  void GetXAttr(const std::string& name, MutableBuffer& value) override;
  void LockShared() override;
  void LockExclusive() override;
  void Unlock() override;
  int32_t GetPlatformHandle() override { return fd_; }

 private:
  const int32_t fd_;
};

// Owns one mapping of a file range: the view is exactly the mapped range and
// the destructor unmaps it. Holds no reference to the file.
class MappedBuffer final : public MemoryBuffer {
 public:
  // mmap(null, length, protection, sharing, fd, offset); throws 0x9800E6.
  MappedBuffer(int fd, uint64_t offset, uint64_t length, int protection, int sharing);
  ~MappedBuffer() override;
};

}  // namespace Vardent
