// One update of one named statistic: set, add or subtract a value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace StatisticLib {

// The kind of an update; the values are the characters that name them.
enum Type : char {
  kSet = '=',
  kAdd = '+',
  kSubtract = '-',
};

// Values wrap around modulo 2^64 like two's-complement registers: a counter
// pushed past the largest value goes on from the smallest, never saturates
// and never overflows as a signed integer would.
inline int64_t WrappingAdd(int64_t left, int64_t right) {
  return static_cast<int64_t>(static_cast<uint64_t>(left) + static_cast<uint64_t>(right));
}
inline int64_t WrappingSubtract(int64_t left, int64_t right) {
  return static_cast<int64_t>(static_cast<uint64_t>(left) - static_cast<uint64_t>(right));
}

// Held through std::unique_ptr by one owner at a time (the publishing flow, a
// queue entry, the statistics thread, a filter) and moved, never shared, so
// it needs no lock. Never changed after it is built: renaming clones it.
class Ticket {
 public:
  Ticket(std::string name, int64_t value) : name_(std::move(name)), value_(value) {}
  Ticket(Ticket const&) = delete;
  Ticket& operator=(Ticket const&) = delete;

  // Applies the update to a kept value.
  virtual void GetValue(int64_t& accumulator) const = 0;
  // The same kind and value, under the same name or under `name`.
  virtual std::unique_ptr<Ticket> Clone() const = 0;
  virtual std::unique_ptr<Ticket> Clone(std::string const& name) const = 0;
  virtual Type GetType() const = 0;
  virtual ~Ticket() = default;

  std::string const& GetName() const { return name_; }
  // The operand as posted: a '-' 7 ticket holds 7.
  int64_t GetAmount() const { return value_; }

 private:
  std::string name_;
  int64_t value_;
};

// The three kinds; built by flows and by the filters that copy or rename.
template <Type kKind>
class TicketT final : public Ticket {
 public:
  using Ticket::Ticket;

  void GetValue(int64_t& accumulator) const override {
    if constexpr (kKind == kSet) {
      accumulator = GetAmount();
    } else if constexpr (kKind == kAdd) {
      accumulator = WrappingAdd(accumulator, GetAmount());
    } else {
      accumulator = WrappingSubtract(accumulator, GetAmount());
    }
  }
  std::unique_ptr<Ticket> Clone() const override { return Clone(GetName()); }
  std::unique_ptr<Ticket> Clone(std::string const& name) const override {
    return std::make_unique<TicketT>(name, GetAmount());
  }
  Type GetType() const override { return kKind; }
};

}  // namespace StatisticLib
