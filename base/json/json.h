// JSON records: one field table per record type drives both reading and writing.
//
// A record takes part through a constexpr function in its own namespace, found by argument-
// dependent lookup, that lists its fields in declaration order:
//
//   struct Request { int64_t id = 0; std::string call; json::Raw args; };
//   constexpr auto JsonFields(json::Tag<Request>) {
//     return json::Fields(json::Field("id", &Request::id), json::Field("call", &Request::call),
//                         json::Field("args", &Request::args, json::kOmitEmpty));
//   }
//
// Field types: bool, the integer types, double, std::string, Raw (the exact text of a value),
// nlohmann::json (a free value), records, and of those std::optional<T>,
// std::shared_ptr<const T>, std::vector<T> and std::map<std::string, T>.
//
// Read fills an existing value:
//  - an object key picks the field of that name, else the first whose name equals it without
//    regard to case; kLenient ignores keys that pick no field, kStrict refuses them in every
//    record at any depth (the keys of a map are free);
//  - only the first value of the text is decoded; kLenient refuses anything but white space after
//    it, kStrict does not look at what follows;
//  - a repeated key is decoded again, so the last one wins (a repeated record or map merges into
//    what the earlier one filled);
//  - null leaves bool, numbers, strings and records unchanged, and empties optional, shared_ptr,
//    vector and map; a Raw keeps the text "null";
//  - integers come only from integer literals in the type's range: 7.0, 1e3 and "443" are type
//    errors;
//  - a type error (and in kStrict an unknown key) does not stop the decode: every other field is
//    still filled and the first such error is returned;
//  - a syntax error, an empty text or nesting deeper than 10000 fills nothing.
// Strings are UTF-8; invalid bytes and unpaired surrogate escapes become U+FFFD.
//
// Write makes compact JSON: records in field order, maps in byte order of their keys, "<", ">",
// "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029, invalid UTF-8 as
// \ufffd, an empty optional or shared_ptr as null, and a kOmitEmpty field left out when it is
// false, 0, empty or absent (a record is never empty). NaN and infinities fail.
//
// All of it is pure; nothing throws.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace zivo::base::json {

enum class Mode { kLenient, kStrict };

// The exact bytes of one JSON value, as it stood in the text read (white space around it
// excluded). Written back compacted; empty is absent and written as null.
struct Raw {
  std::string bytes;
  bool empty() const { return bytes.empty(); }
  bool operator==(const Raw&) const = default;
};

inline constexpr unsigned kOmitEmpty = 1;

// One field of record T: its key and the member that holds it.
template <class T, class M>
struct Field {
  using Record = T;
  using Type = M;
  constexpr Field(std::string_view name, M T::*member, unsigned options = 0)
      : name(name), member(member), options(options) {}
  std::string_view name;
  M T::*member;
  unsigned options;
};

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return std::tuple<F...>(fields...);
}

// Names the record type whose JsonFields is meant.
template <class T>
struct Tag {};

// Decodes the first value of `text` into `out` by the rules above. After a syntax error `out` is
// untouched; after a type error it holds everything else the text gave.
template <class T>
Result<void> Read(std::string_view text, T& out, Mode mode = Mode::kLenient);

// Compact JSON of `value`. Fails only on NaN, infinities and a Raw that is not one JSON value.
template <class T>
Result<std::string> Write(const T& value);

// True when Write(Raw{raw}) gives `raw` itself: one valid JSON value, no white space outside its
// strings and nothing in them that the writer escapes. Such a value may be copied as it is.
bool WrittenAsIs(std::string_view raw);

namespace internal {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

inline constexpr size_t kMaxDepth = 10000;

// Reads a text whose first value Validate accepted, so it meets no syntax error. Keeps the first
// type error, naming the path of fields that led to the value.
class Decoder {
 public:
  Decoder(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

  // Checks the syntax of the first value and, in kLenient, that only white space follows.
  Result<void> Validate();
  // The first error met while decoding, if any.
  Result<void> Finish();
  bool strict() const { return mode_ == Mode::kStrict; }

  // The kind of the next value.
  Kind Peek();
  void Skip();
  // Skips the next value and returns its bytes.
  std::string_view SkipSpan();
  bool ReadBool();
  // The literal of a number.
  std::string_view ReadNumber();
  void ReadString(std::string& out);
  void ReadFree(nlohmann::json& out);
  // Enters an object; NextKey reads one key and its colon, or consumes the closing brace and
  // answers false.
  void BeginObject();
  bool NextKey(std::string& key);
  // Enters an array; NextItem answers whether another element follows, or consumes the bracket.
  void BeginArray();
  bool NextItem();

  // True when the next value is of kind `want`. Otherwise false, and the value is skipped: a null
  // silently, anything else as a type error against `type`.
  bool Expect(Kind want, std::string_view type);
  // Skips a null and answers whether there was one.
  bool SkipNull();
  // Records that the next value does not fit `type`, and skips it.
  void Mismatch(std::string_view type);
  // Records that a number literal already read does not fit `type`.
  void BadNumber(std::string_view literal, std::string_view type);
  void UnknownField(std::string_view key);

  void PushField(std::string_view name) { path_.push_back({name, 0, false}); }
  void PushIndex(size_t index) { path_.push_back({{}, index, true}); }
  void Pop() { path_.pop_back(); }

 private:
  struct Step {
    std::string_view name;
    size_t index;
    bool is_index;
  };
  void SkipSpace();
  void SkipString();
  void TypeError(std::string_view what, std::string_view type);

  std::string_view text_;
  Mode mode_;
  size_t pos_ = 0;
  std::vector<Step> path_;
  std::optional<Error> first_;
};

class Encoder {
 public:
  void Put(char c) { out_.push_back(c); }
  void Null() { out_ += "null"; }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  void RawValue(std::string_view bytes);
  void Free(const nlohmann::json& v);
  void Fail(Error err);
  Result<std::string> Finish() &&;

 private:
  std::string out_;
  std::optional<Error> err_;
};

// The index of the field that `key` picks, or names.size().
size_t FindField(const std::string_view* names, size_t count, std::string_view key);
bool FreeIsNull(const nlohmann::json& v);

template <class T>
struct Codec;

template <class T>
concept Record = requires {
  JsonFields(Tag<T>{});
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

template <>
struct Codec<bool> {
  static constexpr std::string_view kType = "bool";
  static void Decode(Decoder& d, bool& out) {
    if (d.Expect(Kind::kBool, kType))
      out = d.ReadBool();
  }
  static void Encode(Encoder& e, bool v) { e.Bool(v); }
  static bool Empty(bool v) { return !v; }
};

template <Integer I>
struct Codec<I> {
  static constexpr std::string_view kType = [] {
    constexpr std::array<std::string_view, 4> s = {"int8", "int16", "int32", "int64"};
    constexpr std::array<std::string_view, 4> u = {"uint8", "uint16", "uint32", "uint64"};
    constexpr size_t i = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
    return std::is_signed_v<I> ? s[i] : u[i];
  }();
  static void Decode(Decoder& d, I& out) {
    if (!d.Expect(Kind::kNumber, kType))
      return;
    std::string_view lit = d.ReadNumber();
    I v{};
    auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
    if (ec != std::errc() || end != lit.data() + lit.size()) {
      d.BadNumber(lit, kType);
      return;
    }
    out = v;
  }
  static void Encode(Encoder& e, I v) {
    if constexpr (std::is_signed_v<I>) {
      e.Int(v);
    } else {
      e.Uint(v);
    }
  }
  static bool Empty(I v) { return v == 0; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kType = "float64";
  static void Decode(Decoder& d, double& out);
  static void Encode(Encoder& e, double v) { e.Double(v); }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kType = "string";
  static void Decode(Decoder& d, std::string& out) {
    if (d.Expect(Kind::kString, kType))
      d.ReadString(out);
  }
  static void Encode(Encoder& e, const std::string& v) { e.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static constexpr std::string_view kType = "raw value";
  static void Decode(Decoder& d, Raw& out) { out.bytes = d.SkipSpan(); }
  static void Encode(Encoder& e, const Raw& v) { e.RawValue(v.bytes); }
  static bool Empty(const Raw& v) { return v.empty(); }
};

template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view kType = "any";
  static void Decode(Decoder& d, nlohmann::json& out) { d.ReadFree(out); }
  static void Encode(Encoder& e, const nlohmann::json& v) { e.Free(v); }
  static bool Empty(const nlohmann::json& v) { return FreeIsNull(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kType = Codec<T>::kType;
  static void Decode(Decoder& d, std::optional<T>& out) {
    if (d.SkipNull()) {
      out.reset();
      return;
    }
    if (!out)
      out.emplace();
    Codec<T>::Decode(d, *out);
  }
  static void Encode(Encoder& e, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(e, *v);
    } else {
      e.Null();
    }
  }
  static bool Empty(const std::optional<T>& v) { return !v; }
};

template <class T>
struct Codec<std::shared_ptr<const T>> {
  static constexpr std::string_view kType = Codec<T>::kType;
  static void Decode(Decoder& d, std::shared_ptr<const T>& out) {
    if (d.SkipNull()) {
      out.reset();
      return;
    }
    T v = out ? *out : T{};
    Codec<T>::Decode(d, v);
    out = std::make_shared<const T>(std::move(v));
  }
  static void Encode(Encoder& e, const std::shared_ptr<const T>& v) {
    if (v) {
      Codec<T>::Encode(e, *v);
    } else {
      e.Null();
    }
  }
  static bool Empty(const std::shared_ptr<const T>& v) { return !v; }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kType = "array";
  static void Decode(Decoder& d, std::vector<T>& out) {
    if (d.SkipNull()) {
      out.clear();
      return;
    }
    if (!d.Expect(Kind::kArray, kType))
      return;
    out.clear();
    d.BeginArray();
    while (d.NextItem()) {
      d.PushIndex(out.size());
      Codec<T>::Decode(d, out.emplace_back());
      d.Pop();
    }
  }
  static void Encode(Encoder& e, const std::vector<T>& v) {
    e.Put('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0)
        e.Put(',');
      Codec<T>::Encode(e, v[i]);
    }
    e.Put(']');
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kType = "object";
  static void Decode(Decoder& d, std::map<std::string, T>& out) {
    if (d.SkipNull()) {
      out.clear();
      return;
    }
    if (!d.Expect(Kind::kObject, kType))
      return;
    d.BeginObject();
    std::string key;
    while (d.NextKey(key)) {
      T v{};
      d.PushField(key);
      Codec<T>::Decode(d, v);
      d.Pop();
      out.insert_or_assign(key, std::move(v));
    }
  }
  static void Encode(Encoder& e, const std::map<std::string, T>& v) {
    e.Put('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first)
        e.Put(',');
      first = false;
      e.String(key);
      e.Put(':');
      Codec<T>::Encode(e, value);
    }
    e.Put('}');
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <Record T>
struct Codec<T> {
  static constexpr std::string_view kType = "object";
  static constexpr auto kFields = JsonFields(Tag<T>{});
  static constexpr size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static constexpr auto kNames = std::apply(
      [](const auto&... f) { return std::array<std::string_view, kCount>{f.name...}; }, kFields);

  static void Decode(Decoder& d, T& out) {
    if (!d.Expect(Kind::kObject, kType))
      return;
    d.BeginObject();
    std::string key;
    while (d.NextKey(key)) {
      size_t i = FindField(kNames.data(), kCount, key);
      if (i == kCount) {
        if (d.strict())
          d.UnknownField(key);
        d.Skip();
        continue;
      }
      DecodeField(d, out, i, std::make_index_sequence<kCount>{});
    }
  }
  static void Encode(Encoder& e, const T& v) {
    e.Put('{');
    bool first = true;
    std::apply([&](const auto&... f) { (EncodeField(e, v, f, first), ...); }, kFields);
    e.Put('}');
  }
  static bool Empty(const T&) { return false; }

 private:
  template <size_t... I>
  static void DecodeField(Decoder& d, T& out, size_t i, std::index_sequence<I...>) {
    ((I == i ? DecodeOne(d, out, std::get<I>(kFields)) : void()), ...);
  }
  template <class F>
  static void DecodeOne(Decoder& d, T& out, const F& f) {
    d.PushField(f.name);
    Codec<typename F::Type>::Decode(d, out.*f.member);
    d.Pop();
  }
  template <class F>
  static void EncodeField(Encoder& e, const T& v, const F& f, bool& first) {
    const auto& member = v.*f.member;
    if ((f.options & kOmitEmpty) && Codec<typename F::Type>::Empty(member))
      return;
    if (!first)
      e.Put(',');
    first = false;
    e.String(f.name);
    e.Put(':');
    Codec<typename F::Type>::Encode(e, member);
  }
};

}  // namespace internal

template <class T>
Result<void> Read(std::string_view text, T& out, Mode mode) {
  internal::Decoder d(text, mode);
  ZIVO_TRY(d.Validate());
  internal::Codec<T>::Decode(d, out);
  return d.Finish();
}

template <class T>
Result<std::string> Write(const T& value) {
  internal::Encoder e;
  internal::Codec<T>::Encode(e, value);
  return std::move(e).Finish();
}

}  // namespace zivo::base::json
