// The module that owns the single thread pool of the process.
#pragma once

#include "common/module.h"
#include "common/thread.h"

namespace Vardent {

// Reached through ThreadPool::Instance(); components post through the
// ExecutionPool operations. The thread count is read once: a reload does not
// change it.
class ThreadPool : public AsyncExecutor, public Module<ThreadPool> {
 public:
  // Reads "ThreadCount", required and at least 1: a pool without workers
  // would run nothing and its stop would wait for ever.
  void LoadConfiguration(const Xml::Section& section) override;
};

}  // namespace Vardent
