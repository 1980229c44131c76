// Test helpers for work done on other threads: waiting for it and logging its order.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vardent::testing {

// Waits until `done` holds, for at most a few seconds; its last answer.
template <class Predicate>
bool WaitFor(Predicate done) {
  for (int i = 0; i < 5000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Names in the order they were added, from any thread.
class NameLog {
 public:
  void Add(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace Vardent::testing
