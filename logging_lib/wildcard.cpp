// Wildcard matching of file names.
#include "logging_lib/wildcard.h"

#include <cstddef>

namespace LoggingLib {

namespace {

constexpr char kAnyRun = '*';
constexpr char kAnyOne = '?';

bool MatchFrom(const std::string& pattern, size_t p, const std::string& name, size_t n) {
  bool star = false;
  for (; p < pattern.size(); ++p) {
    const char c = pattern[p];
    if (c == kAnyRun) {
      star = true;
      continue;
    }
    if (c == kAnyOne) {
      if (n == name.size()) return false;
      ++n;
      star = false;
      continue;
    }
    if (star) {
      // The first place from which the rest of the pattern matches the rest
      // of the name.
      while (n < name.size() && !(name[n] == c && MatchFrom(pattern, p, name, n))) ++n;
    }
    if (n == name.size() || name[n] != c) return false;
    ++n;
    star = false;
  }
  return star || n == name.size();
}

}  // namespace

bool MatchWildcard(const std::string& pattern, const std::string& name) {
  return MatchFrom(pattern, 0, name, 0);
}

}  // namespace LoggingLib
