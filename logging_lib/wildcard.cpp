// Wildcard matching of file names.
#include "logging_lib/wildcard.h"

#include <cstddef>

namespace LoggingLib {

namespace {

constexpr char kAnyRun = '*';
constexpr char kAnyOne = '?';
constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

// Greedy with one backtrack point, the last star: a later star makes every
// earlier choice final, so no position of the name is tried twice per star
// and the cost stays in proportion to the name times the pattern, never
// exponential in the number of stars.
bool MatchWildcard(const std::string& pattern, const std::string& name) {
  size_t p = 0;
  size_t n = 0;
  size_t star = kNone;   // pattern position just after the last live star
  size_t star_name = 0;  // where that star's run currently ends in the name
  bool pending = false;  // a star not yet followed by '?' or a character
  while (n < name.size() || p < pattern.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == kAnyRun) {
        pending = true;
        ++p;
        continue;
      }
      if (c == kAnyOne) {
        // A '?' spends a pending star: "*?" stands for exactly one character.
        if (n < name.size()) {
          pending = false;
          ++p;
          ++n;
          continue;
        }
      } else {
        if (pending) {
          star = p;
          star_name = n;
          pending = false;
        }
        if (n < name.size() && name[n] == c) {
          ++p;
          ++n;
          continue;
        }
      }
    } else if (pending) {
      return true;  // a trailing star takes the rest
    }
    // Mismatch: let the last star take one more character and retry after it.
    if (star == kNone || star_name >= name.size()) return false;
    ++star_name;
    p = star;
    n = star_name;
  }
  return true;
}

}  // namespace LoggingLib
