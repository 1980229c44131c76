// Timing of a tracked file's operations.
#include "common/tracked_file.h"

#include <utility>

#include "common/assertion.h"

namespace Vardent {

namespace {

constexpr char kSourceFile[] = "common/tracked_file";

// Checks the pointer before it is dereferenced for the base class. The constructor's body would be
// too late, since the base is initialised first.
File& BoundTarget(const std::shared_ptr<File>& file) {
  VARDENT_ASSERT(file != nullptr, kSourceFile, 15, "TrackedFile");
  return *file;
}

}  // namespace

// Bases are initialised before members, so BoundTarget reads `file` while it is still set, and
// only then is it moved into file_. The base keeps working on the object that file_ holds.
TrackedFile::TrackedFile(std::shared_ptr<File> file,
                         std::shared_ptr<Schedule::StatisticsAccountant> accountant)
    : FileDelegateBase(BoundTarget(file)),
      file_(std::move(file)),
      accountant_(std::move(accountant)) {
  // Tests the member, because the parameter has been moved from by now.
  VARDENT_ASSERT(accountant_ != nullptr, kSourceFile, 26, "TrackedFile");
}

// An exception from CreateTimer passes through to the caller. As each operation calls this first,
// the wrapped file is then left untouched.
std::shared_ptr<Schedule::TaskTimer> TrackedFile::StartTask(const char* name, int64_t kind,
                                                            uint64_t data_size) {
  std::shared_ptr<Schedule::TaskTimer> timer =
      accountant_->CreateTimer(Schedule::TaskAttributes{name, kind});
  // An accountant may return no timer; the operation then runs without being reported.
  if (timer) timer->SetDataSize(data_size);
  return timer;
}

// Each operation holds its timer until it returns or throws, so a failed
// operation is reported like a successful one.

void TrackedFile::Truncate(uint64_t size) {
  const auto timer = StartTask("FileTruncate", Schedule::kTaskKindMetadataOperation, 0);
  FileDelegateBase::Truncate(size);
}

void TrackedFile::Clone(const std::shared_ptr<File>& source) {
  const auto timer = StartTask("FileClone", Schedule::kTaskKindMetadataOperation, 0);
  FileDelegateBase::Clone(source);
}

void TrackedFile::PunchHole(uint64_t offset, uint64_t length) {
  const auto timer = StartTask("FilePunchHole", Schedule::kTaskKindMetadataOperation, 0);
  FileDelegateBase::PunchHole(offset, length);
}

// The returned map is built before the local timer is released, so the whole query falls inside
// the timing.
AllocationMap TrackedFile::GetAllocationMap(uint64_t begin, uint64_t end) {
  const auto timer = StartTask("FileGetAllocationMap", Schedule::kTaskKindMetadataOperation, 0);
  return FileDelegateBase::GetAllocationMap(begin, end);
}

void TrackedFile::Write(uint64_t offset, const ConstBuffer& data) {
  const auto timer = StartTask("FileWrite", Schedule::kTaskKindDataTransfer, data.GetSize());
  FileDelegateBase::Write(offset, data);
}

void TrackedFile::SyncRange(uint64_t offset, uint64_t length) {
  const auto timer = StartTask("FileSyncRange", Schedule::kTaskKindMetadataOperation, 0);
  FileDelegateBase::SyncRange(offset, length);
}

uint64_t TrackedFile::TryRead(uint64_t offset, const MutableBuffer& target) {
  const auto timer = StartTask("FileTryRead", Schedule::kTaskKindDataTransfer, target.GetSize());
  return FileDelegateBase::TryRead(offset, target);
}

void TrackedFile::Flush() {
  const auto timer = StartTask("FileFlush", Schedule::kTaskKindMetadataOperation, 0);
  FileDelegateBase::Flush();
}

// Reported under the same task name and kind as Flush, so the accountant cannot tell the two
// apart. The call goes straight to file_, not through the base class.
void TrackedFile::FlushData() {
  const auto timer = StartTask("FileFlush", Schedule::kTaskKindMetadataOperation, 0);
  file_->FlushData();
}

// Counts as a metadata operation although it has a data size.
void TrackedFile::SetXAttr(const std::string& name, const ConstBuffer& value) {
  const auto timer = StartTask("SetXAttr", Schedule::kTaskKindMetadataOperation, value.GetSize());
  FileDelegateBase::SetXAttr(name, value);
}

// The timer takes the size before the call, because the read may resize `value`.
void TrackedFile::GetXAttr(const std::string& name, MutableBuffer& value) {
  const auto timer = StartTask("GetXAttr", Schedule::kTaskKindMetadataOperation, value.GetSize());
  FileDelegateBase::GetXAttr(name, value);
}

}  // namespace Vardent
