// Flows: the verdict taken once, and the tickets handed to the statistics module.
#include "statistics/flow.h"

#include "statistics/statistic.h"

namespace StatisticLib {

Flow::Flow(std::string name) : name_(std::move(name)) { Initialize(); }

std::string Flow::Format(std::string const& format, Vardent::Trace::Params const& values) {
  std::string name = format;
  Vardent::Trace::ParamsToTextConverter converter(&name);
  converter.Fill(values);
  return name;
}

bool Flow::Initialize() {
  if (!Statistic::IsConfigured()) return false;
  bool enabled = false;
  if (Statistic* const module = Statistic::Instance()) {
    // Rename filters rename the copy; the flow keeps its own name.
    std::string copy = name_;
    enabled = module->Match(copy);
  }
  enabled_.store(enabled, std::memory_order_relaxed);
  initialised_.store(true, std::memory_order_release);
  return true;
}

void Flow::Push(std::unique_ptr<Ticket>&& ticket) {
  if (Statistic* const module = Statistic::Instance()) module->Push(ticket);
}

std::shared_ptr<Flow> MakeFlow(char const* name) {
  return std::make_shared<Flow>(name == nullptr ? std::string() : std::string(name));
}

Counted::Counted(std::shared_ptr<Flow> const& flow, uint64_t amount)
    : flow_(flow), amount_(amount) {
  if (flow_) flow_->Add(static_cast<int64_t>(amount_));
}

Counted::~Counted() {
  if (flow_) flow_->Subtract(static_cast<int64_t>(amount_));
}

}  // namespace StatisticLib
