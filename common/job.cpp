// Job guards and the tracker that waits for them.
#include "common/job.h"

#include <utility>

namespace Vardent {

FinalizedJobGuard::~FinalizedJobGuard() {
  if (lockable_->before_count) lockable_->before_count();
  MutexLocker lock(lockable_.get());
  ++lockable_->ended;
  lockable_->NotifyAll();
}

Job::~Job() = default;

void Job::SetJobGuard(std::shared_ptr<FinalizedJobGuard>&& guard) {
  std::shared_ptr<FinalizedJobGuard> previous = std::exchange(guard_, std::move(guard));
}

std::shared_ptr<FinalizedJobGuard> Job::GetJobGuard() { return guard_; }

std::shared_ptr<FinalizedJobGuard> JobTracker::GetGuard() {
  MutexLocker lock(lockable_.get());
  for (;;) {
    if (std::shared_ptr<FinalizedJobGuard> guard = current_.lock()) return guard;
    if (lockable_->ended >= made_) break;
    // The previous guard's holders are gone and its destructor is about to
    // count it: waited for, so that guards end in the order they were made.
    // Another caller may make the next guard meanwhile, and that one is
    // shared, not waited for.
    if (lockable_->before_wait) lockable_->before_wait();
    lockable_->Wait(lock);
  }
  auto guard = std::make_shared<FinalizedJobGuard>(lockable_);
  ++made_;
  current_ = guard;
  return guard;
}

void JobTracker::SetSeams(std::function<void()> before_count, std::function<void()> before_wait) {
  MutexLocker lock(lockable_.get());
  lockable_->before_count = std::move(before_count);
  lockable_->before_wait = std::move(before_wait);
}

void JobTracker::WaitAll() {
  MutexLocker lock(lockable_.get());
  const uint64_t waited = made_;
  while (lockable_->ended < waited) lockable_->Wait(lock);
}

}  // namespace Vardent
