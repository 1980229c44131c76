// What a fuzz target does when the code under test breaks its promise.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace Vardent::Fuzz {

// Names the broken promise and aborts, so that libFuzzer keeps the input.
inline void Check(bool condition, const char* promise) {
  if (condition) return;
  std::fprintf(stderr, "Broken: %s\n", promise);
  std::abort();
}

}  // namespace Vardent::Fuzz
