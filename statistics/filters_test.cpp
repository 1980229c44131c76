// Statistic filters: documents fed with tickets against the exact dump text, and name matching.
#include "statistics/filters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "logging_lib/xml_test_util.h"
#include "statistics/ticket.h"
#include "xml/section.h"

namespace StatisticLib::Filters {
namespace {

// The filter that the document's single element names.
std::shared_ptr<Filter> Build(const std::string& filter) {
  // The wrapper gives the fragment a root, so the filter under test is a child element, as it
  // would be in a configuration.
  const auto element =
      LoggingLib::testing::ParseElement("<Filter>" + filter + "</Filter>", "Filter");
  const auto only = element->GetSingleChild();
  // Null can mean two things here: the fragment did not hold exactly one element, or its tag names
  // no filter.
  return only ? MakeFilter(*only) : nullptr;
}

// Any kind other than '=' and '+' makes a subtracting ticket, so a mistyped kind in a table is not
// reported.
std::unique_ptr<Ticket> Make(char kind, const std::string& name, int64_t value) {
  switch (kind) {
    case '=':
      return std::make_unique<TicketT<kSet>>(name, value);
    case '+':
      return std::make_unique<TicketT<kAdd>>(name, value);
    default:
      return std::make_unique<TicketT<kSubtract>>(name, value);
  }
}

// A ticket to process, or, with kind 'D', a dump and the text it must write.
struct Step {
  char kind;
  // The ticket's name, or for kind 'D' the complete expected text; an empty text means that the
  // dump must write nothing.
  std::string name_or_dump;
  int64_t value = 0;
};
Step T(char kind, const std::string& name, int64_t value) { return {kind, name, value}; }
Step D(const std::string& text) { return {'D', text}; }

// A dump that reached its file: the lines, then the next period.
std::string DumpAndCommit(Filter& filter) {
  // Commits without checking the text, so a failed comparison in one step does not keep the
  // following steps from running in the next period.
  std::ostringstream out;
  filter.Dump(out);
  filter.Commit();
  return out.str();
}

TEST(StatisticFiltersTest, DocumentsDumpExactly) {
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* what;
    const char* filter;
    // Run in order on one filter, so each dump depends on all the steps before it, including the
    // commits of earlier dumps.
    std::vector<Step> steps;
  };
  // In "checkers" the amounts 1, 10 and 100 make each sum show which names got through: "Frag" and
  // "Fragments" contain "ag", giving 11, while NotEqual lets "Fragments" and "X" pass, giving 110.
  // The empty Contains takes all three, 111, and the empty NotContains takes none, so "none" has
  // no line. In the case of the replaced branch, the Last with Reset displaces the Delta, and the
  // empty Then and the one with two elements change nothing. The second dump, "A=0", comes from
  // that Reset.
  const std::vector<Case> cases = {
      {"last applies every kind",
       "<Last/>",
       {T('=', "A", 7), T('+', "A", 5), T('-', "A", 2), D("A=10\n"), D("A=10\n")}},
      {"last writes a zero once",
       "<Last/>",
       {T('=', "A", 5), D("A=5\n"), T('=', "A", 0), D("A=0\n"), D(""), T('+', "A", 2), D("A=2\n")}},
      {"last with reset",
       "<Last><Reset/></Last>",
       {T('=', "A", 10), D("A=10\n"), D("A=0\n"), D(""), T('+', "A", 3), D("A=3\n")}},
      {"negative and wrapped values",
       "<Last/>",
       {T('=', "A", -5), T('=', "B", kMax), T('+', "B", 1), D("A=-5\nB=-9223372036854775808\n")}},
      {"delta",
       "<Delta>ignored<X/></Delta>",
       {T('=', "A", 100), D("A=100\n"), T('=', "A", 130), D("A=30\n"), D("A=0\n"), D("A=0\n"),
        T('-', "A", 130), D("A=-130\n"), D("")}},
      {"average",
       "<Average/>",
       {T('=', "A", 4), T('=', "A", 6), D("A=10/2\n"), D("A=0/0\n"), D(""), T('+', "A", 1),
        T('+', "A", 1), D("A=3/2\n")}},
      {"average sum wraps", "<Average/>", {T('=', "A", kMax), T('=', "A", kMax), D("A=-2/2\n")}},
      {"names in byte order",
       "<Last/>",
       {T('=', "b", 1), T('=', "B", 2), T('=', "AB", 3), T('=', "A", 4), T('=', "\xC3\xA9", 5),
        D("A=4\nAB=3\nB=2\nb=1\n\xC3\xA9=5\n")}},
      {"chain of equal",
       "<Chain><Equal>A</Equal><Last/></Chain>",
       {T('=', "B", 1), T('=', "A", 2), T('=', "AA", 3), D("A=2\n")}},
      {"chain of rename",
       "<Chain><Rename>X</Rename><Last/></Chain>",
       {T('=', "A", 1), T('+', "B", 2), D("X=3\n")}},
      {"log passes tickets on",
       "<Chain><Log>Stats</Log><Log/><Last/></Chain>",
       {T('+', "A", 1), D("A=1\n")}},
      {"empty chain passes on", "<Chain><Chain/><Last/></Chain>", {T('=', "A", 1), D("A=1\n")}},
      {"unknown elements are skipped",
       "<Chain><Bogus/><equal>B</equal><Equal>A</Equal><Last/></Chain>",
       {T('=', "A", 1), T('=', "B", 1), D("A=1\n")}},
      {"split keeps copies, first child first",
       "<Split><Chain><Equal>A</Equal><Last/></Chain><Last/><Chain><Rename>R</Rename><Last/></"
       "Chain></Split>",
       {T('=', "A", 1), T('=', "B", 2), D("A=1\nA=1\nB=2\nR=2\n")}},
      {"split passes the ticket on",
       "<Chain><Split><Rename>R</Rename></Split><Last/></Chain>",
       {T('=', "A", 1), D("A=1\n")}},
      {"checkers",
       "<Split>"
       "<Chain><Contains>ag</Contains><Rename>contains</Rename><Last/></Chain>"
       "<Chain><NotContains>ag</NotContains><Rename>notContains</Rename><Last/></Chain>"
       "<Chain><NotEqual>Frag</NotEqual><Rename>notEqual</Rename><Last/></Chain>"
       "<Chain><Contains/><Rename>empty</Rename><Last/></Chain>"
       "<Chain><NotContains/><Rename>none</Rename><Last/></Chain>"
       "</Split>",
       {T('+', "Frag", 1), T('+', "Fragments", 10), T('+', "X", 100),
        D("contains=11\nnotContains=100\nnotEqual=110\nempty=111\n")}},
      {"select routes both ways",
       "<Select><If><Equal>A</Equal></If><Then><Last/></Then>"
       "<Else><Chain><Rename>Other</Rename><Delta/></Chain></Else></Select>",
       {T('=', "A", 1), T('=', "B", 5), T('+', "C", 1), D("A=1\nOther=6\n")}},
      {"select: the If's output goes to the Then",
       "<Select><Then><Last/></Then><If><Rename>R</Rename></If><Else><Last/></Else></Select>",
       {T('=', "A", 1), D("R=1\n")}},
      {"select: a later branch replaces an earlier one",
       "<Select><If><Equal>A</Equal></If><Then><Delta/></Then><Then><Last><Reset/></Last></Then>"
       "<Then/><Then><Last/><Last/></Then></Select>",
       {T('=', "A", 1), D("A=1\n"), D("A=0\n")}},
      {"select without else drops the rest",
       "<Select><If><Equal>A</Equal></If><Then><Last/></Then></Select>",
       {T('=', "A", 1), T('=', "B", 1), D("A=1\n")}},
      {"select without if passes nothing",
       "<Select><Then><Last/></Then><Else><Last/></Else></Select>",
       {T('=', "A", 1), D("")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto filter = Build(c.filter);
    // A fatal check, because the steps dereference the filter; a failure here also ends the cases
    // after it.
    ASSERT_NE(filter, nullptr);
    int dump = 0;
    for (const Step& step : c.steps) {
      if (step.kind == 'D') {
        EXPECT_EQ(DumpAndCommit(*filter), step.name_or_dump) << "dump " << ++dump;
      } else {
        auto ticket = Make(step.kind, step.name_or_dump, step.value);
        // The returned ticket is dropped, since these cases judge a filter only by its dumps.
        filter->Process(ticket);
      }
    }
  }
}

TEST(StatisticFiltersTest, ElementsThatNameNoFilter) {
  // "last" fails on case alone. Reset and If have a meaning only inside Last and Select, where the
  // parent reads them itself, so MakeFilter does not know them.
  for (const char* filter : {"<Unknown/>", "<last/>", "<Reset/>", "<If/>"}) {
    EXPECT_EQ(Build(filter), nullptr) << filter;
  }
}

TEST(StatisticFiltersTest, UncommittedDumpKeepsEverything) {
  // One accumulator of each kind, plus a Last inside a Chain to show that Dump and Commit reach
  // nested children. The Split feeds all four the same tickets.
  const auto filter =
      Build("<Split><Last><Reset/></Last><Delta/><Average/><Chain><Last/></Chain></Split>");
  // A zero value still creates an entry, so A is written until a commit erases it.
  auto ticket = Make('=', "A", 0);
  filter->Process(ticket);
  ticket = Make('=', "B", 5);
  filter->Process(ticket);
  // Two lines for each child, in child order: Last, Delta, Average, then the nested Last.
  const std::string expected = "A=0\nB=5\nA=0\nB=5\nA=0/1\nB=5/1\nA=0\nB=5\n";
  // Repeating the dump shows that Dump alone neither resets a sum nor moves the Delta's base.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::ostringstream out;
    filter->Dump(out);
    EXPECT_EQ(out.str(), expected);
  }
  EXPECT_EQ(DumpAndCommit(*filter), expected);
  // The commit erased A everywhere but in the Average, which had counted one ticket and so still
  // owes a "0/0". B was reset to 0 in the first Last, has a change of 5 - 5 = 0 in the Delta, and
  // stays 5 in the Last without Reset.
  EXPECT_EQ(DumpAndCommit(*filter), "B=0\nB=0\nA=0/0\nB=0/0\nB=5\n");
}

TEST(StatisticFiltersTest, TicketOwnership) {
  struct Case {
    const char* filter;
    bool passes;         // Process gives a ticket
    bool left;           // the caller still holds its ticket
    const char* passed;  // the name of what passed
  };
  // A Rename passes a copy, so the caller keeps its ticket even when a later filter refuses: in
  // Rename R then Equal A, the copy named R is refused and A stays. In the last case the If's copy
  // has no Then to go to, and nothing passes.
  const Case cases[] = {
      {"<Equal>A</Equal>", true, false, "A"},
      {"<Equal>B</Equal>", false, true, ""},
      {"<Rename>R</Rename>", true, true, "R"},
      {"<Split><Last/></Split>", true, false, "A"},
      {"<Chain/>", true, false, "A"},
      {"<Chain><Rename>R</Rename><Last/></Chain>", true, true, "R"},
      {"<Chain><Rename>R</Rename><Equal>A</Equal></Chain>", false, true, ""},
      {"<Select><If><Equal>B</Equal></If><Then><Last/></Then></Select>", false, true, ""},
      {"<Select><If><Rename>R</Rename></If></Select>", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const auto filter = Build(c.filter);
    auto ticket = Make('+', "A", 3);
    const auto out = filter->Process(ticket);
    EXPECT_EQ(out != nullptr, c.passes);
    EXPECT_EQ(ticket != nullptr, c.left);
    // `passed` is compared only when something came out. Kind and amount must survive the renaming
    // copy as well as a plain move.
    if (out) {
      EXPECT_EQ(out->GetName(), c.passed);
      EXPECT_EQ(out->GetType(), kAdd);
      EXPECT_EQ(out->GetAmount(), 3);
    }
    // Every filter of the table must also accept an empty ticket and give nothing back.
    std::unique_ptr<Ticket> none;
    EXPECT_EQ(filter->Process(none), nullptr);
  }
}

TEST(StatisticFiltersTest, MatchNames) {
  struct Case {
    const char* filter;
    const char* name;
    bool matches;
    const char* after;  // the caller's string afterwards
  };
  // The two Split cases with a Rename differ only in order. When Equal X is asked first it still
  // sees "B" and fails, and the Rename that follows comes too late to help it.
  const Case cases[] = {
      {"<Last/>", "A", true, "A"},
      {"<Chain><Equal>A</Equal><Last/></Chain>", "A", true, "A"},
      {"<Chain><Equal>A</Equal><Last/></Chain>", "B", false, "B"},
      {"<Chain><Rename>X</Rename><Last/></Chain>", "B", true, "X"},
      {"<Chain><Rename>X</Rename><Equal>B</Equal></Chain>", "B", false, "X"},
      {"<Chain/>", "A", true, "A"},
      {"<Split/>", "A", false, "A"},
      // One copy shared by the children: the first child's rename reaches the second.
      {"<Split><Chain><Rename>X</Rename><Equal>Y</Equal></Chain><Equal>X</Equal></Split>", "B",
       true, "B"},
      {"<Split><Equal>X</Equal><Chain><Rename>X</Rename><Equal>Y</Equal></Chain></Split>", "B",
       false, "B"},
      {"<Contains/>", "A", true, "A"},
      {"<NotContains/>", "A", false, "A"},
      {"<NotEqual>A</NotEqual>", "A", false, "A"},
      {"<Select><If><Equal>A</Equal></If><Then><Last/></Then></Select>", "A", true, "A"},
      {"<Select><If><Equal>A</Equal></If><Then><Last/></Then></Select>", "B", false, "B"},
      {"<Select><If><Equal>A</Equal></If><Else><Equal>B</Equal></Else></Select>", "B", true, "B"},
      {"<Select><If><Rename>R</Rename></If><Then><Equal>R</Equal></Then></Select>", "A", true, "R"},
      {"<Select><Then><Last/></Then><Else><Last/></Else></Select>", "A", false, "A"},
  };
  for (const Case& c : cases) {
    const auto filter = Build(c.filter);
    // Match may write to its argument, so each case gets a fresh string.
    std::string name = c.name;
    EXPECT_EQ(filter->Match(name), c.matches) << c.filter << " on " << c.name;
    // Checked after refusals too: a Chain leaves its rename in the caller's string even when it
    // returns false, while a Split does not touch that string.
    EXPECT_EQ(name, c.after) << c.filter << " on " << c.name;
  }
}

}  // namespace
}  // namespace StatisticLib::Filters
