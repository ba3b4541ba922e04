/*
 * Turns ChannelValue trees into the tagged little-endian layout and back, and builds method calls
 * and responses out of one or more such values. Writer appends to a caller's vector and pads
 * against that vector's whole length, so a byte written before a value, such as an envelope's kind
 * byte, shifts the value's padding. Reader pads against its position in the whole span to match.
 * Reader steps return false at the first bad byte, and each public decoder treats that, or any
 * unread byte, as a refusal.
 */
#include "toolkit/engine/codec.h"

#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zivo::toolkit::engine {
namespace {

// Number and Raw copy values byte for byte in both directions, so the little-endian wire order
// holds only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "the codec copies numbers as they lie in memory");

// These numbers are the tag bytes on the wire. No enumerator has the value 5, so Reader's default
// case refuses that byte like any other unknown tag.
enum Tag : std::uint8_t {
  kTagNull = 0,
  kTagTrue = 1,
  kTagFalse = 2,
  kTagInt32 = 3,
  kTagInt64 = 4,
  kTagDouble = 6,
  kTagString = 7,
  kTagByteList = 8,
  kTagInt32List = 9,
  kTagInt64List = 10,
  kTagDoubleList = 11,
  kTagList = 12,
  kTagMap = 13,
  kTagFloatList = 14,
};

class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void Byte(std::uint8_t b) { out_.push_back(b); }
  template <class T>
  void Number(T v) {
    Raw(&v, sizeof v);
  }
  void Raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  // Pads with zero bytes until the output length is a multiple of a. The length counts everything
  // already in the vector, which is why an envelope's leading byte moves the padding of the value
  // after it.
  void Align(std::size_t a) {
    while (out_.size() % a != 0)
      out_.push_back(0);
  }
  // A count of 253 takes one byte. A count of 254 becomes 254 followed by a u16, giving the bytes
  // 254, 254, 0. A count of 65536 becomes 255 followed by a u32, giving 255, 0, 0, 1, 0.
  void Size(std::size_t n) {
    if (n < 254) {
      Byte(static_cast<std::uint8_t>(n));
    } else if (n <= 0xffff) {
      Byte(254);
      Number(static_cast<std::uint16_t>(n));
    } else {
      Byte(255);
      Number(static_cast<std::uint32_t>(n));
    }
  }
  // A typed list is the tag, the count, padding up to the element size, then the raw elements.
  // Byte lists never pad. The others pad even when empty, so an empty float list at the start of a
  // message is followed by two zero bytes.
  template <class T>
  void Elements(std::uint8_t tag, const std::vector<T>& v) {
    Byte(tag);
    Size(v.size());
    if constexpr (sizeof(T) > 1)
      Align(sizeof(T));
    if (!v.empty())
      Raw(v.data(), v.size() * sizeof(T));
  }

  void Value(const ChannelValue& value) {
    std::visit([this](const auto& x) { Write(x); }, value.variant());
  }

 private:
  void Write(std::monostate) { Byte(kTagNull); }
  void Write(bool b) { Byte(b ? kTagTrue : kTagFalse); }
  void Write(std::int32_t v) {
    Byte(kTagInt32);
    Number(v);
  }
  void Write(std::int64_t v) {
    Byte(kTagInt64);
    Number(v);
  }
  void Write(double v) {
    Byte(kTagDouble);
    Align(8);
    Number(v);
  }
  void Write(const std::string& s) {
    Byte(kTagString);
    Size(s.size());
    Raw(s.data(), s.size());
  }
  void Write(const std::vector<std::uint8_t>& v) { Elements(kTagByteList, v); }
  void Write(const std::vector<std::int32_t>& v) { Elements(kTagInt32List, v); }
  void Write(const std::vector<std::int64_t>& v) { Elements(kTagInt64List, v); }
  void Write(const std::vector<double>& v) { Elements(kTagDoubleList, v); }
  void Write(const std::vector<float>& v) { Elements(kTagFloatList, v); }
  void Write(const ChannelList& list) {
    Byte(kTagList);
    Size(list.size());
    for (const auto& v : list)
      Value(v);
  }
  // Entries go out in the map's own iteration order, key then value, each as a full tagged value.
  void Write(const ChannelMap& map) {
    Byte(kTagMap);
    Size(map.size());
    for (const auto& [k, v] : map) {
      Value(k);
      Value(v);
    }
  }
  // A custom value has no wire form and is written as a null tag, so it decodes as null.
  void Write(const Custom&) { Byte(kTagNull); }

  Bytes& out_;
};

// Reads one message. Every step returns false on a refusal; the reader is then dropped whole.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool AtEnd() const { return pos_ == in_.size(); }

  bool Byte(std::uint8_t& b) {
    if (pos_ >= in_.size())
      return false;
    b = in_[pos_++];
    return true;
  }
  template <class T>
  bool Number(T& v) {
    if (in_.size() - pos_ < sizeof v)
      return false;
    std::memcpy(&v, in_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return true;
  }
  // The pad is the distance to the next multiple of a. At pos_ 2 with a = 8 it is (8 - 2) % 8 = 6;
  // at pos_ 8 it is (8 - 0) % 8 = 0.
  bool Align(std::size_t a) {
    const std::size_t pad = (a - pos_ % a) % a;
    if (in_.size() - pos_ < pad)
      return false;
    pos_ += pad;
    return true;
  }
  // This inverts Writer::Size, but it accepts any width for any count, so a small count sent in
  // the u16 or u32 form is read as well.
  bool Size(std::size_t& n) {
    std::uint8_t b;
    if (!Byte(b))
      return false;
    if (b < 254) {
      n = b;
    } else if (b == 254) {
      std::uint16_t v;
      if (!Number(v))
        return false;
      n = v;
    } else {
      std::uint32_t v;
      if (!Number(v))
        return false;
      n = v;
    }
    return true;
  }
  template <class T>
  bool Elements(std::vector<T>& v) {
    std::size_t n;
    if (!Size(n))
      return false;
    if constexpr (sizeof(T) > 1)
      if (!Align(sizeof(T)))
        return false;
    // Compared by division so that a huge count cannot overflow the product.
    if ((in_.size() - pos_) / sizeof(T) < n)
      return false;
    // The remaining bytes are checked before the resize, so the allocation is bounded by the
    // message length.
    v.resize(n);
    if (n != 0)
      std::memcpy(v.data(), in_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return true;
  }

  // `nesting` counts the lists and maps around this value.
  bool Value(ChannelValue& out, int nesting) {
    std::uint8_t tag;
    if (!Byte(tag))
      return false;
    switch (tag) {
      case kTagNull:
        out = ChannelValue();
        return true;
      case kTagTrue:
        out = true;
        return true;
      case kTagFalse:
        out = false;
        return true;
      case kTagInt32: {
        std::int32_t v;
        if (!Number(v))
          return false;
        out = v;
        return true;
      }
      case kTagInt64: {
        std::int64_t v;
        if (!Number(v))
          return false;
        out = v;
        return true;
      }
      // The padding is checked for length like any other bytes, but its contents are skipped, not
      // required to be zero.
      case kTagDouble: {
        double v;
        if (!Align(8) || !Number(v))
          return false;
        out = v;
        return true;
      }
      case kTagString: {
        std::size_t n;
        if (!Size(n) || in_.size() - pos_ < n)
          return false;
        out = std::string(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return true;
      }
      case kTagByteList:
        return List<std::uint8_t>(out);
      case kTagInt32List:
        return List<std::int32_t>(out);
      case kTagInt64List:
        return List<std::int64_t>(out);
      case kTagDoubleList:
        return List<double>(out);
      case kTagFloatList:
        return List<float>(out);
      case kTagList: {
        // The outermost value is read at nesting 0, so 64 nested lists are accepted and a 65th
        // list, reached at nesting 64, is refused.
        if (nesting >= kMaxNesting)
          return false;
        std::size_t n;
        // Every element takes at least its tag byte.
        if (!Size(n) || in_.size() - pos_ < n)
          return false;
        ChannelList list;
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (!Value(list.emplace_back(), nesting + 1))
            return false;
        }
        out = std::move(list);
        return true;
      }
      case kTagMap: {
        if (nesting >= kMaxNesting)
          return false;
        std::size_t n;
        // Each entry needs at least a key tag and a value tag, so a count above half the remaining
        // bytes is refused before any entry is read.
        if (!Size(n) || (in_.size() - pos_) / 2 < n)
          return false;
        ChannelMap map;
        for (std::size_t i = 0; i < n; ++i) {
          ChannelValue key;
          ChannelValue value;
          if (!Value(key, nesting + 1) || !Value(value, nesting + 1))
            return false;
          // A NaN is unordered, so a map keyed by one would break its own invariant.
          if (HoldsNaN(key))
            return false;
          // A repeated key keeps the value of its last occurrence.
          map.insert_or_assign(std::move(key), std::move(value));
        }
        out = std::move(map);
        return true;
      }
      default:
        return false;
    }
  }

 private:
  template <class T>
  bool List(ChannelValue& out) {
    std::vector<T> v;
    if (!Elements(v))
      return false;
    out = std::move(v);
    return true;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

// The output starts empty, so padding counts from the value's own first byte.
Bytes EncodeValue(const ChannelValue& value) {
  Bytes out;
  Writer(out).Value(value);
  return out;
}

// The outermost value starts at nesting 0. A failure or any unread byte gives nullopt.
std::optional<ChannelValue> DecodeValue(std::span<const std::uint8_t> message) {
  Reader r(message);
  ChannelValue v;
  if (!r.Value(v, 0) || !r.AtEnd())
    return std::nullopt;
  return v;
}

Bytes EncodeMethodCall(const MethodCall& call) {
  Bytes out;
  Writer w(out);
  w.Value(call.method);
  w.Value(call.arguments);
  return out;
}

std::optional<MethodCall> DecodeMethodCall(std::span<const std::uint8_t> message) {
  Reader r(message);
  ChannelValue method;
  MethodCall call;
  // The method must decode as a string before the arguments are read. The arguments may be any
  // value, including null, and their padding counts past the method string.
  if (!r.Value(method, 0) || !method.Is<std::string>() || !r.Value(call.arguments, 0) || !r.AtEnd())
    return std::nullopt;
  call.method = method.Get<std::string>();
  return call;
}

MethodResponse MethodResponse::Success(ChannelValue value) {
  MethodResponse r;
  r.kind = Kind::kSuccess;
  r.value = std::move(value);
  return r;
}

MethodResponse MethodResponse::Error(std::string code, std::optional<std::string> message,
                                     ChannelValue details) {
  MethodResponse r;
  r.kind = Kind::kError;
  r.code = std::move(code);
  r.message = std::move(message);
  r.details = std::move(details);
  return r;
}

// The kind byte 0 goes through the same Writer, so the value's padding counts it.
Bytes EncodeSuccessEnvelope(const ChannelValue& value) {
  Bytes out;
  Writer w(out);
  w.Byte(0);
  w.Value(value);
  return out;
}

Bytes EncodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const ChannelValue& details) {
  Bytes out;
  Writer w(out);
  w.Byte(1);
  w.Value(code);
  // An absent message is sent as a null value, which DecodeResponse turns back into nullopt.
  w.Value(message ? ChannelValue(*message) : ChannelValue());
  w.Value(details);
  return out;
}

Bytes EncodeResponse(const MethodResponse& response) {
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      return EncodeSuccessEnvelope(response.value);
    case MethodResponse::Kind::kError:
      return EncodeErrorEnvelope(response.code, response.message, response.details);
    case MethodResponse::Kind::kNotImplemented:
      break;
  }
  // Not implemented is sent as no bytes at all. DecodeResponse maps an empty message back to it.
  return {};
}

std::optional<MethodResponse> DecodeResponse(std::span<const std::uint8_t> message) {
  if (message.empty())
    return MethodResponse::NotImplemented();
  Reader r(message);
  std::uint8_t kind;
  r.Byte(kind);
  if (kind == 0) {
    ChannelValue v;
    if (!r.Value(v, 0) || !r.AtEnd())
      return std::nullopt;
    return MethodResponse::Success(std::move(v));
  }
  if (kind != 1)
    return std::nullopt;
  ChannelValue code, text, details;
  if (!r.Value(code, 0) || !r.Value(text, 0) || !r.Value(details, 0) || !r.AtEnd())
    return std::nullopt;
  if (!code.Is<std::string>() || !(text.Is<std::string>() || text.IsNull()))
    return std::nullopt;
  std::optional<std::string> msg;
  if (text.Is<std::string>())
    msg = text.Get<std::string>();
  return MethodResponse::Error(code.Get<std::string>(), std::move(msg), std::move(details));
}

}  // namespace zivo::toolkit::engine
