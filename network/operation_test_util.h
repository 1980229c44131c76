// Test helpers: scripted operations, a running thread pool and a log of completions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/buffer.h"
#include "common/clock.h"
#include "common/exception.h"
#include "common/thread_pool.h"
#include "common/wait_test_util.h"
#include "network/operation.h"
#include "trace/formatter.h"
#include "xml/section.h"
#include "xml/tree_builder.h"

namespace Vardent::Network::testing {

// What each completion received, and on which thread.
class CompletionLog {
 public:
  struct Entry {
    uint32_t code;
    std::string text;
    std::thread::id thread;
  };

  Completion For(int id) {
    return [this, id](const Error& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_[id].push_back({error.GetCode(), ErrorToText(error), std::this_thread::get_id()});
    };
  }
  std::vector<Entry> Of(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[id];
  }
  size_t Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const auto& [id, list] : entries_) total += list.size();
    return total;
  }
  // Waits for `id`'s first completion; its code, or ~0u when none came.
  uint32_t WaitCode(int id) {
    if (!Vardent::testing::WaitFor([&] { return !Of(id).empty(); })) return ~0u;
    return Of(id).front().code;
  }

 private:
  std::mutex mutex_;
  std::map<int, std::vector<Entry>> entries_;
};

// An operation whose attempts follow a script: `run` gives the outcome
// (it may throw an Error); counts its attempts.
class TestOperation : public AbstractOperation {
 public:
  TestOperation(
      bool write, WantedFlag flag, Completion completion,
      std::function<bool()> run = [] { return false; },
      Clock::time_point deadline = Clock::time_point::max())
      : write_(write),
        flag_(flag),
        completion_(std::move(completion)),
        run_(std::move(run)),
        deadline_(deadline) {}

  bool Run() override {
    attempts_.fetch_add(1);
    return run_();
  }
  bool IsWrite() override { return write_; }
  WantedFlag GetWantedFlag() override { return flag_.load(); }
  bool IsReplaceable() override { return flag_.load() == kWantError; }
  Clock::time_point& Deadline() override { return deadline_; }
  Completion TakeCompletion() override { return std::exchange(completion_, Completion()); }

  int Attempts() const { return attempts_.load(); }
  void SetFlag(WantedFlag flag) { flag_.store(flag); }

 private:
  bool write_;
  std::atomic<WantedFlag> flag_;
  Completion completion_;
  std::function<bool()> run_;
  Clock::time_point deadline_;
  std::atomic<int> attempts_{0};
};

// A started thread pool with `threads` workers for the test's lifetime.
class RunningPool {
 public:
  explicit RunningPool(int threads = 2) {
    const std::string text = "<MetadataServer><ThreadCount>" + std::to_string(threads) +
                             "</ThreadCount></MetadataServer>";
    std::string bytes = text;
    bytes.append(2, '\0');
    pool_.LoadConfiguration(
        *Xml::LoadSectionFromBuffer(ConstBuffer(bytes.data(), bytes.size()), "MetadataServer"));
    pool_.Start();
  }
  ~RunningPool() { pool_.Stop(); }

  ThreadPool& Get() { return pool_; }

 private:
  ThreadPool pool_;
};

// An Error with a non-zero code for cancels.
inline Error TestError(uint32_t code = 0x980777) {
  return Error(code, 1, Trace::Text("network/test"), Trace::Text("Test"),
               Trace::Text("test error"));
}

}  // namespace Vardent::Network::testing
