#include "awg/device/framing.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace awg::device {

using zivo::base::ChaCha20;
using zivo::base::Fail;
using zivo::base::Nonce12;
using zivo::base::Result;

namespace {

// Bounds of what one initiation may send as junk: the receive buffers hold 2016 bytes.
constexpr uint32_t kMaxJunkPackets = 128;
constexpr uint32_t kMaxJunkSize = kMaxMessageSize;

Nonce12 NonceOf(std::span<const uint8_t> datagram) {
  Nonce12 nonce;
  std::copy_n(datagram.begin(), nonce.size(), nonce.begin());
  return nonce;
}

// Fills `out` from `secure`; from the system's generator through a stock of the calling thread.
// Every transport message carries fresh padding, and a draw of its own cost more than sealing
// the message: the library's generator checks for a fork with a system call on every draw. Any
// other source (a scripted one) is drawn once per message, as before.
Result<void> FillPadding(zivo::base::SecureRandom& secure, std::span<uint8_t> out) {
  if (&secure != &zivo::base::Secure())
    return secure.Fill(out);
  struct Stock {
    std::array<uint8_t, 4096> bytes;
    size_t left = 0;
  };
  thread_local Stock stock;
  while (!out.empty()) {
    if (stock.left == 0) {
      ZIVO_TRY(secure.Fill(stock.bytes));
      stock.left = stock.bytes.size();
    }
    const size_t n = std::min(out.size(), stock.left);
    std::memcpy(out.data(), stock.bytes.data() + stock.bytes.size() - stock.left, n);
    stock.left -= n;
    out = out.subspan(n);
  }
  return {};
}

// A trailer length within `bound`: 0 when `size` is over it, else draw(bound - size).
int64_t TrailerWithin(DeviceCore& device, size_t bound, size_t size) {
  if (!device.settings.randomTrailers.load(std::memory_order_relaxed))
    return -1;
  if (size > bound)
    return 0;
  return static_cast<int64_t>(device.fast.Below(bound - size));
}

Result<std::vector<uint8_t>> BuildHandshakeDatagram(DeviceCore& device, PeerCore* peer,
                                                    std::span<const uint8_t> msg,
                                                    uint32_t padding) {
  const size_t size = msg.size();
  int64_t trailer =
      peer ? RandomTrailer(device, *peer, padding + size) : RandomTrailer(device, padding + size);
  trailer = std::max<int64_t>(trailer, 0);

  std::vector<uint8_t> buf(padding + size + static_cast<size_t>(trailer));
  std::span<uint8_t> all(buf);
  ZIVO_TRY(device.secure.Fill(all.first(padding)));
  std::span<uint8_t> body = all.subspan(padding, size);
  std::copy(msg.begin(), msg.end(), body.begin());
  // The MACs cover the type value as drawn, before any masking.
  if (peer)
    ZIVO_TRY(peer->cookieGenerator.AddMacs(body));

  auto keystream = ZIVO_TRY(HeaderProtectionCipher(device, NonceOf(all)));
  if (keystream)
    ZIVO_TRY(keystream->Xor(body));
  if (trailer > 0)
    ZIVO_TRY(device.secure.Fill(all.subspan(padding + size)));
  return buf;
}

}  // namespace

Result<ChaCha20*> HeaderProtectionCipher(const DeviceCore& device, const Nonce12& nonce) {
  const auto& hp = device.settings.headerProtection;
  std::shared_lock lock(hp.mutex);
  if (hp.key.IsZero())
    return nullptr;
  // Every worker and receive routine is a thread of its own, so this is one context per worker,
  // made on its first protected datagram and only restarted (key, nonce, block 0) after that.
  thread_local std::optional<ChaCha20> context;
  if (!context)
    context.emplace(ZIVO_TRY(ChaCha20::Create()));
  ZIVO_TRY(context->Start(hp.key, nonce, 0));
  return &*context;
}

Result<std::vector<uint8_t>> BuildInitiationDatagram(DeviceCore& device, PeerCore& peer,
                                                     const MessageInitiation& msg) {
  std::array<uint8_t, kMessageInitiationSize> bytes;
  msg.Marshal(bytes);
  return BuildHandshakeDatagram(device, &peer, bytes, device.settings.paddings.init.load());
}

Result<std::vector<uint8_t>> BuildResponseDatagram(DeviceCore& device, PeerCore& peer,
                                                   const MessageResponse& msg) {
  std::array<uint8_t, kMessageResponseSize> bytes;
  msg.Marshal(bytes);
  return BuildHandshakeDatagram(device, &peer, bytes, device.settings.paddings.response.load());
}

Result<std::vector<uint8_t>> BuildCookieReplyDatagram(DeviceCore& device,
                                                      const MessageCookieReply& msg) {
  std::array<uint8_t, kMessageCookieReplySize> bytes;
  msg.Marshal(bytes);
  return BuildHandshakeDatagram(device, nullptr, bytes, device.settings.paddings.cookie.load());
}

Result<size_t> SealTransport(DeviceCore& device, PeerCore& peer, Keypair& keypair,
                             std::span<uint8_t, kMaxMessageSize> buffer, size_t offset,
                             size_t length, uint32_t mtu, uint64_t counter) {
  const size_t padding = device.settings.paddings.transport.load();
  // The header and the tag must fit too, not only the plaintext.
  if (padding + kMessageTransportSize + length > kMaxMessageSize ||
      offset + length > kMaxMessageSize) {
    return Fail("packet of {} bytes does not fit its buffer", length);
  }
  const size_t content = padding + kMessageTransportHeaderSize;
  if (offset != content)
    std::memmove(buffer.data() + content, buffer.data() + offset, length);

  const size_t size = length + padding + kMessageTransportSize;
  if (size > peer.udpWindow.load(std::memory_order_relaxed)) {
    peer.udpWindow.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
  }

  ZIVO_TRY(FillPadding(device.secure, buffer.first(padding)));
  auto header = buffer.subspan(padding, kMessageTransportHeaderSize);
  StoreLE32(header, device.settings.headers.transport.Load().PickOne(device.fast));
  StoreLE32(header.subspan(kMessageTransportOffsetReceiver), keypair.remoteIndex);
  StoreLE64(header.subspan(kMessageTransportOffsetCounter), counter);

  int64_t extra = RandomPaddingAddition(device, peer, size);
  if (extra == -1)
    extra = RandomTrailer(device, peer, size);
  if (extra == -1)
    extra = static_cast<int64_t>(CalculatePaddingSize(length, mtu));
  const size_t u = std::min(static_cast<size_t>(extra), kMaxMessageSize - size);
  std::fill_n(buffer.begin() + content + length, u, 0);

  auto sealed = buffer.subspan(content, length + u + zivo::base::kTagSize);
  ZIVO_TRY(keypair.send.Seal(counter, sealed, length + u));

  auto keystream = HeaderProtectionCipher(device, NonceOf(buffer));
  Result<void> masked = keystream ? Result<void>() : Result<void>(Fail(keystream.error()));
  if (masked && *keystream)
    masked = (*keystream)->Xor(header);
  if (!masked) {
    device.log.Errorf("Routing: header obfuscation failed - packet dropped");
    return Fail(masked.error());
  }
  return size + u;
}

Result<std::vector<std::vector<uint8_t>>> JunkPackets(DeviceCore& device) {
  const auto& junk = device.settings.junk;
  uint32_t count = junk.count.load();
  const uint32_t min = junk.min.load();
  const uint32_t max = junk.max.load();
  bool clamped = count > kMaxJunkPackets;
  count = std::min(count, kMaxJunkPackets);

  std::vector<std::vector<uint8_t>> packets(count);
  for (auto& p : packets) {
    // In 32 bits, as the settings are: lengths run from min to max - 1.
    uint32_t len = min + static_cast<uint32_t>(device.fast.Below(uint32_t(max - min)));
    if (len > kMaxJunkSize) {
      len = kMaxJunkSize;
      clamped = true;
    }
    p.resize(len);
    ZIVO_TRY(device.secure.Fill(p));
  }
  if (clamped && !device.junkClampLogged.exchange(true)) {
    device.log.Errorf("Junk packets limited to {} datagrams of at most {} bytes", kMaxJunkPackets,
                      kMaxJunkSize);
  }
  return packets;
}

int64_t RandomTrailer(DeviceCore& device, size_t size) {
  return TrailerWithin(device, kDefaultUdpWindow, size);
}

int64_t RandomTrailer(DeviceCore& device, const PeerCore& peer, size_t size) {
  return TrailerWithin(device, peer.udpWindow.load(std::memory_order_relaxed), size);
}

int64_t RandomPaddingAddition(DeviceCore& device, const PeerCore& peer, size_t size) {
  UintRange range = device.settings.contentPaddingAddition.Load();
  if (range.IsZero())
    return -1;
  size_t window = peer.udpWindow.load(std::memory_order_relaxed);
  if (size > window)
    return 0;
  return static_cast<int64_t>(std::min<size_t>(range.PickOne(device.fast), window - size));
}

size_t CalculatePaddingSize(size_t n, uint32_t mtu) {
  constexpr size_t kMultiple = 16;
  auto roundUp = [](size_t v) { return (v + kMultiple - 1) / kMultiple * kMultiple; };
  if (mtu == 0)
    return roundUp(n) - n;
  size_t last = n > mtu ? n % mtu : n;
  size_t padded = std::min<size_t>(roundUp(last), mtu);
  return padded - last;
}

PacketType DeterminePacketTypeAndPadding(const DeviceCore& device,
                                         std::span<const uint8_t> datagram,
                                         const std::array<uint8_t, 4>& mask) {
  const auto& s = device.settings;
  const bool trailers = s.randomTrailers.load(std::memory_order_relaxed);
  const size_t n = datagram.size();
  auto typeAt = [&](size_t at) {
    std::array<uint8_t, 4> v;
    for (size_t i = 0; i < 4; ++i)
      v[i] = datagram[at + i] ^ mask[i];
    return LoadLE32(v);
  };
  struct Kind {
    size_t size;
    MessageKind kind;
    const std::atomic<uint32_t>& padding;
    const AtomicUintRange& range;
  };
  const Kind handshakes[] = {
      {kMessageInitiationSize, kMessageInitiationType, s.paddings.init, s.headers.init},
      {kMessageResponseSize, kMessageResponseType, s.paddings.response, s.headers.response},
      {kMessageCookieReplySize, kMessageCookieReplyType, s.paddings.cookie, s.headers.cookie},
  };
  for (const Kind& k : handshakes) {
    const size_t padding = k.padding.load(std::memory_order_relaxed);
    const size_t whole = padding + k.size;
    if (n == whole || (trailers && n > whole)) {
      if (k.range.Load().Contains(typeAt(padding)))
        return {k.size, k.kind, padding};
    }
  }
  const size_t padding = s.paddings.transport.load(std::memory_order_relaxed);
  if (n >= padding + kMessageTransportSize &&
      s.headers.transport.Load().Contains(typeAt(padding))) {
    return {kMessageTransportSize, kMessageTransportType, padding};
  }
  return {};
}

std::optional<Classified> ClassifyDatagram(DeviceCore& device, std::span<uint8_t> datagram) {
  if (datagram.size() < kMessageTransportSize)
    return std::nullopt;
  auto keystream = HeaderProtectionCipher(device, NonceOf(datagram));
  std::array<uint8_t, 4> mask{};
  if (keystream && *keystream && !(*keystream)->Xor(mask))
    keystream = Fail("keystream");
  if (!keystream) {
    device.log.Errorf("Failed to initialize header cipher");
    return std::nullopt;
  }

  PacketType type = DeterminePacketTypeAndPadding(device, datagram, mask);
  if (type.kind == kMessageNone) {
    device.log.Verbosef("Received message with unknown type");
    return std::nullopt;
  }
  const bool transport = type.kind == kMessageTransportType;
  Classified c{type.kind, type.padding, transport ? datagram.size() - type.padding : type.size};
  if (*keystream) {
    for (size_t i = 0; i < 4; ++i)
      datagram[c.offset + i] ^= mask[i];
    // The rest of the header (receiver and counter) or of the handshake message.
    size_t rest = transport ? kMessageTransportHeaderSize - 4 : type.size - 4;
    if (!(*keystream)->Xor(datagram.subspan(c.offset + 4, rest))) {
      device.log.Errorf("Failed to initialize header cipher");
      return std::nullopt;
    }
  }
  return c;
}

Result<size_t> OpenTransport(Keypair& keypair, std::span<uint8_t> message) {
  if (message.size() < kMessageTransportSize)
    return Fail("transport message too short");
  return keypair.receive.Open(TransportCounter(message),
                              message.subspan(kMessageTransportOffsetContent));
}

}  // namespace awg::device
