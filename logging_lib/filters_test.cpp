// Log filters: documents against the levels they pass, and LevelMask agreeing with Match.
#include "logging_lib/filters.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_message.h"
#include "logging_lib/settings.h"
#include "logging_lib/xml_test_util.h"

namespace LoggingLib::Filters {
namespace {

using Vardent::Trace::Params;
using Vardent::Trace::Text;

// The context sets a logging object may have.
struct ContextSets {
  // Stays null, which is how filters are told that an object has no contexts.
  std::shared_ptr<const LogContextBase> none;
  std::shared_ptr<const LogContextBase> database =
      std::make_shared<const LogContext>(Text("Database"));
  std::shared_ptr<const LogContextBase> server =
      std::make_shared<const LogContext>(Text("Server[%1%]"), std::string("10.1.1.1:7"));
  // Members are initialized in declaration order, so this must stay below the two sets it joins.
  std::shared_ptr<const LogContextBase> both = database->Join(server);

  std::vector<std::shared_ptr<const LogContextBase>> All() const {
    // The order follows the four mask columns of the test table: none, database, server, both.
    return {none, database, server, both};
  }
};

// The filter an output element configures.
std::shared_ptr<Filter> OutputFilter(const std::string& output_content) {
  // Wrapping the content lets an empty string stand for an output with no "Filter" child, which
  // takes the default instead of a configured filter.
  const auto output = testing::ParseElement("<Cout>" + output_content + "</Cout>", "Cout");
  TextOutputSettings settings;
  LoadFilter(settings, *output);
  // Null when the single child of "Filter" names no filter, so callers test the result before
  // using it.
  return settings.filter;
}

LogMessage MessageAt(uint8_t level, const std::shared_ptr<const LogContextBase>& contexts) {
  return LogMessage(LogMessageHead{level, 0, 0}, Text("m"), contexts, Params());
}

// Match passes exactly the levels of LevelMask, for every context set.
void ExpectAgreement(const Filter& filter, const ContextSets& sets, const std::string& where) {
  for (const auto& contexts : sets.All()) {
    const unsigned mask = filter.LevelMask(contexts);
    // The counter is wider than a level on purpose: 0x80 shifts to 0x100 and ends the loop, while
    // in a uint8_t it would become 0 and loop forever.
    for (unsigned bit = 1; bit <= 0x80; bit <<= 1) {
      // With mask 0x0C, for example, levels 4 and 8 must match and the other six must not.
      EXPECT_EQ(filter.Match(MessageAt(static_cast<uint8_t>(bit), contexts)), (mask & bit) != 0)
          << where << " level " << bit << " mask " << mask;
    }
  }
}

TEST(FiltersTest, DocumentsPassTheirLevels) {
  const ContextSets sets;
  struct Case {
    const char* content;  // of the output element
    // LevelMask for: no contexts, "Database", "Server[%1%]", both.
    unsigned none, database, server, both;
  };
  // Masks are sums of level bits: "Event" passes 4 + 8 = 0x0C, "Minor" passes 32 + 64 + 128 =
  // 0xE0, and negating 0x0F gives 0xF0. Of two "Normal" children the first counts, hence 0x0C and
  // not 0x0F. The last row intersects 0xE0 with a negated context: 0xE0 & 0xFF where the label is
  // absent, 0xE0 & 0 where it is present.
  const Case cases[] = {
      {"", 0xFE, 0xFE, 0xFE, 0xFE},
      {"<Filter/>", 0xFE, 0xFE, 0xFE, 0xFE},
      {"<Filter><Severity><Normal>Debug</Normal></Severity><And/></Filter>", 0xFE, 0xFE, 0xFE,
       0xFE},
      {"<Filter><Severity><Normal>Info</Normal><Errors>Warning</Errors></Severity></Filter>", 0xFE,
       0xFE, 0xFE, 0xFE},
      {"<Filter><Severity><Normal>Debug</Normal></Severity></Filter>", 0x0F, 0x0F, 0x0F, 0x0F},
      {"<Filter><Severity><Normal>Event</Normal></Severity></Filter>", 0x0C, 0x0C, 0x0C, 0x0C},
      {"<Filter><Severity><Normal>Raredump</Normal></Severity></Filter>", 0x08, 0x08, 0x08, 0x08},
      {"<Filter><Severity><Errors>Minor</Errors></Severity></Filter>", 0xE0, 0xE0, 0xE0, 0xE0},
      {"<Filter><Severity><Errors>Major</Errors></Severity></Filter>", 0xC0, 0xC0, 0xC0, 0xC0},
      {"<Filter><Severity><Errors>Critical</Errors></Severity></Filter>", 0x80, 0x80, 0x80, 0x80},
      {"<Filter><Severity><Normal>debug</Normal></Severity></Filter>", 0, 0, 0, 0},
      {"<Filter><Severity><Normal>Event</Normal><Normal>Debug</Normal></Severity></Filter>", 0x0C,
       0x0C, 0x0C, 0x0C},
      {"<Filter><Severity/></Filter>", 0, 0, 0, 0},
      {"<Filter><And/></Filter>", 0xFF, 0xFF, 0xFF, 0xFF},
      {"<Filter><Or/></Filter>", 0, 0, 0, 0},
      {"<Filter><Or><Bogus/><Severity><Errors>Critical</Errors></Severity></Or></Filter>", 0x80,
       0x80, 0x80, 0x80},
      {"<Filter><Not><Severity><Normal>Debug</Normal></Severity></Not></Filter>", 0xF0, 0xF0, 0xF0,
       0xF0},
      {"<Filter><Not/></Filter>", 0, 0, 0, 0},
      {"<Filter><Not><Bogus/></Not></Filter>", 0, 0, 0, 0},
      {"<Filter><Not><And/><And/></Not></Filter>", 0, 0, 0, 0},
      {"<Filter><Context>Server[</Context></Filter>", 0, 0, 0xFF, 0xFF},
      {"<Filter><Context>10.1.1.1</Context></Filter>", 0, 0, 0, 0},
      {"<Filter><Context/></Filter>", 0, 0xFF, 0xFF, 0xFF},
      {"<Filter><Not><Context>Server[</Context></Not></Filter>", 0xFF, 0xFF, 0, 0},
      {"<Filter><And><Severity><Errors>Minor</Errors></Severity>"
       "<Not><Context>Server[</Context></Not></And></Filter>",
       0xE0, 0xE0, 0, 0},
  };
  for (const auto& test : cases) {
    const auto filter = OutputFilter(test.content);
    // An assertion, not an expectation, because the next lines dereference the filter; a null one
    // ends the test and leaves the later rows unchecked.
    ASSERT_NE(filter, nullptr) << test.content;
    EXPECT_EQ(filter->LevelMask(sets.none), test.none) << test.content;
    EXPECT_EQ(filter->LevelMask(sets.database), test.database) << test.content;
    EXPECT_EQ(filter->LevelMask(sets.server), test.server) << test.content;
    EXPECT_EQ(filter->LevelMask(sets.both), test.both) << test.content;
    // The masks above pin LevelMask to the table, and this ties Match to LevelMask, so both are
    // held to the expected values.
    ExpectAgreement(*filter, sets, test.content);
  }
}

TEST(FiltersTest, UnknownFilterSilencesTheOutput) {
  // An unknown only child differs from an empty "Filter": that one yields the default 0xFE, this
  // one no filter at all.
  EXPECT_EQ(OutputFilter("<Filter><Bogus/></Filter>"), nullptr);
  // Names are case-sensitive, so this is as unknown as the one above.
  EXPECT_EQ(OutputFilter("<Filter><severity/></Filter>"), nullptr);
}

TEST(FiltersTest, CombiningOrDropsMissingFilters) {
  Or combined({nullptr, std::make_shared<Levels>(0x80), nullptr, std::make_shared<Levels>(0x01)});
  EXPECT_EQ(combined.GetChildren().size(), 2u);
  // The union of the two remaining masks: 0x80 | 0x01 = 0x81.
  EXPECT_EQ(combined.LevelMask(nullptr), 0x81);
  combined.Add(nullptr);
  EXPECT_EQ(combined.GetChildren().size(), 2u);

  // Once its null children are dropped, this Or has none and must pass nothing, even the most
  // important level.
  Or nothing(std::vector<std::shared_ptr<Filter>>{nullptr, nullptr});
  EXPECT_EQ(nothing.LevelMask(nullptr), 0);
  EXPECT_FALSE(nothing.Match(MessageAt(Critical, nullptr)));
}

// A random filter document of at most `depth` levels of nesting.
std::string RandomFilter(std::mt19937& random, int depth) {
  // The last name here and in the next table is unknown, one by spelling and one by case, so some
  // severities add no bits. The picks below use the table sizes as plain numbers, so changing a
  // table means changing its pick.
  static const char* const kNormal[] = {"Debug", "Info", "Event", "Raredump", "Bogus"};
  static const char* const kErrors[] = {"Warning", "Minor", "Major", "Critical", "minor"};
  static const char* const kContexts[] = {"Server[", "Data", "%1%", "", "10.1.1.1", "Journal"};
  // Gives 0 to n - 1; n must be positive. The engine's numbers are fixed by the C++ standard,
  // unlike those of the standard distributions, so a seed yields the same documents with every
  // library.
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // At depth 0 only the two leaf kinds can be drawn, which ends the recursion.
  const int kind = depth <= 0 ? pick(2) : pick(6);
  switch (kind) {
    case 0: {
      std::string severity = "<Severity>";
      // Each child is left out one time in three, so about one severity in nine is empty and
      // passes nothing.
      if (pick(3) != 0) severity += std::string("<Normal>") + kNormal[pick(5)] + "</Normal>";
      if (pick(3) != 0) severity += std::string("<Errors>") + kErrors[pick(5)] + "</Errors>";
      return severity + "</Severity>";
    }
    case 1:
      return std::string("<Context>") + kContexts[pick(6)] + "</Context>";
    case 2: {
      std::string children;
      // One "Not" in four gets two children, the case in which it must pass nothing.
      for (int i = pick(4) == 0 ? 2 : 1; i > 0; --i) children += RandomFilter(random, depth - 1);
      return "<Not>" + children + "</Not>";
    }
    case 3:
    case 4: {
      const char* name = kind == 3 ? "And" : "Or";
      std::string children;
      // The count is drawn once, in the initializer; a draw in the condition would be repeated on
      // each round. Zero children is wanted too: an empty "And" passes everything, an empty "Or"
      // nothing.
      for (int i = pick(4); i > 0; --i) children += RandomFilter(random, depth - 1);
      return std::string("<") + name + ">" + children + "</" + name + ">";
    }
    default:
      // Names no filter: at the top it makes the whole filter null, inside "And" or "Or" it is
      // skipped, and inside "Not" it counts as a missing child.
      return "<Unknown/>";
  }
}

TEST(FiltersTest, GeneratedTreesAgreeBetweenLevelMaskAndMatch) {
  const ContextSets sets;
  // The fixed seed makes a failure repeatable, and the failure message carries the generated
  // document.
  std::mt19937 random(20240517);
  int checked = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string content = "<Filter>" + RandomFilter(random, 4) + "</Filter>";
    const auto filter = OutputFilter(content);
    if (!filter) continue;  // an unknown element: no filter to compare
    ExpectAgreement(*filter, sets, content);
    ++checked;
  }
  // One top element in six is unknown, so about 250 of the 300 documents are compared. The bound
  // fails the test if skipping ever becomes common enough to make it hollow.
  EXPECT_GT(checked, 200);
}

}  // namespace
}  // namespace LoggingLib::Filters
