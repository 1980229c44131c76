// Collectors that join the results of several handlers into one completion.
#include "common/result_collector.h"

#include <atomic>
#include <memory>
#include <utility>

#include "common/assertion.h"
#include "common/thread_pool.h"

namespace Vardent {

namespace {

void PostToThreadPool(ResultHandler&& callback, const Error& error) {
  ThreadPool::Instance()->Post([callback = std::move(callback), error] { callback(error); });
}

}  // namespace

// Counts the results of its handlers. Handlers may report from several
// threads at once; the counters change only atomically, and the single
// report that decides the outcome calls Complete.
class ResultCollectorBase {
 public:
  explicit ResultCollectorBase(int64_t remaining) : remaining_(remaining) {}
  virtual ~ResultCollectorBase() = default;

  virtual void OnResult(const Error& error) {
    if (error.GetCode() != 0) {
      if (remaining_.exchange(0) > 0) Complete(error);
    } else if (remaining_.fetch_sub(1) == 1) {
      Complete(Success());
    }
  }

  virtual void Complete(const Error& error) = 0;

 private:
  // Successes still needed; 0 or below once the outcome is decided.
  std::atomic<int64_t> remaining_;
};

class ResultCollector : public ResultCollectorBase {
 public:
  ResultCollector(int64_t remaining, ResultHandler&& callback, Delivery delivery)
      : ResultCollectorBase(remaining), callback_(std::move(callback)), delivery_(delivery) {}

  // The posted task holds the callback and the result, not the collector.
  void Complete(const Error& error) override {
    ResultHandler callback = std::exchange(callback_, nullptr);
    if (!callback) return;
    if (delivery_ == Delivery::kInline) {
      callback(error);
    } else {
      PostToThreadPool(std::move(callback), error);
    }
  }

 private:
  ResultHandler callback_;  // touched only by the one report that completes
  const Delivery delivery_;
};

// Fails only once success can no longer be reached.
class RedundancyCollector : public ResultCollector {
 public:
  RedundancyCollector(int64_t required, int64_t failures_left, ResultHandler&& callback,
                      Delivery delivery)
      : ResultCollector(required, std::move(callback), delivery), failures_left_(failures_left) {}

  void OnResult(const Error& error) override {
    if (error.GetCode() != 0 && failures_left_.fetch_sub(1) != 1) return;
    ResultCollector::OnResult(error);
  }

 private:
  std::atomic<int64_t> failures_left_;
};

namespace {

ResultHandlers BindHandlers(int64_t count, const std::shared_ptr<ResultCollectorBase>& collector) {
  ResultHandlers handlers;
  handlers.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    handlers.emplace_back([collector](const Error& error) { collector->OnResult(error); });
  }
  return handlers;
}

ResultHandlers Single(ResultHandler&& callback) {
  ResultHandlers handlers;
  handlers.push_back(std::move(callback));
  return handlers;
}

}  // namespace

ResultHandlers MakeHandler(int64_t count, ResultHandler&& callback, Delivery delivery) {
  VARDENT_ASSERT(count >= 1, "common/result_collector", 95, "MakeHandler");
  if (count == 1) return Single(std::move(callback));
  return BindHandlers(count,
                      std::make_shared<ResultCollector>(count, std::move(callback), delivery));
}

ResultHandlers MakeRedundancyHandler(int64_t count, int64_t required, ResultHandler&& callback,
                                     Delivery delivery) {
  VARDENT_ASSERT(count >= required && required >= 1, "common/result_collector", 101,
                 "MakeRedundancyHandler");
  if (count == 1) return Single(std::move(callback));
  return BindHandlers(count, std::make_shared<RedundancyCollector>(required, count - required + 1,
                                                                   std::move(callback), delivery));
}

void PostCallback(ResultHandler& completion, const Error& error) {
  PostToThreadPool(std::exchange(completion, nullptr), error);
}

}  // namespace Vardent
