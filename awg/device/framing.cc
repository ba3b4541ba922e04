/*
 * Builds and reads the datagrams on the wire. Handshake messages get random leading padding, MACs,
 * a mask over the message from a ChaCha keystream, and an optional random trailer. Transport
 * messages are sealed in place with padding, a drawn type value and size padding, and their
 * headers are masked as a batch. On receive, one keystream block per datagram unmasks the type,
 * which chooses the kind by length and type range, and then the rest of the header. The
 * keystream's nonce is the datagram's first 12 bytes, and each thread keeps its own copy of the
 * header key, refreshed when a process-wide version counter changes.
 */
#include "awg/device/framing.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace awg::device {

using zivo::base::Fail;
using zivo::base::Nonce12;
using zivo::base::Result;
using zivo::base::ShortChaCha20;

namespace {

// Bounds of what one initiation may send as junk: the receive buffers hold 2016 bytes.
constexpr uint32_t kMaxJunkPackets = 128;
constexpr uint32_t kMaxJunkSize = kMaxMessageSize;

// Precondition: the datagram holds at least a nonce's worth of bytes; received datagrams shorter
// than kMessageTransportSize are skipped before this is called.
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
  // Compared by address: only the process-wide generator is stocked; any other source fills `out`
  // directly.
  if (&secure != &zivo::base::Secure())
    return secure.Fill(out);
  struct Stock {
    std::array<uint8_t, 4096> bytes;
    size_t left = 0;
  };
  // Per thread, so no lock is needed. Bytes are handed out from the front, at offset size - left,
  // and each byte is used once. With left 4096, a 100-byte fill takes bytes 0..99 and leaves 3996.
  // A following 4000-byte fill takes those 3996, refills the stock, and takes 4 more.
  thread_local Stock stock;
  while (!out.empty()) {
    if (stock.left == 0) {
      // On failure `left` stays 0, so the next call draws again.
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
  // -1 means trailers are off; callers fall back to another choice.
  if (!device.settings.randomTrailers.load(std::memory_order_relaxed))
    return -1;
  if (size > bound)
    return 0;
  // Below(k) yields 0..k-1, so the datagram stays under `bound`. With bound 1500 and size 148, the
  // trailer is 0..1351 bytes long.
  return static_cast<int64_t>(device.fast.Below(bound - size));
}

Result<std::vector<uint8_t>> BuildHandshakeDatagram(DeviceCore& device, PeerCore* peer,
                                                    std::span<const uint8_t> msg,
                                                    uint32_t padding) {
  const size_t size = msg.size();
  // Sized against the whole datagram before the trailer. The peer's learned window applies when
  // there is a peer, otherwise the default window.
  int64_t trailer =
      peer ? RandomTrailer(device, *peer, padding + size) : RandomTrailer(device, padding + size);
  trailer = std::max<int64_t>(trailer, 0);

  std::vector<uint8_t> buf(padding + size + static_cast<size_t>(trailer));
  std::span<uint8_t> all(buf);
  // The leading padding is drawn straight from the generator, not from the per-thread stock.
  ZIVO_TRY(device.secure.Fill(all.first(padding)));
  std::span<uint8_t> body = all.subspan(padding, size);
  std::copy(msg.begin(), msg.end(), body.begin());
  // The MACs cover the type value as drawn, before any masking.
  if (peer)
    ZIVO_TRY(peer->cookieGenerator.AddMacs(body));

  // The keystream starts at the message body, so the type is masked by the keystream's first four
  // bytes whatever the padding. With no header key the body is left plain.
  if (ShortChaCha20* keystream = HeaderProtectionCipher(device, NonceOf(all)))
    keystream->Xor(body);
  // The trailer is filled last, outside both the MACs and the mask.
  if (trailer > 0)
    ZIVO_TRY(device.secure.Fill(all.subspan(padding + size)));
  return buf;
}

// Versions of the header key, process-wide: 0 is none, so a thread's copy starts out stale.
std::atomic<uint64_t> lastKeyVersion{0};

uint64_t NextKeyVersion() {
  // The first version handed out is 1. Every version is unique across the process, including
  // across devices.
  return lastKeyVersion.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The calling thread's keystream under the device's header key, or null while the key is zero.
// A read lock per datagram would be a write to the lock's cache line from every thread on the
// data paths, so each thread keeps its own copy of the key and its version.
ShortChaCha20* KeyedHeaderStream(const DeviceCore& device) {
  const auto& hp = device.settings.headerProtection;
  struct Copy {
    uint64_t version = 0;
    bool on = false;
    ShortChaCha20 stream;
  };
  thread_local Copy copy;
  // Versions are unique per key and per device, so a thread that alternates between two devices
  // recopies on each switch and never uses one device's key for another.
  if (hp.Version() != copy.version) {
    std::shared_lock lock(hp.mutex);
    copy.on = !hp.Key().IsZero();
    if (copy.on)
      copy.stream.SetKey(hp.Key());
    else
      copy.stream.Wipe();
    copy.version = hp.Version();  // read under the lock: the version of the key just copied
  }
  return copy.on ? &copy.stream : nullptr;
}

}  // namespace

// A fresh version means no thread's cached copy can match a new device.
HeaderProtection::HeaderProtection() : version_(NextKeyVersion()) {}

void HeaderProtection::SetKey(const HeaderCipherKey& key) {
  key_ = key;
  // The key is stored before the new version is published, so a thread that sees the version
  // rereads the key.
  version_.store(NextKeyVersion(), std::memory_order_release);
}

ShortChaCha20* HeaderProtectionCipher(const DeviceCore& device, const Nonce12& nonce) {
  ShortChaCha20* stream = KeyedHeaderStream(device);
  // Restarts the thread's one stream at block 0 for this nonce. The pointer stays valid only until
  // the thread's next use of the stream.
  if (stream)
    stream->Start(nonce, 0);
  return stream;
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
  // No peer means no MACs, and the trailer is bound by kDefaultUdpWindow.
  return BuildHandshakeDatagram(device, nullptr, bytes, device.settings.paddings.cookie.load());
}

Result<size_t> TransportSealer::Seal(DeviceCore& device, PeerCore& peer, Keypair& keypair,
                                     std::span<uint8_t, kMaxMessageSize> buffer, size_t offset,
                                     size_t length, uint32_t mtu, uint64_t counter) {
  const size_t padding = device.settings.paddings.transport.load();
  // The header and the tag must fit too, not only the plaintext.
  if (padding + kMessageTransportSize + length > kMaxMessageSize ||
      offset + length > kMaxMessageSize) {
    return Fail("packet of {} bytes does not fit its buffer", length);
  }
  // The plaintext must sit right after the padding and header; memmove because the old and new
  // places may overlap.
  const size_t content = padding + kMessageTransportHeaderSize;
  if (offset != content)
    std::memmove(buffer.data() + content, buffer.data() + offset, length);

  const size_t size = length + padding + kMessageTransportSize;
  // The peer's window grows to the largest datagram sent; trailers and padding additions are
  // bounded by it.
  if (size > peer.udpWindow.load(std::memory_order_relaxed)) {
    peer.udpWindow.store(static_cast<uint32_t>(size), std::memory_order_relaxed);
  }

  ZIVO_TRY(FillPadding(device.secure, buffer.first(padding)));
  auto header = buffer.subspan(padding, kMessageTransportHeaderSize);
  // A new type value is drawn from the configured range for every message.
  StoreLE32(header, device.settings.headers.transport.Load().PickOne(device.fast));
  StoreLE32(header.subspan(kMessageTransportOffsetReceiver), keypair.remoteIndex);
  StoreLE64(header.subspan(kMessageTransportOffsetCounter), counter);

  // Extra padding comes from the configured padding addition, else from a random trailer, else
  // from rounding up to 16 bytes.
  int64_t extra = RandomPaddingAddition(device, peer, size);
  if (extra == -1)
    extra = RandomTrailer(device, peer, size);
  if (extra == -1)
    extra = static_cast<int64_t>(CalculatePaddingSize(length, mtu));
  // Clamped so the whole datagram still fits kMaxMessageSize.
  const size_t u = std::min(static_cast<size_t>(extra), kMaxMessageSize - size);
  // The zero bytes are sealed as part of the plaintext, so the tag covers them.
  std::fill_n(buffer.begin() + content + length, u, 0);

  auto sealed = buffer.subspan(content, length + u + zivo::base::kTagSize);
  ZIVO_TRY(keypair.send.Seal(counter, sealed, length + u));

  // Masking is deferred to Finish so that a batch computes all keystream blocks at once. The
  // header pointers point into the caller's buffers, which must outlive Finish.
  headers_.push_back(header.data());
  nonces_.push_back(NonceOf(buffer));
  return size + u;
}

void TransportSealer::Finish(const DeviceCore& device) {
  // Each header is masked by the first bytes of its nonce's block, as ClassifyMasked unmasks a
  // transport header. The blocks are wiped after use.
  if (ShortChaCha20* stream = KeyedHeaderStream(device)) {
    blocks_.resize(nonces_.size());
    stream->FirstBlocks(nonces_, blocks_);
    for (size_t i = 0; i < headers_.size(); ++i) {
      for (size_t j = 0; j < kMessageTransportHeaderSize; ++j)
        headers_[i][j] ^= blocks_[i][j];
    }
    zivo::base::Wipe(std::span(reinterpret_cast<uint8_t*>(blocks_.data()),
                               blocks_.size() * sizeof(ShortChaCha20::Block)));
  }
  // Cleared even without a key, so the next batch starts empty.
  headers_.clear();
  nonces_.clear();
}

Result<size_t> SealTransport(DeviceCore& device, PeerCore& peer, Keypair& keypair,
                             std::span<uint8_t, kMaxMessageSize> buffer, size_t offset,
                             size_t length, uint32_t mtu, uint64_t counter) {
  // Sealed and finished at once, as a batch of one. A failed Seal records nothing, and Finish then
  // only clears.
  thread_local TransportSealer sealer;  // its room kept from call to call
  auto sealed = sealer.Seal(device, peer, keypair, buffer, offset, length, mtu, counter);
  sealer.Finish(device);
  return sealed;
}

Result<std::vector<std::vector<uint8_t>>> JunkPackets(DeviceCore& device) {
  const auto& junk = device.settings.junk;
  uint32_t count = junk.count.load();
  const uint32_t min = junk.min.load();
  const uint32_t max = junk.max.load();
  bool clamped = count > kMaxJunkPackets;
  // Over 128 datagrams, the count is cut to 128 and the limit is logged.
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
  // Logged once per device: exchange returns true on every later clamp.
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
  // -1 means the addition is off, and Seal then tries a random trailer.
  if (range.IsZero())
    return -1;
  size_t window = peer.udpWindow.load(std::memory_order_relaxed);
  if (size > window)
    return 0;
  // The drawn value is capped at the room left in the window. With window 1500, size 1400 and a
  // draw of 300, the addition is 100.
  return static_cast<int64_t>(std::min<size_t>(range.PickOne(device.fast), window - size));
}

size_t CalculatePaddingSize(size_t n, uint32_t mtu) {
  constexpr size_t kMultiple = 16;
  auto roundUp = [](size_t v) { return (v + kMultiple - 1) / kMultiple * kMultiple; };
  // With no MTU, n is rounded up to 16: n 100 pads 12.
  if (mtu == 0)
    return roundUp(n) - n;
  // Only the tail past whole MTUs is padded, never above the MTU. With mtu 1420: n 100 pads 12, n
  // 1419 pads 1 (not 5), n 3000 has tail 160 and pads 0.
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
  // Unmasks the four type bytes at `at` and reads them little-endian.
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
    // With trailers on, longer datagrams can match too; the type range then tells a handshake from
    // a transport message. The first matching kind wins.
    if (n == whole || (trailers && n > whole)) {
      if (k.range.Load().Contains(typeAt(padding)))
        return {k.size, k.kind, padding};
    }
  }
  // Checked last, because a transport message may have any length of at least its padding plus
  // kMessageTransportSize.
  const size_t padding = s.paddings.transport.load(std::memory_order_relaxed);
  if (n >= padding + kMessageTransportSize &&
      s.headers.transport.Load().Contains(typeAt(padding))) {
    return {kMessageTransportSize, kMessageTransportType, padding};
  }
  return {};
}

namespace {

// ClassifyDatagram with `block` as the first 64 bytes of the datagram's keystream (null: no
// protection); a handshake message's mask is longer, and its rest comes from the thread's stream.
std::optional<Classified> ClassifyMasked(DeviceCore& device, std::span<uint8_t> datagram,
                                         const ShortChaCha20::Block* block) {
  // An all-zero mask when headers are unprotected.
  std::array<uint8_t, 4> mask{};
  if (block)
    std::copy_n(block->begin(), mask.size(), mask.begin());

  PacketType type = DeterminePacketTypeAndPadding(device, datagram, mask);
  if (type.kind == kMessageNone) {
    device.log.Verbosef("Received message with unknown type");
    return std::nullopt;
  }
  const bool transport = type.kind == kMessageTransportType;
  // Both offsets start at the padding. A transport message runs to the datagram's end; a handshake
  // message keeps its fixed size, so any trailer is ignored.
  Classified c{type.kind, type.padding, transport ? datagram.size() - type.padding : type.size};
  if (block) {
    // The type, then the rest of the header (receiver and counter) or of the handshake message.
    std::span<uint8_t> masked =
        datagram.subspan(c.offset, transport ? kMessageTransportHeaderSize : type.size);
    // A transport header fits in the first block. A longer handshake message needs the stream,
    // restarted at this datagram's nonce so it begins again at the type.
    if (masked.size() <= block->size()) {
      for (size_t i = 0; i < masked.size(); ++i)
        masked[i] ^= (*block)[i];
    } else if (ShortChaCha20* stream = HeaderProtectionCipher(device, NonceOf(datagram))) {
      stream->Xor(masked);
    }
  }
  return c;
}

}  // namespace

std::optional<Classified> ClassifyDatagram(DeviceCore& device, std::span<uint8_t> datagram) {
  // One datagram goes through the batch path.
  std::optional<Classified> out[1];
  ClassifyDatagrams(device, std::span(&datagram, 1), out);
  return out[0];
}

void ClassifyDatagrams(DeviceCore& device, std::span<const std::span<uint8_t>> datagrams,
                       std::span<std::optional<Classified>> out) {
  ShortChaCha20* stream = KeyedHeaderStream(device);
  thread_local std::vector<Nonce12> nonces;
  thread_local std::vector<ShortChaCha20::Block> blocks;
  nonces.clear();
  if (stream) {
    for (std::span<uint8_t> datagram : datagrams) {
      // Only datagrams that will be classified get a nonce, so blocks line up with them in order;
      // skipped datagrams take no block.
      if (datagram.size() >= kMessageTransportSize)
        nonces.push_back(NonceOf(datagram));
    }
    blocks.resize(nonces.size());
    stream->FirstBlocks(nonces, blocks);
  }
  size_t next = 0;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    out[i].reset();
    if (datagrams[i].size() < kMessageTransportSize)
      continue;
    out[i] = ClassifyMasked(device, datagrams[i], stream ? &blocks[next++] : nullptr);
  }
  if (stream)
    zivo::base::Wipe(std::span(reinterpret_cast<uint8_t*>(blocks.data()),
                               blocks.size() * sizeof(ShortChaCha20::Block)));
}

Result<size_t> OpenTransport(Keypair& keypair, std::span<uint8_t> message) {
  // The counter is read from the header, so the header must already be unmasked.
  if (message.size() < kMessageTransportSize)
    return Fail("transport message too short");
  return keypair.receive.Open(TransportCounter(message),
                              message.subspan(kMessageTransportOffsetContent));
}

}  // namespace awg::device
