// The value type of the named channels and of their standard codec.
//
// A ChannelValue is one of fourteen kinds, in the order of `Kind`. Values are totally ordered so
// that a map can use any of them as a key: by kind first, then by value (strings and byte lists
// byte by byte as unsigned values, a prefix first; lists and maps element by element; customs by
// identity). A NaN breaks that order, which is why the decoders refuse a map key holding one.
#pragma once

#include <any>
#include <compare>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zivo::toolkit::engine {

class ChannelValue;

using ChannelList = std::vector<ChannelValue>;
using ChannelMap = std::map<ChannelValue, ChannelValue>;

// An application-defined object. The standard codec does not carry it (it is written as null);
// two customs are equal only when they share one object.
struct Custom {
  std::shared_ptr<const std::any> object;

  friend bool operator==(const Custom&, const Custom&) = default;
};

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kInt32,
  kInt64,
  kDouble,
  kString,
  kByteList,
  kInt32List,
  kInt64List,
  kDoubleList,
  kList,
  kMap,
  kCustom,
  kFloatList,
};

class ChannelValue {
 public:
  // The alternatives in the order of `Kind`.
  using Variant =
      std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                   std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                   std::vector<double>, ChannelList, ChannelMap, Custom, std::vector<float>>;

  ChannelValue() = default;                                      // null
  ChannelValue(const char* text) : value_(std::string(text)) {}  // NOLINT: a string, never a bool
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, ChannelValue> &&
           std::constructible_from<Variant, T&&>)
      ChannelValue(T&& value)  // NOLINT: implicit, so literals and containers read naturally
      : value_(std::forward<T>(value)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(value_);
  }
  // The held alternative; the kind must match (checked by std::get).
  template <class T>
  const T& Get() const {
    return std::get<T>(value_);
  }
  // The held alternative, or null when the kind differs.
  template <class T>
  const T* If() const {
    return std::get_if<T>(&value_);
  }
  template <class T>
  T* If() {
    return std::get_if<T>(&value_);
  }

  const Variant& variant() const { return value_; }

  // Same kind and equal content; NaN is unequal to itself, as doubles are.
  friend bool operator==(const ChannelValue&, const ChannelValue&) = default;
  friend bool operator<(const ChannelValue& a, const ChannelValue& b) { return Compare(a, b) < 0; }

  // -1, 0 or 1 in the order described at the top of this file.
  static int Compare(const ChannelValue& a, const ChannelValue& b);

 private:
  Variant value_;
};

// True when the value is or holds a NaN (a double, an element of a double or float list, or
// anything nested in lists and maps).
bool HoldsNaN(const ChannelValue& value);

}  // namespace zivo::toolkit::engine
