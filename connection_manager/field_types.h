// Which values travel as fixed-size fields, and the least bytes each field
// type takes on the wire.
//
// Field encoding (little-endian, no gaps, alignment, tags or names):
//   uint8/16/32/64, one-byte enums    1/2/4/8, 1
//   byte array, plain record          its bytes as they stand (32; 24 for DirStatistics)
//   string                            u32 n, n bytes
//   vector of fixed values            u32 n, n x element size
//   vector of strings                 u32 n, n strings
//   tuple of fixed values, or record  the elements or fields in order (FileInfo 39, the old one 30)
//   map, multimap of string to value  u32 n, n x (string key, value), in ascending key order
//   file region                       u64 n, n bytes of file; the last field of its part
// Strings and containers written hold fewer than 2^32 bytes or elements.
#pragma once

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/buffer.h"

namespace Vardent {

static_assert(std::endian::native == std::endian::little,
              "fixed-size fields travel as they stand in memory");

namespace internal {
template <class T>
struct IsTuple : std::false_type {};
template <class... Ts>
struct IsTuple<std::tuple<Ts...>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
}  // namespace internal

// Integers, enums, byte arrays and records of them without padding: their
// bytes in memory are their wire form.
template <class T>
concept FixedField = std::is_trivially_copyable_v<T> &&
                     std::has_unique_object_representations_v<T> && !std::is_pointer_v<T> &&
                     !std::is_base_of_v<BufferBase, T> && !internal::IsTuple<T>::value &&
                     !internal::IsPair<T>::value;

template <class T>
struct IsFixedTuple : std::false_type {};
template <FixedField... Ts>
struct IsFixedTuple<std::tuple<Ts...>> : std::true_type {
  static constexpr uint64_t kWireSize = (sizeof(Ts) + ... + 0);
};

template <class T>
concept FixedTuple = IsFixedTuple<T>::value;

// A record with gaps in memory travels as a tuple of its fixed-size fields:
// WireFields<T>::Tie(record) returns references to them in wire order, for
// a const record too.
template <class T>
struct WireFields;
template <class T>
concept FieldRecord = requires(T& record) {
  WireFields<T>::Tie(record);
};

namespace internal {
template <class T>
struct RecordTuple;
template <class... Ts>
struct RecordTuple<std::tuple<Ts&...>> {
  using type = std::tuple<Ts...>;
};
}  // namespace internal

// Travels as the packed bytes of its fixed-size elements.
template <class T>
concept PackedFields = FixedTuple<T> || FieldRecord<T>;

// References to the elements of a tuple or the fields of a record.
template <PackedFields T>
auto TieFields(T& value) {
  if constexpr (FieldRecord<T>) {
    return WireFields<T>::Tie(value);
  } else {
    return std::apply([](auto&... elements) { return std::tie(elements...); }, value);
  }
}

template <class M>
concept StringKeyedMap = (std::is_same_v<M, std::map<std::string, typename M::mapped_type>> ||
                          std::is_same_v<M, std::multimap<std::string, typename M::mapped_type>>);

// The fewest bytes a received field of type T can take; checked against a
// count before anything is allocated for it.
template <class T>
struct MinWireSize;
template <FixedField T>
struct MinWireSize<T> {
  static constexpr uint64_t kValue = sizeof(T);
};
template <FixedTuple T>
struct MinWireSize<T> {
  static constexpr uint64_t kValue = IsFixedTuple<T>::kWireSize;
};
template <FieldRecord T>
struct MinWireSize<T> {
  static constexpr uint64_t kValue =
      IsFixedTuple<typename internal::RecordTuple<decltype(WireFields<T>::Tie(
          std::declval<T&>()))>::type>::kWireSize;
};
template <>
struct MinWireSize<std::string> {
  static constexpr uint64_t kValue = 4;
};
template <class K, class V>
struct MinWireSize<std::pair<K, V>> {
  static constexpr uint64_t kValue =
      MinWireSize<std::remove_const_t<K>>::kValue + MinWireSize<V>::kValue;
};

}  // namespace Vardent
