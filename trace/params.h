// The supplier of a message's typed values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "trace/parser.h"

namespace Vardent::Trace {

// A copyable function object that delivers copies of the bound values, in
// order, to a Parser and returns how many it delivered. An empty supplier
// (no callable) is distinct from a supplier of zero values.
class Params {
 public:
  using Function = std::function<uint64_t(Parser&)>;

  Params() = default;
  explicit Params(Function function) : function_(std::move(function)) {}

  uint64_t operator()(Parser& parser) const { return function_ ? function_(parser) : 0; }
  bool Empty() const { return !function_; }

 private:
  Function function_;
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
