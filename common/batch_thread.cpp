// Batch scheduling of helper threads.
#include "common/batch_thread.h"

#include <pthread.h>
#include <sched.h>

namespace Vardent {

void RunAsBatchThread() {
  const sched_param parameters{};
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters);
}

}  // namespace Vardent
