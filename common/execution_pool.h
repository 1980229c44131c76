// The interface through which components post tasks to run now or later.
#pragma once

#include <functional>
#include <vector>

#include "common/clock.h"

namespace Vardent {

// Tasks never run inside the posting call. Implemented by the thread pool.
class ExecutionPool {
 public:
  using Task = std::function<void()>;

  virtual ~ExecutionPool() = default;

  // Runs `task` as soon as a worker is free.
  virtual void Post(Task&& task) = 0;
  // A batch of one is posted as `Post` of that task (moved out of `tasks`);
  // several are copied, in order, and the caller keeps the vector.
  virtual void Post(std::vector<Task>& tasks) = 0;
  // Runs `task` at or after `when`; a time point not later than now posts at once.
  virtual void PostAt(const Clock::time_point& when, Task&& task) = 0;
  // Runs `task` once `delay` has passed; a delay not above zero posts at once.
  virtual void PostAfter(const Clock::duration& delay, Task&& task) = 0;
};

}  // namespace Vardent
