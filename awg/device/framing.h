// The shape of every datagram: S random bytes, the message with a type value drawn from its
// kind's range, a random trailer for handshake messages, a ChaCha20 mask over the message header
// (header protection), junk datagrams; and the classification of a received datagram.
//
// Each call reads the settings once per field, without a lock except for the header key, and may
// be made from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "awg/device/core.h"
#include "awg/device/messages.h"
#include "base/crypto/crypto.h"

namespace awg::device {

// --- Sending -----------------------------------------------------------------------------------

// Handshake datagrams, built in this order: S random bytes, the message (its drawn type as
// given), for an initiation and a response the MACs of the peer's cookie generator over the
// message as written, header protection, a random trailer (the peer's window bounds it; a cookie
// reply has no peer and the fixed bound 500). Errors: the random source's, the keystream's.
zivo::base::Result<std::vector<uint8_t>> BuildInitiationDatagram(DeviceCore& device, PeerCore& peer,
                                                                 const MessageInitiation& msg);
zivo::base::Result<std::vector<uint8_t>> BuildResponseDatagram(DeviceCore& device, PeerCore& peer,
                                                               const MessageResponse& msg);
zivo::base::Result<std::vector<uint8_t>> BuildCookieReplyDatagram(DeviceCore& device,
                                                                  const MessageCookieReply& msg);

// A transport datagram in `buffer`, where the plaintext of `length` bytes was placed at `offset`
// (S4 + 16 when it was read). It is moved to S4 + 16 of the current S4 if that changed, and the
// datagram (S4 random bytes, header, ciphertext of the plaintext and u zero bytes, tag) starts at
// buffer[0]; its length is returned. A packet is refused unless S4 + 32 + length <= 2016, and u
// is cut to the room that is left. Raises the peer's window. The padding's random source or the
// seal failing is returned.
zivo::base::Result<size_t> SealTransport(DeviceCore& device, PeerCore& peer, Keypair& keypair,
                                         std::span<uint8_t, kMaxMessageSize> buffer, size_t offset,
                                         size_t length, uint32_t mtu, uint64_t counter);

// SealTransport for a batch: Seal() each datagram, then Finish() masks all their headers at once,
// which costs a fraction of masking them one by one. A datagram is complete only after Finish,
// which takes the device that sealed. One per thread, reused from batch to batch.
class TransportSealer {
 public:
  zivo::base::Result<size_t> Seal(DeviceCore& device, PeerCore& peer, Keypair& keypair,
                                  std::span<uint8_t, kMaxMessageSize> buffer, size_t offset,
                                  size_t length, uint32_t mtu, uint64_t counter);
  void Finish(const DeviceCore& device);

 private:
  std::vector<uint8_t*> headers_;  // of the datagrams sealed since the last Finish
  std::vector<zivo::base::Nonce12> nonces_;
  std::vector<zivo::base::ShortChaCha20::Block> blocks_;
};

// `jc` datagrams of jmin + draw(jmax - jmin) random bytes, at most 128 of at most 2016 bytes (a
// larger setting is cut down and logged once).
zivo::base::Result<std::vector<std::vector<uint8_t>>> JunkPackets(DeviceCore& device);

// Trailer lengths, -1 while random trailers are off: the device's bounded by 500, a peer's by
// its window; 0 when `size` is over the bound.
int64_t RandomTrailer(DeviceCore& device, size_t size);
int64_t RandomTrailer(DeviceCore& device, const PeerCore& peer, size_t size);
// Content padding within the peer's window, -1 while the range is 0-0.
int64_t RandomPaddingAddition(DeviceCore& device, const PeerCore& peer, size_t size);
// The standard padding of a plaintext of n bytes to a multiple of 16, capped at the MTU.
size_t CalculatePaddingSize(size_t n, uint32_t mtu);

// --- Receiving ---------------------------------------------------------------------------------

struct PacketType {
  size_t size = 0;  // the fixed size (32, the least, for transport)
  MessageKind kind = kMessageNone;
  size_t padding = 0;  // S of the kind
};

// Tries initiation, response, cookie reply, transport in this order: the length test (S + size,
// or more while random trailers are on; transport at least S4 + 32), then the type value at S,
// XORed with `mask`, must lie in the kind's range. {0, kMessageNone, 0} when no kind matches.
PacketType DeterminePacketTypeAndPadding(const DeviceCore& device,
                                         std::span<const uint8_t> datagram,
                                         const std::array<uint8_t, 4>& mask);

struct Classified {
  MessageKind kind = kMessageNone;
  // datagram[offset, offset + size) is the message: a handshake message cut to its fixed size
  // (trailer dropped), a transport message to the end of the datagram.
  size_t offset = 0;
  size_t size = 0;
};

// The receive path's first step for every datagram: drops one shorter than 32 bytes, removes
// header protection in place and classifies it. Logs "Received message with unknown type"
// (verbosely) when it drops one.
std::optional<Classified> ClassifyDatagram(DeviceCore& device, std::span<uint8_t> datagram);
// ClassifyDatagram for each datagram, into out[i], the header masks made all at once.
void ClassifyDatagrams(DeviceCore& device, std::span<const std::span<uint8_t>> datagrams,
                       std::span<std::optional<Classified>> out);

// Opens a transport message (from its type field to the end) in place with the keypair's receive
// key: the plaintext is message[16, 16 + result). The counter is for the replay window.
zivo::base::Result<size_t> OpenTransport(Keypair& keypair, std::span<uint8_t> message);
inline uint64_t TransportCounter(std::span<const uint8_t> message) {
  return LoadLE64(message.subspan(kMessageTransportOffsetCounter));
}
inline uint32_t TransportReceiver(std::span<const uint8_t> message) {
  return LoadLE32(message.subspan(kMessageTransportOffsetReceiver));
}

// No keystream (null) while the header key is all zero; else a ChaCha20 keystream (RFC 8439,
// counter 0) for the nonce, the datagram's first 12 bytes. The keystream is the calling thread's
// own context, restarted for this nonce, so the hot paths allocate nothing: it is valid until the
// thread's next call, and only on that thread.
zivo::base::ShortChaCha20* HeaderProtectionCipher(const DeviceCore& device,
                                                  const zivo::base::Nonce12& nonce);

}  // namespace awg::device
