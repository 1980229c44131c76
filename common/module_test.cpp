// Publication of module instances.
#include "common/module.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Vardent {
namespace {

struct Padding {
  virtual ~Padding() = default;
  long words[3] = {};
};

// Module<T> is not the first base, so its part lies inside the object.
class LaterBaseModule : public Padding, public Module<LaterBaseModule> {
 public:
  LaterBaseModule() : seen_in_constructor_(Instance()) {}
  LaterBaseModule* seen_in_constructor_;
};

class FailingModule : public Module<FailingModule> {
 public:
  FailingModule() { throw std::runtime_error("construction failed"); }
};

TEST(ModuleTest, PublishesWholeObjectWhileItLives) {
  EXPECT_EQ(LaterBaseModule::Instance(), nullptr);
  {
    LaterBaseModule module;
    EXPECT_EQ(LaterBaseModule::Instance(), &module);
    EXPECT_EQ(module.seen_in_constructor_, &module);
  }
  EXPECT_EQ(LaterBaseModule::Instance(), nullptr);
}

TEST(ModuleTest, FailedConstructionLeavesNoInstance) {
  EXPECT_THROW(FailingModule(), std::runtime_error);
  EXPECT_EQ(FailingModule::Instance(), nullptr);
}

}  // namespace
}  // namespace Vardent
