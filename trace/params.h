// The supplier of a message's typed values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "trace/parser.h"

namespace Vardent::Trace {

// A copyable function object that delivers copies of the bound values, in
// order, to a Parser and returns how many it delivered. An empty supplier
// (no callable) is distinct from a supplier of zero values.
//
// A few numeric values are kept inside the object, so a typical log call
// allocates only its queue entry.
class Params {
 public:
  Params() noexcept {}  // storage_ stays uninitialised until a function is held
  // `function` is called as uint64_t(Parser&) const.
  template <class Function,
            class = std::enable_if_t<!std::is_same_v<std::decay_t<Function>, Params>>>
  explicit Params(Function&& function) {
    using Stored = std::decay_t<Function>;
    if constexpr (kFitsInline<Stored>) {
      new (storage_) Stored(std::forward<Function>(function));
    } else {
      HeapSlot() = new Stored(std::forward<Function>(function));
    }
    ops_ = OpsFor<Stored>();
  }

  Params(const Params& other) {
    if (other.ops_ != nullptr) other.ops_->copy(other, *this);
  }
  Params(Params&& other) noexcept {
    if (other.ops_ != nullptr) other.ops_->move(other, *this);
  }
  Params& operator=(const Params& other) {
    if (this != &other) {
      Params copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Params& operator=(Params&& other) noexcept {
    if (this != &other) {
      Reset();
      if (other.ops_ != nullptr) other.ops_->move(other, *this);
    }
    return *this;
  }
  ~Params() { Reset(); }

  uint64_t operator()(Parser& parser) const {
    return ops_ == nullptr ? 0 : ops_->call(*this, parser);
  }
  bool Empty() const { return ops_ == nullptr; }

 private:
  // Up to three numbers fit. Larger would grow every queued log message past
  // the allocator's cheapest size class, which costs more than the heap block
  // it saves.
  static constexpr size_t kInlineSize = 24;

  template <class Stored>
  static constexpr bool kFitsInline =
      sizeof(Stored) <= kInlineSize &&
      alignof(Stored) <= alignof(void*) && std::is_nothrow_move_constructible_v<Stored>;

  // What the object does with the function it holds; `to` is empty on entry
  // and `move` leaves `from` empty.
  struct Ops {
    uint64_t (*call)(const Params& params, Parser& parser);
    void (*copy)(const Params& from, Params& to);
    void (*move)(Params& from, Params& to) noexcept;
    void (*destroy)(Params& params) noexcept;
  };

  template <class Stored>
  static const Ops* OpsFor() {
    static constexpr Ops ops = {&Call<Stored>, &Copy<Stored>, &Move<Stored>, &Destroy<Stored>};
    return &ops;
  }

  template <class Stored>
  const Stored& Get() const {
    if constexpr (kFitsInline<Stored>) {
      return *std::launder(reinterpret_cast<const Stored*>(storage_));
    } else {
      return *static_cast<const Stored*>(HeapSlot());
    }
  }
  // The heap function's address, kept in storage_ when it does not fit there.
  void*& HeapSlot() { return *reinterpret_cast<void**>(storage_); }
  void* HeapSlot() const { return *reinterpret_cast<void* const*>(storage_); }

  template <class Stored>
  static uint64_t Call(const Params& params, Parser& parser) {
    return params.Get<Stored>()(parser);
  }
  template <class Stored>
  static void Copy(const Params& from, Params& to) {
    if constexpr (kFitsInline<Stored>) {
      new (to.storage_) Stored(from.Get<Stored>());
    } else {
      to.HeapSlot() = new Stored(from.Get<Stored>());
    }
    to.ops_ = from.ops_;
  }
  template <class Stored>
  static void Move(Params& from, Params& to) noexcept {
    if constexpr (kFitsInline<Stored>) {
      Stored& source = const_cast<Stored&>(from.Get<Stored>());
      new (to.storage_) Stored(std::move(source));
      source.~Stored();
    } else {
      to.HeapSlot() = from.HeapSlot();
    }
    to.ops_ = std::exchange(from.ops_, nullptr);
  }
  template <class Stored>
  static void Destroy(Params& params) noexcept {
    if constexpr (kFitsInline<Stored>) {
      const_cast<Stored&>(params.Get<Stored>()).~Stored();
    } else {
      delete static_cast<Stored*>(params.HeapSlot());
    }
  }

  void Reset() noexcept {
    if (ops_ != nullptr) std::exchange(ops_, nullptr)->destroy(*this);
  }

  alignas(void*) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
};

namespace internal {

// The type a value is stored as: the exact argument type of one Parser operation.
template <class T, class = void>
struct StoredAs {
  using Type = std::decay_t<T>;
};
// Plain char is its own type; it is delivered as the number it holds.
template <>
struct StoredAs<char> {
  using Type = signed char;
};
template <class T>
struct StoredAs<T, std::enable_if_t<std::is_enum_v<std::decay_t<T>>>>
    : StoredAs<std::underlying_type_t<std::decay_t<T>>> {};
template <class T>
struct StoredAs<T, std::enable_if_t<std::is_convertible_v<T, std::string_view> &&
                                    !std::is_same_v<std::decay_t<T>, std::nullptr_t>>> {
  using Type = std::string;
};
template <class T>
struct StoredAs<T, std::enable_if_t<std::is_pointer_v<std::decay_t<T>> &&
                                    !std::is_convertible_v<T, std::string_view>>> {
  using Type = const void*;
};
template <class T>
struct StoredAs<T, std::enable_if_t<std::is_base_of_v<Error, std::decay_t<T>>>> {
  using Type = Error;
};

template <class T>
using StoredType = typename StoredAs<std::decay_t<T>>::Type;

template <class T>
auto Store(T&& value) {
  using Type = StoredType<T>;
  if constexpr (std::is_same_v<Type, std::string> &&
                std::is_pointer_v<std::remove_reference_t<T>>) {
    // A null character pointer would make std::string fault; an array
    // (a literal) is never null.
    return value == nullptr ? std::string() : std::string(value);
  } else {
    return static_cast<Type>(std::forward<T>(value));
  }
}

}  // namespace internal

// Binds copies of `values`; at most ten values take placeholders.
template <class... Values>
Params MakeParams(Values&&... values) {
  // One capture per value, not a tuple: a closure of a few trivially
  // copyable values fits in the function object without a heap block.
  return Params(
      [... stored = internal::Store(std::forward<Values>(values))](Parser& parser) -> uint64_t {
        (parser.Parse(stored), ...);
        return sizeof...(Values);
      });
}

}  // namespace Vardent::Trace
