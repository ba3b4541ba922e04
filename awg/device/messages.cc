/*
 * Packs the three handshake records into fixed-size byte spans and unpacks them again. Fields go
 * in declaration order with no gaps, integers little-endian. A private Writer or Reader keeps a
 * cursor that each field moves on by its own size. The span extents in the signatures fix each
 * record's total, so the field sizes must add up to it exactly.
 */
#include "awg/device/messages.h"

#include <algorithm>

namespace awg::device {
namespace {

// Writes fields one after another.
class Writer {
 public:
  // The cursor starts at 0; the span must have room for every field written after it.
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void U32(uint32_t v) {
    // Writes 4 bytes at the cursor, least significant byte first.
    StoreLE32(out_.subspan(at_), v);
    at_ += 4;
  }
  template <size_t N>
  void Bytes(const std::array<uint8_t, N>& b) {
    std::copy(b.begin(), b.end(), out_.begin() + at_);
    at_ += N;
  }

 private:
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  uint32_t U32() {
    // Reads the 4 bytes at the cursor as a little-endian value.
    uint32_t v = LoadLE32(in_.subspan(at_));
    at_ += 4;
    return v;
  }
  template <size_t N>
  void Bytes(std::array<uint8_t, N>& b) {
    std::copy_n(in_.begin() + at_, N, b.begin());
    at_ += N;
  }

 private:
  std::span<const uint8_t> in_;
  size_t at_ = 0;
};

}  // namespace

// With 16-byte tags and MACs: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes.
void MessageInitiation::Marshal(std::span<uint8_t, kMessageInitiationSize> out) const {
  Writer w(out);
  w.U32(Type);
  w.U32(Sender);
  w.Bytes(Ephemeral);
  w.Bytes(Static);
  w.Bytes(Timestamp);
  w.Bytes(MAC1);
  w.Bytes(MAC2);
}

MessageInitiation MessageInitiation::Unmarshal(
    std::span<const uint8_t, kMessageInitiationSize> in) {
  Reader r(in);
  MessageInitiation m;
  // Type keeps the value as read and is not checked against a kind here.
  m.Type = r.U32();
  m.Sender = r.U32();
  r.Bytes(m.Ephemeral);
  r.Bytes(m.Static);
  r.Bytes(m.Timestamp);
  r.Bytes(m.MAC1);
  r.Bytes(m.MAC2);
  return m;
}

// 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92 bytes.
void MessageResponse::Marshal(std::span<uint8_t, kMessageResponseSize> out) const {
  Writer w(out);
  w.U32(Type);
  w.U32(Sender);
  w.U32(Receiver);
  w.Bytes(Ephemeral);
  w.Bytes(Empty);
  w.Bytes(MAC1);
  w.Bytes(MAC2);
}

MessageResponse MessageResponse::Unmarshal(std::span<const uint8_t, kMessageResponseSize> in) {
  Reader r(in);
  MessageResponse m;
  m.Type = r.U32();
  m.Sender = r.U32();
  m.Receiver = r.U32();
  r.Bytes(m.Ephemeral);
  r.Bytes(m.Empty);
  r.Bytes(m.MAC1);
  r.Bytes(m.MAC2);
  return m;
}

// 4 + 4 + 24 + 32 = 64 bytes.
void MessageCookieReply::Marshal(std::span<uint8_t, kMessageCookieReplySize> out) const {
  Writer w(out);
  w.U32(Type);
  w.U32(Receiver);
  w.Bytes(Nonce);
  w.Bytes(Cookie);
}

MessageCookieReply MessageCookieReply::Unmarshal(
    std::span<const uint8_t, kMessageCookieReplySize> in) {
  Reader r(in);
  MessageCookieReply m;
  m.Type = r.U32();
  m.Receiver = r.U32();
  r.Bytes(m.Nonce);
  r.Bytes(m.Cookie);
  return m;
}

}  // namespace awg::device
