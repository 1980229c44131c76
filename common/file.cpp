// Defaults of the abstract file, its exact read and the region length check.
#include "common/file.h"

#include "common/exception.h"

namespace Vardent {

namespace {

// Goes as the file name into every error thrown here, so changing it changes what callers read
// from GetFile().
constexpr char kSourceFile[] = "common/file";

// It always throws, so it can be the whole body of a function that returns a value. The line is a
// number passed in, not __LINE__, so it stays the same when code moves.
#define FILE_NOT_SUPPORTED(line, function) \
  VARDENT_THROW(0x980001, kSourceFile, line, function, "Operation is not supported.")

// An offset equal to the size is accepted and gives 0. The check must precede the subtraction,
// which is unsigned: size 10 and offset 12 would wrap to a huge length.
uint64_t CheckedRegionLength(File& file, uint64_t offset) {
  const uint64_t size = file.GetSize();
  if (offset > size) {
    VARDENT_THROW(0x980001, kSourceFile, 18, "CheckedRegionLength",
                  "Region start %1% greater than file size %2%.", offset, size);
  }
  return size - offset;
}

}  // namespace

// Pure virtual in the class to keep File abstract, yet derived destructors still call it, so it
// needs a body.
File::~File() = default;

uint64_t File::GetSize() { FILE_NOT_SUPPORTED(28, "GetSize"); }
uint64_t File::GetRealSize() { FILE_NOT_SUPPORTED(29, "GetRealSize"); }
void File::GetFileStat(FileStat&) { FILE_NOT_SUPPORTED(30, "GetFileStat"); }
void File::Truncate(uint64_t) { FILE_NOT_SUPPORTED(31, "Truncate"); }
void File::Clone(const std::shared_ptr<File>&) { FILE_NOT_SUPPORTED(32, "Clone"); }
void File::PunchHole(uint64_t, uint64_t) { FILE_NOT_SUPPORTED(33, "PunchHole"); }
void File::Allocate(uint64_t, uint64_t) { FILE_NOT_SUPPORTED(34, "Allocate"); }
AllocationMap File::GetAllocationMap(uint64_t, uint64_t) {
  FILE_NOT_SUPPORTED(36, "GetAllocationMap");
}
void File::Advise(uint64_t, uint64_t) { FILE_NOT_SUPPORTED(38, "Advise"); }
void File::Write(uint64_t, const ConstBuffer&) { FILE_NOT_SUPPORTED(39, "Write"); }
void File::SyncRange(uint64_t, uint64_t) { FILE_NOT_SUPPORTED(40, "SyncRange"); }
uint64_t File::TryRead(uint64_t, const MutableBuffer&) { FILE_NOT_SUPPORTED(41, "TryRead"); }
void File::Flush() { FILE_NOT_SUPPORTED(42, "Flush"); }
// Goes through the virtual Flush, so a class that overrides only Flush gets its own version here.
// Where neither is provided, the error names Flush, not FlushData.
void File::FlushData() { Flush(); }
std::shared_ptr<MemoryBuffer> File::MapForRead(uint64_t, uint64_t) {
  FILE_NOT_SUPPORTED(44, "MapForRead");
}
std::shared_ptr<MemoryBuffer> File::MapForWrite(uint64_t, uint64_t) {
  FILE_NOT_SUPPORTED(47, "MapForWrite");
}
void File::SetXAttr(const std::string&, const ConstBuffer&) { FILE_NOT_SUPPORTED(49, "SetXAttr"); }
void File::GetXAttr(const std::string&, MutableBuffer&) { FILE_NOT_SUPPORTED(50, "GetXAttr"); }
void File::LockShared() { FILE_NOT_SUPPORTED(51, "LockShared"); }
void File::LockExclusive() { FILE_NOT_SUPPORTED(52, "LockExclusive"); }
void File::Unlock() { FILE_NOT_SUPPORTED(53, "Unlock"); }
int32_t File::GetPlatformHandle() { FILE_NOT_SUPPORTED(54, "GetPlatformHandle"); }

void File::Read(uint64_t offset, const MutableBuffer& target) {
  // Called once, without a retry for the rest. When the count falls short, the target may already
  // hold the bytes that were read.
  const uint64_t count = TryRead(offset, target);
  if (count != target.GetSize()) {
    VARDENT_THROW(0x980001, kSourceFile, 59, "Read",
                  "Read %1% bytes from offset %2% return truncated read %3% bytes.",
                  target.GetSize(), offset, count);
  }
}

// length_ is computed through file_, so file_ must stay declared before it: members are
// initialised in declaration order. The file must not be null.
FileRegion::FileRegion(const std::shared_ptr<File>& file, uint64_t offset)
    : file_(file), offset_(offset), length_(CheckedRegionLength(*file_, offset)) {}

FileRegion::FileRegion(const std::shared_ptr<File>& file, uint64_t offset, uint64_t length)
    : file_(file), offset_(offset), length_(length) {
  const uint64_t rest = CheckedRegionLength(*file_, offset);
  // Comparing with the rest avoids the sum of offset and length, which could wrap. With size 100,
  // offset 90 and length 20, the rest is 10 and the region is refused; length 10 still fits. The
  // message rebuilds the size as 90 + 10.
  if (length > rest) {
    VARDENT_THROW(0x980001, kSourceFile, __LINE__, "FileRegion",
                  "Region of %1% bytes at %2% ends beyond file size %3%.", length, offset,
                  offset + rest);
  }
}

}  // namespace Vardent
