// Linux file operations, each one system call on the descriptor.
#include "common/file_lx.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/allocation_map.h"
#include "common/assertion.h"
#include "common/exception.h"

namespace Vardent {

namespace {

// Carries out the file operations of LinuxFile on one descriptor and turns each failed system call
// into a thrown error that names the operation. Calls that set errno go through LX_THROW_API_FAIL,
// and calls that return their error number go through the NUMBER variant. The size getters share
// GetFileStat, so their failures carry its name. The mapping methods hand out MappedBuffer
// objects, which own their address range and unmap it on their own, apart from the life of the
// file object.
constexpr char kSourceFile[] = "common/file_lx";

// Owner read and write, for files that O_CREAT makes.
constexpr mode_t kCreateMode = 0600;
constexpr uint64_t kBlockBytes = 512;  // unit of st_blocks
// Sizes the stack buffer in GetAllocationMap: a 32-byte header and 128 extents of 56 bytes make
// 7200 bytes.
constexpr uint32_t kExtentsPerRequest = 128;

// The cause of a failed call, named after the site.
#define LX_CAUSE(number, line, function) VARDENT_POSIX_ERROR(number, kSourceFile, line, function)

// For calls that return their error number instead of setting errno.
#define LX_THROW_API_FAIL_NUMBER(number, line, function) \
  VARDENT_THROW_API_FAIL_NUMBER(0x980001, number, kSourceFile, line, function)

// Takes no error number, so it has to follow the failed call directly, before anything else can
// change errno.
#define LX_THROW_API_FAIL(line, function) \
  VARDENT_THROW_API_FAIL(0x980001, kSourceFile, line, function)

// FIEMAP request: the header, then room for kExtentsPerRequest extents.
constexpr size_t kFiemapRequestBytes = sizeof(fiemap) + kExtentsPerRequest * sizeof(fiemap_extent);

}  // namespace

LinuxFile::LinuxFile(const std::string& path, int flags)
    : fd_([&path, flags] {
        const int fd = open(path.c_str(), flags, kCreateMode);
        if (fd < 0) {
          // Saved first, because building the message may itself make calls that overwrite errno.
          const int error_number = errno;
          VARDENT_THROW(0x980001, kSourceFile, 56, "LinuxFile",
                        "Error on open file '%1%' with flags 0x%x2%: {%3%}", path, flags,
                        LX_CAUSE(error_number, 56, "LinuxFile"));
        }
        return fd;
      }()) {}

// The result of close is not looked at, so a caller who must know that the data was written calls
// Flush before letting go of the file.
LinuxFile::~LinuxFile() { close(fd_); }

uint64_t LinuxFile::GetSize() {
  FileStat stat;
  LinuxFile::GetFileStat(stat);
  return stat.size;
}

uint64_t LinuxFile::GetRealSize() {
  FileStat stat;
  LinuxFile::GetFileStat(stat);
  return stat.allocated_size;
}

void LinuxFile::GetFileStat(FileStat& stat) {
  struct stat system_stat;
  if (fstat(fd_, &system_stat) == -1) LX_THROW_API_FAIL(79, "GetFileStat");
  stat.inode = system_stat.st_ino;
  stat.link_count = static_cast<uint32_t>(system_stat.st_nlink);
  stat.size = static_cast<uint64_t>(system_stat.st_size);
  // The kernel counts in 512-byte units whatever the block size of the file system: 8 blocks are
  // 4096 bytes. Holes are not counted, so this can be far below size.
  stat.allocated_size = static_cast<uint64_t>(system_stat.st_blocks) * kBlockBytes;
}

void LinuxFile::Truncate(uint64_t size) {
  // Works both ways: a larger size extends the file with a hole that reads as zeros.
  if (ftruncate(fd_, static_cast<off_t>(size)) == -1) LX_THROW_API_FAIL(87, "Truncate");
}

void LinuxFile::Clone(const std::shared_ptr<File>& source) {
  // Checked before the handle is asked for; a null source is reported as EBADF, like a bad
  // descriptor.
  if (!source) LX_THROW_API_FAIL_NUMBER(EBADF, 91, "Clone");
  if (ioctl(fd_, FICLONE, source->GetPlatformHandle()) == -1) {
    LX_THROW_API_FAIL(93, "Clone");
  }
}

void LinuxFile::PunchHole(uint64_t offset, uint64_t length) {
  // Linux accepts PUNCH_HOLE only together with KEEP_SIZE, so a hole at the end does not shorten
  // the file.
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, static_cast<off_t>(offset),
                static_cast<off_t>(length)) == -1) {
    LX_THROW_API_FAIL(100, "PunchHole");
  }
}

void LinuxFile::Allocate(uint64_t offset, uint64_t length) {
  // Also grows the file when the range ends beyond its size. The error comes back as the result,
  // and errno is not set.
  const int result = posix_fallocate(fd_, static_cast<off_t>(offset), static_cast<off_t>(length));
  if (result != 0) LX_THROW_API_FAIL_NUMBER(result, 106, "Allocate");
}

AllocationMap LinuxFile::GetAllocationMap(uint64_t begin, uint64_t end) {
  // With end below begin, the unsigned subtraction for fm_length would wrap to a huge length.
  VARDENT_ASSERT(end >= begin, kSourceFile, 110, "GetAllocationMap");
  AllocationMapBuilder builder(begin, end);
  alignas(fiemap) unsigned char storage[kFiemapRequestBytes];
  fiemap* const request = reinterpret_cast<fiemap*>(storage);
  // Each pass asks for the part from the builder's position to end, and AddReply feeds the extents
  // back. A file with 140 extents in the range needs a second request, as one reply holds 128.
  while (!builder.Done()) {
    // The kernel writes its reply into the same buffer, so the last reply has to be cleared before
    // the next request.
    memset(storage, 0, sizeof(storage));
    request->fm_start = builder.GetPosition();
    request->fm_length = end - builder.GetPosition();
    // Without FIEMAP_FLAG_SYNC the kernel does not write out dirty data first; a caller who wants
    // settled extents calls Flush before.
    request->fm_flags = 0;
    request->fm_extent_count = kExtentsPerRequest;
    if (ioctl(fd_, FS_IOC_FIEMAP, request) == -1) LX_THROW_API_FAIL(120, "GetAllocationMap");
    // A larger count would make AddReply read past the end of storage.
    VARDENT_ASSERT(request->fm_mapped_extents <= kExtentsPerRequest, kSourceFile, 121,
                   "GetAllocationMap");
    builder.AddReply(request->fm_extents, request->fm_mapped_extents);
  }
  return builder.Take();
}

void LinuxFile::Advise(uint64_t offset, uint64_t length) {
  // A length of 0 means up to the end of the file.
  const int result = posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                                   POSIX_FADV_NOREUSE);
  if (result != 0) LX_THROW_API_FAIL_NUMBER(result, 131, "Advise");
}

void LinuxFile::Write(uint64_t offset, const ConstBuffer& data) {
  const char* next = static_cast<const char*>(data.GetData());
  uint64_t left = data.GetSize();
  // A data file must never end up silently short: a short write goes on with
  // the rest, and one that makes no progress fails.
  do {
    // The loop body runs once even for empty data: pwrite then gets a count of 0, returns 0, and
    // the loop ends without an error.
    const ssize_t written = pwrite(fd_, next, left, static_cast<off_t>(offset));
    if (written == -1) LX_THROW_API_FAIL(141, "Write");
    if (written == 0 && left != 0) LX_THROW_API_FAIL_NUMBER(EIO, 142, "Write");
    next += written;
    offset += static_cast<uint64_t>(written);
    left -= static_cast<uint64_t>(written);
  } while (left != 0);
}

void LinuxFile::SyncRange(uint64_t offset, uint64_t length) {
  // Only starts writing the dirty pages: it neither waits for them nor writes metadata, so it does
  // not replace Flush or FlushData for durability.
  if (sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE) == -1) {
    LX_THROW_API_FAIL(152, "SyncRange");
  }
}

uint64_t LinuxFile::TryRead(uint64_t offset, const MutableBuffer& target) {
  // A single pread, so the count may be less than asked for, and 0 at the end of the file. The
  // size of target stays as it was; the caller must use the returned count.
  const ssize_t count = pread(fd_, target.GetData(), target.GetSize(), static_cast<off_t>(offset));
  if (count == -1) LX_THROW_API_FAIL(158, "TryRead");
  return static_cast<uint64_t>(count);
}

void LinuxFile::Flush() {
  if (fsync(fd_) == -1) LX_THROW_API_FAIL(163, "Flush");
}

void LinuxFile::FlushData() {
  // Leaves out metadata that is not needed to read the data back, such as timestamps; a changed
  // file size is still written.
  if (fdatasync(fd_) == -1) LX_THROW_API_FAIL(167, "FlushData");
}

std::shared_ptr<MemoryBuffer> LinuxFile::MapForRead(uint64_t offset, uint64_t length) {
  return std::make_shared<MappedBuffer>(fd_, offset, length, PROT_READ, MAP_PRIVATE);
}

std::shared_ptr<MemoryBuffer> LinuxFile::MapForWrite(uint64_t offset, uint64_t length) {
  // A shared writable mapping needs a descriptor opened with O_RDWR. It does not extend the file,
  // so the file must have its size beforehand.
  return std::make_shared<MappedBuffer>(fd_, offset, length, PROT_WRITE, MAP_SHARED);
}

void LinuxFile::SetXAttr(const std::string& name, const ConstBuffer& value) {
  // XATTR_CREATE makes this fail with EEXIST if the name is already there; an existing value is
  // not replaced.
  if (fsetxattr(fd_, name.c_str(), value.GetData(), value.GetSize(), XATTR_CREATE) == -1) {
    LX_THROW_API_FAIL(176, "SetXAttr");
  }
}

void LinuxFile::GetXAttr(const std::string& name, MutableBuffer& value) {
  const ssize_t count = fgetxattr(fd_, name.c_str(), value.GetData(), value.GetSize());
  if (count == -1) LX_THROW_API_FAIL(182, "GetXAttr");
  // An empty buffer only asks for the length.
  if (value.GetSize() == 0 || static_cast<uint64_t>(count) < value.GetSize()) {
    // Shrinks the buffer to the value, say from 64 to 15 bytes. After a length query the size is
    // only a number to allocate by, with no bytes read. A nonempty buffer that is too small has
    // already failed above with ERANGE.
    value.SetSize(static_cast<uint64_t>(count));
  }
}

void LinuxFile::LockShared() {
  // Waits until the lock is granted. The lock belongs to the open file description, so two
  // separate opens of one path conflict even within one process.
  if (flock(fd_, LOCK_SH) == -1) LX_THROW_API_FAIL(190, "LockShared");
}

void LinuxFile::LockExclusive() {
  // Converts a shared lock already held on this descriptor. The conversion is not atomic: another
  // holder may get in between.
  if (flock(fd_, LOCK_EX) == -1) LX_THROW_API_FAIL(194, "LockExclusive");
}

void LinuxFile::Unlock() {
  if (flock(fd_, LOCK_UN) == -1) LX_THROW_API_FAIL(198, "Unlock");
}

namespace {

// The mapped address; a failed mapping throws before the buffer exists, so
// nothing is unmapped for it.
void* MapRange(int fd, uint64_t offset, uint64_t length, int protection, int sharing) {
  // The offset must be a multiple of the page size and the length above 0, or mmap fails with
  // EINVAL.
  void* address = mmap(nullptr, length, protection, sharing, fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    const int error_number = errno;
    VARDENT_THROW(0x9800E6, kSourceFile, 209, "MappedBuffer", "Error on file mmap: {%1%}.",
                  LX_CAUSE(error_number, 209, "MappedBuffer"));
  }
  return address;
}

}  // namespace

MappedBuffer::MappedBuffer(int fd, uint64_t offset, uint64_t length, int protection, int sharing)
    : MemoryBuffer(MapRange(fd, offset, length, protection, sharing), length) {}

// Relies on the base still reporting the address and length that MapRange was given; a changed
// size would unmap the wrong range.
MappedBuffer::~MappedBuffer() { munmap(GetData(), GetSize()); }

}  // namespace Vardent
