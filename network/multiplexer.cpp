// The multiplexer module.
#include "network/multiplexer.h"

#include <chrono>
#include <cstdint>

#include "common/assertion.h"
#include "common/xmlloader.h"
#include "network/multiplexer_unit_epoll.h"
#include "network/multiplexer_unit_select.h"
#include "xml/section.h"

namespace Vardent::Network {

namespace {

constexpr std::chrono::microseconds kMinInterruptTimeout{10};

}  // namespace

Multiplexer::~Multiplexer() {
  // Every queue is dropped before the first unit is destroyed, so whatever releasing an operation
  // reaches in another unit still exists.
  for (std::unique_ptr<MultiplexerUnit>& unit : units_) unit->DropQueued();
  for (std::unique_ptr<MultiplexerUnit>& unit : units_) unit.reset();
}

void Multiplexer::LoadConfiguration(const Xml::Section& section) {
  uint64_t unit_count = 1;
  bool use_select = false;
  if (const std::shared_ptr<Xml::Section> options = section.FindChild(kSection)) {
    Xml::Parameter<uint64_t>("ThreadCount", &unit_count, Xml::CheckMin<uint64_t, 1>()).Do(*options);
    std::chrono::nanoseconds timeout{0};
    Xml::Parameter<std::chrono::nanoseconds>(
        "InterruptTimeout", &timeout,
        Xml::MinChecker<std::chrono::microseconds>(kMinInterruptTimeout))
        .Do(*options);
    SetInterruptTimeout(timeout);
    use_select = options->FindChild("UseSelect") != nullptr;
  }
  // UnitFor divides by the number of units, so they must all exist before the first Add; a later
  // change would send a descriptor's operations to a different queue.
  for (uint64_t i = 0; i < unit_count; ++i) {
    if (use_select) {
      units_.push_back(std::make_unique<MultiplexerUnitSelect>());
    } else {
      units_.push_back(std::make_unique<MultiplexerUnitEpoll>());
    }
  }
}

void Multiplexer::Start() {
  for (size_t i = 0; i < units_.size(); ++i) {
    try {
      units_[i]->Start(thread_factory_);
    } catch (...) {
      // A joinable thread left at destruction would end the process.
      for (size_t started = 0; started < i; ++started) units_[started]->Stop();
      throw;
    }
  }
}

void Multiplexer::Stop() {
  for (std::unique_ptr<MultiplexerUnit>& unit : units_) unit->Stop();
}

MultiplexerUnit& Multiplexer::UnitFor(int descriptor) {
  VARDENT_ASSERT(!units_.empty(), "network/multiplexer", 70, "UnitFor");  // not configured
  // The unsigned remainder keeps the index in range even for a negative descriptor. With 3 units,
  // descriptor 7 goes to unit 1.
  const uint64_t index = static_cast<uint64_t>(static_cast<int64_t>(descriptor)) % units_.size();
  return *units_[index];
}

void Multiplexer::Add(int descriptor, OperationPtr&& operation) {
  // An error watch goes straight to its unit. For the others, Run returns true when finished and
  // false when the operation must wait.
  if (operation->GetWantedFlag() != kWantError) {
    try {
      if (operation->Run()) {
        // Posted rather than called here, so a caller may hold a lock that the completion also
        // takes.
        PostCompletion(operation, Success());
        return;
      }
    } catch (const Error& error) {
      PostCompletion(operation, error);
      return;
    }
  }
  UnitFor(descriptor).Add(descriptor, std::move(operation));
}

bool Multiplexer::AddHere(int descriptor, OperationPtr&& operation) {
  if (operation->GetWantedFlag() != kWantError) {
    try {
      if (operation->Run()) return true;
    } catch (const Error& error) {
      // The false that follows means only that the caller must not go on by itself: the outcome,
      // here the error, comes through the completion.
      PostCompletion(operation, error);
      return false;
    }
  }
  // Set before the operation is queued, since the unit's thread may run and complete it as soon as
  // Add has it.
  operation->AllowCompletionOnIoThread();
  UnitFor(descriptor).Add(descriptor, std::move(operation));
  return false;
}

void Multiplexer::Cancel(int descriptor, const Error& error) {
  UnitFor(descriptor).Cancel(descriptor, error);
}

}  // namespace Vardent::Network
