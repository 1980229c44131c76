// One final completion for several parallel operations, and posting of
// completions to the thread pool.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "common/exception.h"

namespace Vardent {

using ResultHandler = std::function<void(const Error&)>;
using ResultHandlers = std::vector<ResultHandler>;

// Where a collector of several handlers calls its callback: posted to the
// thread pool, or on the thread whose report decides the outcome. Inline
// suits a callback that takes no lock a reporter may hold.
enum class Delivery { kPosted, kInline };

// `count` handlers for `callback`, which runs once: with success when every
// handler reported success, otherwise with the first failure reported. With
// a count of 1 the handler is `callback` itself and runs on the reporting
// thread; otherwise `callback` goes as `delivery` says. A count below 1
// is a broken invariant.
ResultHandlers MakeHandler(int64_t count, ResultHandler&& callback,
                           Delivery delivery = Delivery::kPosted);

// `count` handlers for `callback`, which runs once: with success as soon as
// `required` handlers succeeded, or with the failure that leaves fewer
// handlers than could still reach `required` successes. With a count of 1
// the handler is `callback` itself; otherwise `callback` goes as `delivery`
// says. `required` must lie in 1..count (broken invariant otherwise).
ResultHandlers MakeRedundancyHandler(int64_t count, int64_t required, ResultHandler&& callback,
                                     Delivery delivery = Delivery::kPosted);

// Moves the last handler out of `handlers` (ResultHandlers, or any list of
// them with back and pop_back) and removes it. An empty list gives an empty
// handler.
template <class Handlers>
ResultHandler PopHandler(Handlers& handlers) {
  if (handlers.empty()) return nullptr;
  ResultHandler handler = std::move(handlers.back());
  handlers.pop_back();
  return handler;
}

// Posts `completion` with a copy of `error` to the thread pool instead of
// calling it on this stack; `completion` is left empty. An empty completion
// is posted all the same and its call is reported by the pool.
void PostCallback(ResultHandler& completion, const Error& error);

}  // namespace Vardent
