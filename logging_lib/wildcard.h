// Matching file names against patterns with '*' and '?'.
#pragma once

#include <string>

namespace LoggingLib {

// '*' stands for any run of characters, the empty one included, '?' for
// exactly one character, every other character for itself (byte-wise, case
// sensitive); no escapes, no classes. A '?' right after '*' is taken before
// the star: "*?b" matches "ab" but not "aab". An empty pattern matches only
// an empty name.
bool MatchWildcard(const std::string& pattern, const std::string& name);

}  // namespace LoggingLib
