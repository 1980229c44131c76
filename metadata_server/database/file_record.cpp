// The record codec: building a record from its stored form, and the limits of that form.
#include "metadata_server/database/file_record.h"

#include "common/exception.h"

namespace Vardent::Metadata {

namespace {
// Builds a memory record from stored bytes and works out how many bytes a record takes when
// stored, refusing counts the stored fields cannot hold.
constexpr char kSourceFile[] = "metadata_server/file_record";
}  // namespace

File::File(const FileRecord& stored) {
  // Fills all eight head fields at once. Copying more would overwrite the two sequence pointers
  // that follow the head.
  std::memcpy(static_cast<void*>(this), stored.GetBytes(), kHeadSize);
  const uint32_t fragment_count = stored.GetFragmentCount();
  fragments.resize(fragment_count);
  if (fragment_count > 0) {
    // Entries start at byte 38, after the two counts that only the stored form has.
    std::memcpy(static_cast<void*>(fragments.data()), stored.GetBytes() + kStoredHeadSize,
                sizeof(Fragment) * fragment_count);
  }
  const uint16_t lock_count = stored.GetLockCount();
  lockIds.resize(lock_count);
  // Read one by one because stored ids may lie at any alignment.
  for (uint16_t i = 0; i < lock_count; ++i) lockIds[i] = stored.GetLockId(i);
}

uint64_t File::GetStoredFragmentCount() const {
  // Entries with ids 0, 7, 0 give 2: the scan stops at the last non-zero id.
  uint64_t count = fragments.size();
  while (count > 0 && fragments[count - 1].fragmentId == 0) --count;
  return count;
}

uint64_t File::GetStoredSize() const {
  const uint64_t fragment_count = GetStoredFragmentCount();
  if (lockIds.size() > kMaxLockIds) internal::ThrowTooManyLockIds(lockIds.size());
  if (fragment_count > UINT32_MAX) internal::ThrowTooManyFragments(fragment_count);
  return kStoredHeadSize + sizeof(Fragment) * fragment_count + sizeof(uint64_t) * lockIds.size();
}

namespace internal {

void ThrowTooManyLockIds(uint64_t count) {
  VARDENT_THROW(0x980001, kSourceFile, 47, "Write",
                "A file record with %1% lock ids cannot be stored: at most 65535.", count);
}

void ThrowTooManyFragments(uint64_t count) {
  VARDENT_THROW(0x980001, kSourceFile, 52, "Write",
                "A file record with %1% fragments cannot be stored: at most 4294967295.", count);
}

}  // namespace internal

}  // namespace Vardent::Metadata
