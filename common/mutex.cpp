// Failures of the mutex calls.
#include "common/mutex.h"

#include <cerrno>

#include "common/lock_error.h"

namespace Vardent {

namespace {
constexpr char kFile[] = "common/mutex";
}  // namespace

bool Mutex::TryLock() {
  const int result = pthread_mutex_trylock(&mutex_);
  if (result == 0) return true;
  if (result != EBUSY) [[unlikely]]
    FailLock(result);
  return false;
}

void Mutex::FailLock(int result) {
  internal::ThrowLockError<kMutexErrorCode>(result, 13, VARDENT_STATIC_TEXT(kFile),
                                            VARDENT_STATIC_TEXT("Lock"),
                                            VARDENT_STATIC_TEXT("Lock mutex error: %1%."));
}

void Mutex::FailUnlock(int result) {
  internal::ThrowLockError<kMutexErrorCode>(result, 19, VARDENT_STATIC_TEXT(kFile),
                                            VARDENT_STATIC_TEXT("Unlock"),
                                            VARDENT_STATIC_TEXT("Unlock mutex error: %1%."));
}

}  // namespace Vardent
