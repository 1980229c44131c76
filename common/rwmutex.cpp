// Failures of the read-write lock calls.
#include "common/rwmutex.h"

#include "common/lock_error.h"

namespace Vardent {

namespace {
constexpr char kFile[] = "common/rwmutex";
}  // namespace

void RWMutex::FailLockForReading(int result) {
  internal::ThrowLockError<kRWMutexErrorCode>(
      result, 13, VARDENT_STATIC_TEXT(kFile), VARDENT_STATIC_TEXT("LockForReading"),
      VARDENT_STATIC_TEXT("Lock RW mutex for read error: %1%."));
}

void RWMutex::FailLockForWriting(int result) {
  internal::ThrowLockError<kRWMutexErrorCode>(
      result, 19, VARDENT_STATIC_TEXT(kFile), VARDENT_STATIC_TEXT("LockForWriting"),
      VARDENT_STATIC_TEXT("Lock RW mutex for write error: %1%."));
}

void RWMutex::FailUnlockAfterReading(int result) {
  internal::ThrowLockError<kRWMutexErrorCode>(result, 25, VARDENT_STATIC_TEXT(kFile),
                                              VARDENT_STATIC_TEXT("UnlockAfterReading"),
                                              VARDENT_STATIC_TEXT("Unlock RW mutex error: %1%."));
}

void RWMutex::FailUnlockAfterWriting(int result) {
  internal::ThrowLockError<kRWMutexErrorCode>(result, 31, VARDENT_STATIC_TEXT(kFile),
                                              VARDENT_STATIC_TEXT("UnlockAfterWriting"),
                                              VARDENT_STATIC_TEXT("Unlock RW mutex error: %1%."));
}

}  // namespace Vardent
