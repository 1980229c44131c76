// A completion that wakes a benchmark thread without a mutex, for timing loops.
#pragma once

#include <atomic>
#include <cstdint>

#include "network/operation.h"

namespace Vardent::Network::testing {

struct CompletionSignal {
  std::atomic<int> done{0};
  std::atomic<uint32_t> code{0};
  Completion Get() {
    return [this](const Error& error) {
      code.store(error.GetCode());
      done.store(1);
      done.notify_one();
    };
  }
  // The code of the completion that ran since the last wait.
  uint32_t Wait() {
    done.wait(0);
    done.store(0);
    return code.load();
  }
};

}  // namespace Vardent::Network::testing
