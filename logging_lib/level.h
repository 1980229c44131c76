// The severity levels of log messages: one bit each in one byte.
#pragma once

#include <cstdint>

namespace LoggingLib {

// A message has exactly one of these levels; a level mask is any combination.
// Unscoped so that call sites pass a level where an int is taken.
enum Level : uint8_t {
  Debug = 1,
  Info = 2,
  Event = 4,
  Raredump = 8,
  Warning = 16,
  Minor = 32,
  Major = 64,
  Critical = 128,
};

// Every level: the mask that lets everything pass.
inline constexpr uint8_t kAllLevels = 0xFF;

}  // namespace LoggingLib
