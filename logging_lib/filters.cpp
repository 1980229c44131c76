// Building log filter trees from configuration elements and evaluating them.
#include "logging_lib/filters.h"

#include <iterator>

#include "logging_lib/level.h"
#include "logging_lib/settings.h"
#include "xml/section.h"

namespace LoggingLib::Filters {

namespace {

// In these masks each level has one bit, Debug the lowest and Critical the highest.
constexpr unsigned char kNoLevels = 0x00;
// The default of an output whose "Filter" names no single filter.
constexpr unsigned char kAllButDebug = 0xFE;
constexpr unsigned char kNormalGroup = 0x0F;  // Debug, Info, Event, Raredump
constexpr unsigned char kErrorsGroup = 0xF0;  // Warning, Minor, Major, Critical

// Least important first: naming one lets it and every later one pass.
const char* const kNormalNames[] = {"Debug", "Info", "Event", "Raredump"};
const char* const kErrorsNames[] = {"Warning", "Minor", "Major", "Critical"};

// The group's bits from the named level on; none for an unknown name.
unsigned char GroupBits(const Vardent::Xml::Section* child, const char* const (&names)[4],
                        unsigned char group) {
  if (child == nullptr) return kNoLevels;
  for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
    // The shift drops the levels before the named one and the & keeps the result inside the group.
    // "Event" has i = 2: 0x0F << 2 is 0x3C, cut to 0x0C, Event and Raredump. "Minor" gives 0xF0 <<
    // 1 = 0x1E0, cut to 0xE0.
    if (child->GetText() == names[i]) return static_cast<unsigned char>((group << i) & group);
  }
  return kNoLevels;
}

// The default serves when "Filter" is missing or GetSingleChild finds none. A single child with a
// name MakeFilter does not know gives a null filter instead.
std::shared_ptr<Filter> ReadOutputFilter(const Vardent::Xml::Section& output) {
  const auto filter = output.FindChild("Filter");
  if (filter) {
    if (const auto single = filter->GetSingleChild()) return MakeFilter(*single);
  }
  return std::make_shared<Levels>(kAllButDebug);
}

}  // namespace

// A group that is missing or names an unknown level adds no bits, so a severity with only "Errors"
// set to "Major" passes 0xC0 and no normal message.
Levels::Levels(const Vardent::Xml::Section& severity)
    : mask_(GroupBits(severity.FindChild("Normal").get(), kNormalNames, kNormalGroup) |
            GroupBits(severity.FindChild("Errors").get(), kErrorsNames, kErrorsGroup)) {}

unsigned char Levels::LevelMask(const std::shared_ptr<const LogContextBase>&) const {
  return mask_;
}

bool Levels::Match(const LogMessage& message) const { return (message.GetLevel() & mask_) != 0; }

Not::Not(const Vardent::Xml::Section& element) {
  if (const auto single = element.GetSingleChild()) child_ = MakeFilter(*single);
}

// The complement is right only because the child's mask is exact for the given contexts; a mask
// that merely allowed too much would make this one drop levels that Match accepts. Severity 0xF0
// becomes 0x0F.
unsigned char Not::LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const {
  if (!child_) return kNoLevels;
  return static_cast<unsigned char>(~child_->LevelMask(contexts));
}

// Without a child nothing matches, in step with the empty mask from LevelMask.
bool Not::Match(const LogMessage& message) const { return child_ && !child_->Match(message); }

Collection::Collection(const Vardent::Xml::Section& element) {
  element.ForEachChild([this](const Vardent::Xml::Section& child) { Add(MakeFilter(child)); });
}

Collection::Collection(std::vector<std::shared_ptr<Filter>>&& children)
    : children_(std::move(children)) {
  // Removes the nulls, as Add does for single children, so that the loops in And and Or can use
  // each child untested.
  std::erase(children_, nullptr);
}

void Collection::Add(const std::shared_ptr<Filter>& child) {
  if (child) children_.push_back(child);
}

// Without children the mask stays full and Match is true, so an empty And lets everything pass.
unsigned char And::LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const {
  unsigned char mask = kAllLevels;
  for (const auto& child : GetChildren()) {
    mask &= child->LevelMask(contexts);
    // Further children can only clear bits, so the result is settled.
    if (mask == kNoLevels) break;
  }
  return mask;
}

bool And::Match(const LogMessage& message) const {
  for (const auto& child : GetChildren()) {
    if (!child->Match(message)) return false;
  }
  return true;
}

// Without children the mask stays empty and Match is false, so an empty Or lets nothing pass, the
// opposite of And.
unsigned char Or::LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const {
  unsigned char mask = kNoLevels;
  for (const auto& child : GetChildren()) {
    mask |= child->LevelMask(contexts);
    if (mask == kAllLevels) break;
  }
  return mask;
}

bool Or::Match(const LogMessage& message) const {
  for (const auto& child : GetChildren()) {
    if (child->Match(message)) return true;
  }
  return false;
}

Context::Context(const Vardent::Xml::Section& element) : text_(element.GetText()) {}

// The level plays no part here: the contexts open all levels or none, and a null list counts as
// not containing the text.
unsigned char Context::LevelMask(const std::shared_ptr<const LogContextBase>& contexts) const {
  return contexts && contexts->Contains(text_.c_str()) ? kAllLevels : kNoLevels;
}

bool Context::Match(const LogMessage& message) const {
  const auto& contexts = message.GetContexts();
  return contexts && contexts->Contains(text_.c_str());
}

// Nested elements are built through the constructors, which call back here. Unknown names give
// null, so callers must allow for it: Not tests its child, and Collection leaves the null out.
std::shared_ptr<Filter> MakeFilter(const Vardent::Xml::Section& element) {
  const std::string& name = element.GetName();
  if (name == "Severity") return std::make_shared<Levels>(element);
  if (name == "Not") return std::make_shared<Not>(element);
  if (name == "And") return std::make_shared<And>(element);
  if (name == "Or") return std::make_shared<Or>(element);
  if (name == "Context") return std::make_shared<Context>(element);
  return nullptr;
}

void LoadFilter(TextOutputSettings& settings, const Vardent::Xml::Section& element) {
  settings.filter = ReadOutputFilter(element);
}

void LoadFilter(BinaryOutputSettings& settings, const Vardent::Xml::Section& element) {
  settings.filter = ReadOutputFilter(element);
}

}  // namespace LoggingLib::Filters
