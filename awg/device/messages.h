// The four message kinds on the wire and their records. All integers are little-endian.
//
// A record's `Type` holds the value drawn from its kind's range as it goes on the wire; the
// handshake worker sets it to the kind number after classification, which the Noise functions
// demand.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/crypto.h"

namespace awg::device {

enum MessageKind : uint32_t {
  kMessageNone = 0,
  kMessageInitiationType = 1,
  kMessageResponseType = 2,
  kMessageCookieReplyType = 3,
  kMessageTransportType = 4,
};

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportSize = kMessageTransportHeaderSize + zivo::base::kTagSize;
// Offsets in a transport message.
inline constexpr size_t kMessageTransportOffsetReceiver = 4;
inline constexpr size_t kMessageTransportOffsetCounter = 8;
inline constexpr size_t kMessageTransportOffsetContent = 16;
// The buffer a datagram is built in and received into.
inline constexpr size_t kMaxMessageSize = 2016;

inline constexpr size_t kNoiseTimestampSize = 12;
inline constexpr size_t kNoisePublicKeySize = 32;

struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  std::array<uint8_t, kNoisePublicKeySize> Ephemeral{};
  std::array<uint8_t, kNoisePublicKeySize + zivo::base::kTagSize> Static{};
  std::array<uint8_t, kNoiseTimestampSize + zivo::base::kTagSize> Timestamp{};
  zivo::base::Mac16 MAC1{};
  zivo::base::Mac16 MAC2{};

  void Marshal(std::span<uint8_t, kMessageInitiationSize> out) const;
  static MessageInitiation Unmarshal(std::span<const uint8_t, kMessageInitiationSize> in);
};

struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, kNoisePublicKeySize> Ephemeral{};
  std::array<uint8_t, zivo::base::kTagSize> Empty{};
  zivo::base::Mac16 MAC1{};
  zivo::base::Mac16 MAC2{};

  void Marshal(std::span<uint8_t, kMessageResponseSize> out) const;
  static MessageResponse Unmarshal(std::span<const uint8_t, kMessageResponseSize> in);
};

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  zivo::base::Nonce24 Nonce{};
  std::array<uint8_t, 16 + zivo::base::kTagSize> Cookie{};

  void Marshal(std::span<uint8_t, kMessageCookieReplySize> out) const;
  static MessageCookieReply Unmarshal(std::span<const uint8_t, kMessageCookieReplySize> in);
};

// Little-endian fields of raw message bytes. Inline: every datagram's header goes through them.
inline uint32_t LoadLE32(std::span<const uint8_t> at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}
inline uint64_t LoadLE64(std::span<const uint8_t> at) {
  return uint64_t{LoadLE32(at)} | uint64_t{LoadLE32(at.subspan(4))} << 32;
}
inline void StoreLE32(std::span<uint8_t> at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(std::span<uint8_t> at, uint64_t v) {
  StoreLE32(at, static_cast<uint32_t>(v));
  StoreLE32(at.subspan(4), static_cast<uint32_t>(v >> 32));
}

}  // namespace awg::device
