// The abstract file, its exact read and the file region that streams send or receive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/buffer.h"

namespace Vardent {

// What GetFileStat fills.
struct FileStat {
  uint64_t inode = 0;
  uint32_t link_count = 0;      // the system's value cut to 32 bits
  uint64_t size = 0;            // logical size in bytes
  uint64_t allocated_size = 0;  // 512-byte blocks on disk, times 512
};

// Half-open ranges [begin, end) of allocated data, ascending, never touching
// or overlapping one another.
using AllocationMap = std::vector<std::pair<uint64_t, uint64_t>>;

// A file reached by positional operations. Every operation that a derived
// class does not provide throws 0x980001 "Operation is not supported." named
// after the operation. Files are shared through std::shared_ptr<File>.
class File {
 public:
  virtual ~File() = 0;

  virtual uint64_t GetSize();
  // Bytes allocated on disk.
  virtual uint64_t GetRealSize();
  virtual void GetFileStat(FileStat& stat);
  virtual void Truncate(uint64_t size);
  // Makes this file a copy-on-write clone of the whole source.
  virtual void Clone(const std::shared_ptr<File>& source);
  // Frees the blocks of the range; the size stays.
  virtual void PunchHole(uint64_t offset, uint64_t length);
  virtual void Allocate(uint64_t offset, uint64_t length);
  // The allocated data within [begin, end); end must not be below begin.
  virtual AllocationMap GetAllocationMap(uint64_t begin, uint64_t end);
  // Tells the page cache that the range will not be reused.
  virtual void Advise(uint64_t offset, uint64_t length);
  // Writes all of `data` at `offset` or throws.
  virtual void Write(uint64_t offset, const ConstBuffer& data);
  // Starts write-back of the range without waiting for it.
  virtual void SyncRange(uint64_t offset, uint64_t length);
  // Reads up to the target's size; fewer bytes at the end of the file.
  virtual uint64_t TryRead(uint64_t offset, const MutableBuffer& target);
  virtual void Flush();
  // Makes the written data durable with what reading it back needs (size,
  // allocation) but not the times: cheaper where the size stays. Runs
  // Flush unless a class has the cheaper way, so a wrapper that changes
  // Flush changes this too.
  virtual void FlushData();
  // The mapping lives as long as its last owner, also after the file closes.
  // The offset must be a multiple of the page size and the length not 0.
  virtual std::shared_ptr<MemoryBuffer> MapForRead(uint64_t offset, uint64_t length);
  virtual std::shared_ptr<MemoryBuffer> MapForWrite(uint64_t offset, uint64_t length);
  // Creates the attribute; an existing one fails.
  virtual void SetXAttr(const std::string& name, const ConstBuffer& value);
  // Reads the attribute into `value`. An empty `value` asks only for the
  // attribute's length; either way the size shrinks to what the attribute has.
  virtual void GetXAttr(const std::string& name, MutableBuffer& value);
  // Whole-file advisory locks of this open file; the two lock calls wait
  // until granted.
  virtual void LockShared();
  virtual void LockExclusive();
  virtual void Unlock();
  // The system descriptor behind the file.
  virtual int32_t GetPlatformHandle();

  // Reads exactly the target's size or throws 0x980001.
  void Read(uint64_t offset, const MutableBuffer& target);
};

// A byte range of a file, from an offset to the end of the file as it was
// when the region was made.
class FileRegion {
 public:
  // Throws 0x980001 when the offset lies beyond the file's size.
  FileRegion(const std::shared_ptr<File>& file, uint64_t offset);
  // The first `length` bytes from `offset`; throws 0x980001 when they reach
  // beyond the file's size.
  FileRegion(const std::shared_ptr<File>& file, uint64_t offset, uint64_t length);

  const std::shared_ptr<File>& GetFile() const { return file_; }
  uint64_t GetOffset() const { return offset_; }
  uint64_t GetLength() const { return length_; }

 private:
  std::shared_ptr<File> file_;
  uint64_t offset_;
  uint64_t length_;
};

}  // namespace Vardent
