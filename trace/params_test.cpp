// The value supplier: copies, moves and assignment of inline and heap-held values.
#include "trace/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/exception.h"
#include "trace/formatter.h"

namespace Vardent::Trace {
namespace {

// The text form of every value, through the placeholder converter.
std::string Render(const Params& params, const std::string& format) {
  // The converter is given the address of this copy, so the values are written into it and the
  // caller's format stays reusable for the next rendering.
  std::string text = format;
  ParamsToTextConverter converter(&text);
  params(converter);
  return text;
}

TEST(ParamsTest, CopiesAndMovesKeepTheValues) {
  struct Case {
    std::string name;
    Params params;
    std::string format;
    std::string expected;
  };
  const std::string longText(100, 'x');
  std::vector<Case> cases;
  // With an 8-byte unsigned long and captures laid out in order, the closure takes 4 + 4 (padding)
  // + 8 + 4 + 4 (padding) = 24 bytes, exactly kInlineSize.
  cases.push_back({"inline numbers", MakeParams(7u, 8ul, -9), "%1% %2% %3%", "7 8 -9"});
  // A std::string plus an int exceeds 24 bytes, so this closure lives in a heap block.
  cases.push_back({"heap string", MakeParams(longText, 1), "%1% %2%", longText + " 1"});
  cases.push_back({"nested error", MakeParams(Error()), "%1%", "Success"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& format = c.format;
    Params copy(c.params);
    EXPECT_EQ(Render(copy, format), c.expected);
    EXPECT_EQ(Render(c.params, format), c.expected);

    Params moved(std::move(copy));
    // Reading the moved-from object is intended: Move sets the source's ops_ to null for both
    // kinds of storage.
    EXPECT_TRUE(copy.Empty());
    EXPECT_EQ(Render(moved, format), c.expected);

    Params assigned = MakeParams(std::string(200, 'y'));  // held on the heap first
    // The target must first destroy its own 200-character closure, then take over a temporary copy
    // of `moved`.
    assigned = moved;
    EXPECT_EQ(Render(assigned, format), c.expected);
    assigned = std::move(moved);
    EXPECT_TRUE(moved.Empty());
    EXPECT_EQ(Render(assigned, format), c.expected);

    Params& self = assigned;
    assigned = self;
    EXPECT_EQ(Render(assigned, format), c.expected);
  }
}

TEST(ParamsTest, EmptyDiffersFromNoValues) {
  std::string text = "t";
  ParamsToTextConverter converter(&text);
  EXPECT_TRUE(Params().Empty());
  EXPECT_EQ(Params()(converter), 0u);
  const Params none = MakeParams();
  // MakeParams() still holds a closure, one without captures, so ops_ is set.
  EXPECT_FALSE(none.Empty());
  EXPECT_EQ(none(converter), 0u);
  EXPECT_EQ(MakeParams(1, 2, 3, 4)(converter), 4u);
}

}  // namespace
}  // namespace Vardent::Trace
