// Test helpers for work done on other threads and processes: how long to
// wait for it, waiting for it, and logging its order.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vardent::testing {

// How many times longer than an optimised build this build takes for the
// same work: the sanitizers check every memory access (ThreadSanitizer every
// synchronisation as well), and unoptimised code is slower still.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowBuildFactor = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSlowBuildFactor = 3;
#elif defined(__OPTIMIZE__)
inline constexpr int kSlowBuildFactor = 1;
#else
inline constexpr int kSlowBuildFactor = 2;
#endif

// Work sized for an optimised build alone (hundreds of MiB through a socket)
// runs in full only there; elsewhere a size that keeps the same paths busy.
inline constexpr bool kOptimisedBuild = kSlowBuildFactor == 1;
inline constexpr uint64_t SizedToBuild(uint64_t full, uint64_t reduced) {
  return kOptimisedBuild ? full : reduced;
}

// The bound of every wait for an event (a state, a log line, a file, an
// answer) that comes within a second or so on an idle machine: generous for
// a loaded two-core machine in this build. A wait returns as soon as its
// event comes, so only a failing test waits this long.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(20) * kSlowBuildFactor;

// How often a polled wait looks again.
inline constexpr std::chrono::milliseconds kPollPeriod{2};

// Waits until `done` holds, for at most `bound`; its last answer.
template <class Predicate>
bool WaitFor(Predicate&& done, std::chrono::steady_clock::duration bound = kWaitBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(kPollPeriod);
  }
  return true;
}

// The end of a wait that starts now.
inline std::chrono::steady_clock::time_point WaitDeadline() {
  return std::chrono::steady_clock::now() + kWaitBound;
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
