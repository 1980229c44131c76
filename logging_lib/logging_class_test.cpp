// The logging front end: level masks from the configured filters, contexts, the call site.
#include "logging_lib/logging_class.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging_lib/level.h"
#include "logging_lib/log_context.h"
#include "logging_lib/log_writer_test_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes report every heap allocation to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
// Without a sanitizer the allocation checks drop out, and the test below still checks evaluation
// and output.
#define LOGGING_TEST_COUNTS_ALLOCATIONS 1
#endif

namespace LoggingLib {
namespace {

using testing::CapturedStreams;
using testing::MakeWriter;
using testing::WithoutColours;
using Vardent::Trace::Text;

std::shared_ptr<const LogContextBase> Context(const char* label) {
  return std::make_shared<const LogContext>(Text(label));
}

// Rebuilds the byte of levels by testing one bit at a time through IsEnabled, so an object whose
// mask is not yet known computes it here as it would at a log call.
uint8_t MaskOf(const LoggingClass& object) {
  uint8_t mask = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (object.IsEnabled(1 << bit)) mask |= static_cast<uint8_t>(1 << bit);
  }
  return mask;
}

TEST(LoggingClassTest, NothingIsEnabledUntilLoggingIsConfigured) {
  LoggingClass early;
  {
    // The inner scope destroys this writer before MakeWriter builds the next one.
    LogWriter writer;  // built, not configured
    EXPECT_EQ(MaskOf(early), 0);
  }
  // The first test after configuration computes the mask.
  auto writer = MakeWriter("<Cout/>");
  // The refused test above left the flag unset, so this one asks again. 0xFE is every bit but the
  // lowest, Debug, which an output without a filter does not pass.
  EXPECT_EQ(MaskOf(early), 0xFE);
  LoggingClass late;
  EXPECT_EQ(MaskOf(late), 0xFE);
}

TEST(LoggingClassTest, MaskFromTheOutputsFiltersForTheObjectsContexts) {
  const std::string settings =
      "<Cout><Filter><Severity><Errors>Minor</Errors></Severity></Filter></Cout>"
      "<Binary><LogFilePrefix>/nonexistent/x-</LogFilePrefix><Filter><And><Context>Database"
      "</Context><Severity><Normal>Debug</Normal></Severity></And></Filter></Binary>";
  struct Case {
    const char* name;
    std::vector<const char*> contexts;
    uint8_t mask;
  };
  // Cout gives 0xE0 to every object. Binary adds the low four bits only where Database is among
  // the contexts: 0xE0 | 0x0F = 0xEF. The last row shows that its place in the set does not
  // matter.
  const std::vector<Case> cases = {
      {"none", {}, 0xE0},
      {"database", {"Database"}, 0xEF},
      {"server", {"Server[%1%]"}, 0xE0},
      {"server then database", {"Server[%1%]", "Database"}, 0xEF},
  };
  auto writer = MakeWriter(settings);
  EXPECT_EQ(writer->GetGlobalMask(), 0xE0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggingClass object;
    for (const char* label : c.contexts) object.AddContext(Context(label));
    EXPECT_EQ(MaskOf(object), c.mask);
  }
  // Without any output nothing is enabled.
  writer.reset();
  // The reset above matters: assignment alone would build the new writer while the old one still
  // lived.
  writer = MakeWriter("");
  LoggingClass object;
  object.AddContext(Context("Database"));
  EXPECT_EQ(MaskOf(object), 0);
}

TEST(LoggingClassTest, ContextsAreJoinedInTheOrderAdded) {
  LoggingClass object;
  EXPECT_EQ(object.GetContext(), nullptr);
  const auto first = Context("First");
  const auto second = Context("Second");
  const auto third = Context("Third");
  object.AddContext(first);
  EXPECT_EQ(object.GetContext(), first);  // the context itself, no set
  object.AddContext(second);
  object.AddContext(third);
  const auto* set = dynamic_cast<const LogContextSet*>(object.GetContext().get());
  ASSERT_NE(set, nullptr);
  // The third context joins the existing set as a plain member, so the list is flat and not a set
  // within a set.
  EXPECT_EQ(set->GetMembers(),
            (std::vector<std::shared_ptr<const LogContextBase>>{first, second, third}));
}

// Values of a disabled call are never evaluated.
int evaluations = 0;
// Returns the running count, so the logged text also shows how often the value was evaluated.
int Evaluate() { return ++evaluations; }

#ifdef LOGGING_TEST_COUNTS_ALLOCATIONS
// Both are per thread, so what the writer thread allocates meanwhile is not counted.
thread_local bool counting_allocations = false;
thread_local uint64_t allocations = 0;
void OnAllocate(const volatile void*, size_t) {
  if (counting_allocations) ++allocations;
}
void OnFree(const volatile void*) {}
#endif

TEST(LoggingClassTest, DisabledCallBuildsAndAllocatesNothing) {
  CapturedStreams streams;
  auto writer = MakeWriter(
      "<Cout><WithTimestamp>0</WithTimestamp><Filter><Severity><Errors>Major</Errors>"
      "</Severity></Filter></Cout>");
  writer->Start();
  LoggingClass object;
  // Logging is configured by now, so this computes the mask at once and no lazy computation falls
  // into the counted loop.
  object.AddContext(Context("Database"));
  // Too long for the small-string buffer of the common standard libraries, so copying it would
  // show as an allocation.
  const std::string long_text(100, 'x');
  evaluations = 0;
#ifdef LOGGING_TEST_COUNTS_ALLOCATIONS
  // A function static, so repeating the test in one process does not install the hooks twice.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnAllocate, OnFree) != 0;
  ASSERT_TRUE(installed);
  allocations = 0;
  counting_allocations = true;
#endif
  for (int i = 0; i < 100; ++i) {
    VARDENT_LOG(object, Info, "disabled %1% %2%", long_text, Evaluate());
  }
#ifdef LOGGING_TEST_COUNTS_ALLOCATIONS
  // Counting ends before the check, as the test framework may allocate on its own.
  counting_allocations = false;
  EXPECT_EQ(allocations, 0u);
#endif
  EXPECT_EQ(evaluations, 0);
#ifdef LOGGING_TEST_COUNTS_ALLOCATIONS
  counting_allocations = true;
#endif
  VARDENT_LOG(object, Major, "enabled %1%", Evaluate());
#ifdef LOGGING_TEST_COUNTS_ALLOCATIONS
  counting_allocations = false;
  EXPECT_GT(allocations, 0u);  // the message and its queue entry
#endif
  EXPECT_EQ(evaluations, 1);
  // Stopping first ends the writer thread's use of the stream, which is then read without a race.
  writer->Stop();
  EXPECT_EQ(WithoutColours(streams.Out()), "!!! ; Database: enabled 1\n");
}

TEST(LoggingClassTest, StaticFrontEndIsSharedByItsClass) {
  struct Transaction : LoggingClassStatic {};
  Transaction a, b;
  // The one object is a static inside LoggingClassStatic::GetLoggingClass. Its mask, once known,
  // is kept while the process runs, so a test using it under other filters would depend on which
  // ran first.
  EXPECT_EQ(&a.GetLoggingClass(), &b.GetLoggingClass());
  EXPECT_EQ(a.GetLoggingClass().GetContext(), nullptr);

  CapturedStreams streams;
  auto writer = MakeWriter(
      "<Cout><WithTimestamp>0</WithTimestamp><Filter><Severity><Errors>Major</Errors>"
      "</Severity></Filter></Cout>");
  writer->Start();
  VARDENT_LOG(a, Major, "from a %1%", 1);
  // Without values __VA_OPT__ drops the comma, and the call ends in the Log overload that takes
  // only a text.
  VARDENT_LOG(b, Critical, "from b");
  writer->Stop();
  EXPECT_EQ(WithoutColours(streams.Out()), "!!! ; from a 1\n!!!!; from b\n");
}

}  // namespace
}  // namespace LoggingLib
