// Job guards and the tracker that waits for them.
#include "common/job.h"

#include <utility>

namespace Vardent {

FinalizedJobGuard::~FinalizedJobGuard() {
  MutexLocker lock(lockable_.get());
  lockable_->NotifyAll();
}

Job::~Job() = default;

void Job::SetJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard) {
  std::shared_ptr<FinalizedJobGuard> previous = std::exchange(guard_, std::move(guard));
}

std::shared_ptr<FinalizedJobGuard> Job::GetJobGuard() { return guard_; }

std::shared_ptr<FinalizedJobGuard> JobTracker::GetGuard() {
  MutexLocker lock(lockable_.get());
  if (std::shared_ptr<FinalizedJobGuard> guard = current_.lock()) return guard;
  auto guard = std::make_shared<FinalizedJobGuard>(lockable_);
  current_ = guard;
  return guard;
}

void JobTracker::WaitAll() {
  MutexLocker lock(lockable_.get());
  const std::weak_ptr<FinalizedJobGuard> waited = current_;
  while (!waited.expired()) lockable_->Wait(lock);
}

}  // namespace Vardent
