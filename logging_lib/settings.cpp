// Reading the log outputs' and the log queue's settings.
#include "logging_lib/settings.h"

#include <limits>

#include "common/xmlloader.h"
#include "logging_lib/filters.h"
#include "xml/section.h"

namespace LoggingLib {

namespace {

using Vardent::Xml::Section;

constexpr int kMiBShift = 20;
// The largest size in MiB whose byte count fits 64 bits; larger ones would
// wrap to a small or zero size.
constexpr uint64_t kMaxMiB = std::numeric_limits<uint64_t>::max() >> kMiBShift;

void LoadOptionalBool(bool& target, const Section& element, const std::string& name) {
  if (const auto child = element.FindChild(name)) Vardent::Xml::LoadParameter(target, *child);
}

}  // namespace

void LoadTextOutput(TextOutputSettings& settings, const Section& element) {
  Filters::LoadFilter(settings, element);
  LoadOptionalBool(settings.WithHeader, element, "WithHeader");
  LoadOptionalBool(settings.WithContexts, element, "WithContexts");
  LoadOptionalBool(settings.WithTimestamp, element, "WithTimestamp");
}

void LoadBinaryOutput(BinaryOutputSettings& settings, const Section& element) {
  Filters::LoadFilter(settings, element);
  Vardent::Xml::Parameter<std::string>("LogFilePrefix", &settings.LogFilePrefix).Do(element);

  if (const auto limit = element.FindChild("LogFileSizeLimit")) {
    uint64_t mib = 0;
    Vardent::Xml::LoadParameter(mib, *limit, Vardent::Xml::MaxChecker<uint64_t>(kMaxMiB));
    settings.LogFileSizeLimit = mib << kMiBShift;
  }

  if (const auto policy = element.FindChild("RetentionPolicy")) {
    if (const auto limits = policy->FindChild("Limits")) {
      const uint64_t min_mib = (settings.LogFileSizeLimit >> kMiBShift) * 2;
      uint64_t mib = 0;
      Vardent::Xml::Parameter<uint64_t>("Size", &mib, [min_mib](const uint64_t& value) {
        return value >= min_mib && value <= kMaxMiB;
      }).Do(*limits);
      settings.RetentionSize = mib << kMiBShift;
    }
  }
  // Room for at least two whole files.
  if (settings.RetentionSize != 0 && settings.RetentionSize < settings.LogFileSizeLimit * 2) {
    settings.RetentionSize = settings.LogFileSizeLimit * 2;
  }

  // A flag: the element's text is not read.
  settings.UseLocalTime = element.FindChild("UseLocalTime") != nullptr;
}

void LoadQueueSettings(QueueSettings& settings, const Section& element) {
  Vardent::Xml::Parameter<uint64_t>("OverloadThreshold", &settings.OverloadThreshold).Do(element);
  Vardent::Xml::Parameter<uint64_t>("HighLoadThreshold", &settings.HighLoadThreshold).Do(element);
}

}  // namespace LoggingLib
