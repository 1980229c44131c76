// Splitting paths at the last '/'.
#include "common/path.h"

#include <gtest/gtest.h>

namespace Vardent {
namespace {

// Runs each text through both halves of the split and checks that the original stays unchanged.
// The table covers no slash, a root slash, a trailing slash and doubled slashes, where "//x"
// splits at index 1 into "/" and "x".
TEST(PathTest, SplitsAtLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
    const char* file_name;
  };
  const Case cases[] = {
      {"", "", ""},          {"/", "/", ""},
      {"name", "", "name"},  {"/name", "/", "name"},
      {"a/b/c", "a/b", "c"}, {"a/b/", "a/b", ""},
      {"//x", "/", "x"},     {"/var/log/server.blg", "/var/log", "server.blg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Path path{std::string(c.path)};
    EXPECT_EQ(path.GetString(), c.path);
    EXPECT_EQ(path.GetDirectory().GetString(), c.directory);
    EXPECT_EQ(path.GetFileName(), c.file_name);
  }
}

}  // namespace
}  // namespace Vardent
