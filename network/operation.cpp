// Delivery of completions.
#include "network/operation.h"

#include "common/thread_pool.h"

namespace Vardent::Network {

std::function<void()> CompletionTask(Completion&& completion, const Error& error) {
  return [completion = std::move(completion), error]() { completion(error); };
}

void PostCompletion(const OperationPtr& operation, const Error& error) {
  // Taking the completion first makes a second call for the same operation find it empty and
  // return, so no second task is posted.
  Completion completion = operation->TakeCompletion();
  if (!completion) return;
  ThreadPool::Instance()->Post(CompletionTask(std::move(completion), error));
}

}  // namespace Vardent::Network
