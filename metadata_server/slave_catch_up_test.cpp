// Whether a slave's inquiry timer may ask again: only when the answer to
// its last inquiry is no longer on its way.
#include "metadata_server/slave_catch_up.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vardent {
namespace {

TEST(SlaveCatchUpTest, TheTimerAsksAgainOnlyOnceTheAnswerStoppedComing) {
  constexpr uint64_t kNext = 100;
  // Each step runs on a catch-up that asked for [kNext, kNext + 10) and
  // was answered, with the timer armed at the arrivals counted then.
  struct Step {
    std::string name;
    void (*act)(SlaveCatchUp&);
    bool on_its_way;
  };
  const std::vector<Step> steps = {
      {"nothing came since", [](SlaveCatchUp&) {}, false},
      {"a replay of the range", [](SlaveCatchUp& c) { c.Arrived(kNext + 3); }, true},
      {"a copy below the next index", [](SlaveCatchUp& c) { c.Arrived(kNext - 50); }, true},
      {"a replay beyond the range", [](SlaveCatchUp& c) { c.Arrived(kNext + 10); }, false},
      {"another inquiry, unanswered", [](SlaveCatchUp& c) { c.Inquired(kNext, kNext + 20); }, true},
      {"a new start", [](SlaveCatchUp& c) { c.Reset(false); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    SlaveCatchUp catch_up;
    catch_up.Reset(false);
    catch_up.Inquired(kNext, kNext + 10);
    const uint64_t armed = catch_up.AnswerArrivals();
    EXPECT_TRUE(catch_up.AnswerOnItsWay(armed)) << "unanswered";
    catch_up.InquiryEnded();
    step.act(catch_up);
    EXPECT_EQ(catch_up.AnswerOnItsWay(armed), step.on_its_way);
  }
}

}  // namespace
}  // namespace Vardent
