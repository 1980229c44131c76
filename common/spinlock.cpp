// Failures of the spin lock calls.
#include "common/spinlock.h"

#include "common/lock_error.h"

namespace Vardent {

namespace {
// Holds the spin lock's constructor and the failure paths of its inline Lock and Unlock, which
// come here only on a nonzero pthread result. The failures share one error code and differ in
// function name and message.
constexpr char kFile[] = "common/spinlock";
}  // namespace

Spin::Spin() {
  // The call returns its error number directly. When the constructor throws, the destructor does
  // not run, so pthread_spin_destroy never sees a lock that was not initialised.
  if (const int result = pthread_spin_init(&spin_, PTHREAD_PROCESS_PRIVATE); result != 0) {
    internal::ThrowLockError<kSpinErrorCode>(result, 14, VARDENT_STATIC_TEXT(kFile),
                                             VARDENT_STATIC_TEXT("Spin"),
                                             VARDENT_STATIC_TEXT("Init spinlock error: %1%."));
  }
}

void Spin::FailLock(int result) {
  internal::ThrowLockError<kSpinErrorCode>(result, 21, VARDENT_STATIC_TEXT(kFile),
                                           VARDENT_STATIC_TEXT("Lock"),
                                           VARDENT_STATIC_TEXT("Lock spinlock error: %1%."));
}

void Spin::FailUnlock(int result) {
  internal::ThrowLockError<kSpinErrorCode>(result, 27, VARDENT_STATIC_TEXT(kFile),
                                           VARDENT_STATIC_TEXT("Unlock"),
                                           VARDENT_STATIC_TEXT("Unlock spinlock error: %1%."));
}

}  // namespace Vardent
