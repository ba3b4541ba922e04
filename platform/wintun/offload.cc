#include "platform/wintun/offload.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zivo::platform::wintun::offload {
namespace {

using base::Fail;
using base::Result;

constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kTcpFin = 0x01;
constexpr std::uint8_t kTcpPsh = 0x08;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::uint8_t kTcpCwr = 0x80;
constexpr std::size_t kMaxIpPacket = 65535;
constexpr std::size_t kTcpChecksumOffset = 16;
constexpr std::size_t kUdpChecksumOffset = 6;

std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  Store16(p, static_cast<std::uint16_t>(v >> 16));
  Store16(p + 2, static_cast<std::uint16_t>(v));
}

// The layout of an IP packet carrying TCP or UDP, as far as it is valid.
struct Layout {
  int version = 0;
  std::size_t ip_len = 0;  // IP header, options included
  std::uint8_t proto = 0;
  std::size_t l4_len = 0;  // TCP header with options, or the UDP header
};

// False for anything but a plain IPv4 (no fragment) or IPv6 (no extension header) packet with a
// whole TCP or UDP header.
bool Parse(std::span<const std::uint8_t> p, Layout& l) {
  if (p.empty())
    return false;
  l.version = p[0] >> 4;
  if (l.version == 4) {
    if (p.size() < 20)
      return false;
    l.ip_len = std::size_t{p[0] & 0x0fu} * 4;
    if (l.ip_len < 20 || l.ip_len > p.size())
      return false;
    if ((Load16(&p[6]) & 0x3fff) != 0)  // MF or a fragment offset
      return false;
    l.proto = p[9];
  } else if (l.version == 6) {
    if (p.size() < 40)
      return false;
    l.ip_len = 40;
    l.proto = p[6];
  } else {
    return false;
  }
  if (l.proto == kProtoTcp) {
    if (p.size() < l.ip_len + 20)
      return false;
    l.l4_len = static_cast<std::size_t>(p[l.ip_len + 12] >> 4) * 4;
    if (l.l4_len < 20 || p.size() < l.ip_len + l.l4_len)
      return false;
  } else if (l.proto == kProtoUdp) {
    l.l4_len = 8;
    if (p.size() < l.ip_len + l.l4_len)
      return false;
  } else {
    return false;
  }
  return true;
}

// The pseudo header's sum for a transport part of `l4_bytes` bytes.
std::uint64_t PseudoSum(std::span<const std::uint8_t> p, const Layout& l, std::size_t l4_bytes) {
  std::uint64_t sum = l.version == 4 ? Sum(p.subspan(12, 8)) : Sum(p.subspan(8, 32));
  return sum + l.proto + l4_bytes;
}

// The transport checksum of a whole packet, written into its field. `payload_sum` is Sum of the
// bytes after the transport header when the caller has it, and none to sum them here; the header's
// length is even, so the two sums add up.
void CompleteL4Checksum(std::span<std::uint8_t> p, const Layout& l,
                        std::optional<std::uint64_t> payload_sum = std::nullopt) {
  const std::size_t field =
      l.ip_len + (l.proto == kProtoTcp ? kTcpChecksumOffset : kUdpChecksumOffset);
  p[field] = 0;
  p[field + 1] = 0;
  const std::size_t l4_bytes = p.size() - l.ip_len;
  const std::uint64_t pseudo = PseudoSum(p, l, l4_bytes);
  const std::uint64_t sum = payload_sum ? Sum(p.subspan(l.ip_len, l.l4_len), pseudo + *payload_sum)
                                        : Sum(p.subspan(l.ip_len), pseudo);
  std::uint16_t c = static_cast<std::uint16_t>(~Fold(sum));
  if (c == 0 && l.proto == kProtoUdp)
    c = 0xffff;  // zero means "no checksum" to UDP
  Store16(&p[field], c);
}

void CompleteIpv4Checksum(std::span<std::uint8_t> p, std::size_t ip_len) {
  p[10] = 0;
  p[11] = 0;
  Store16(&p[10], static_cast<std::uint16_t>(~Fold(Sum(p.first(ip_len)))));
}

}  // namespace

VirtioNetHdr DecodeHdr(std::span<const std::uint8_t, kVirtioNetHdrLen> in) {
  VirtioNetHdr h;
  h.flags = in[0];
  h.gso_type = in[1];
  std::memcpy(&h.hdr_len, &in[2], 2);
  std::memcpy(&h.gso_size, &in[4], 2);
  std::memcpy(&h.csum_start, &in[6], 2);
  std::memcpy(&h.csum_offset, &in[8], 2);
  return h;
}

void EncodeHdr(const VirtioNetHdr& h, std::span<std::uint8_t, kVirtioNetHdrLen> out) {
  out[0] = h.flags;
  out[1] = h.gso_type;
  std::memcpy(&out[2], &h.hdr_len, 2);
  std::memcpy(&out[4], &h.gso_size, 2);
  std::memcpy(&out[6], &h.csum_start, 2);
  std::memcpy(&out[8], &h.csum_offset, 2);
}

std::uint16_t Fold(std::uint64_t sum) {
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

namespace {

// 32 bytes as eight 32-bit lanes.
using Lanes = std::uint32_t __attribute__((vector_size(32)));

// The host-order ones-complement sum of [p, p + n), folded; with kCopy the bytes are also copied
// to `to` in the same pass, so that a segment built from a super-packet is read only once.
//
// The ones-complement sum is the same in either byte order up to a swap of its folded result
// (RFC 1071), so the words are added as the host loads them and the result is put into network
// order once at the end, by the caller. The bulk goes 32 bytes at a time: the low and the high
// 16 bits of each 32-bit lane are summed apart, so that no carry is lost, in blocks short enough
// that no lane overflows (65536 additions of at most 0xffff each stay below 2^32).
template <bool kCopy>
[[gnu::always_inline]] inline std::uint16_t HostSum(const std::uint8_t* p, std::size_t n,
                                                    std::uint8_t* to) {
  std::uint64_t host = 0;
  while (n >= sizeof(Lanes)) {
    const std::size_t blocks = std::min<std::size_t>(n / sizeof(Lanes), 65536);
    Lanes low = {}, high = {};
    for (std::size_t i = 0; i < blocks; ++i) {
      Lanes w;
      std::memcpy(&w, p, sizeof w);
      if constexpr (kCopy) {
        std::memcpy(to, &w, sizeof w);
        to += sizeof w;
      }
      low += w & 0xffff;
      high += w >> 16;
      p += sizeof w;
    }
    n -= blocks * sizeof(Lanes);
    for (int k = 0; k < 8; ++k)
      host += std::uint64_t{low[k]} + high[k];
  }
  // The rest a word at a time, four bytes, then two.
  auto word = [&]<class Word>(Word w) {
    std::memcpy(&w, p, sizeof w);
    if constexpr (kCopy) {
      std::memcpy(to, &w, sizeof w);
      to += sizeof w;
    }
    host += w;
    p += sizeof w;
    n -= sizeof w;
  };
  while (n >= 4)
    word(std::uint32_t{});
  if (n >= 2)
    word(std::uint16_t{});
  if (n == 1) {
    if constexpr (kCopy)
      *to = *p;
    // The last byte is the high half of a word padded with zero, in network order.
    const std::uint8_t pad[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, pad, 2);
    host += w;
  }
  return Fold(host);
}

std::uint16_t ToNetwork(std::uint16_t folded) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::uint16_t>(folded << 8 | folded >> 8);
  return folded;
}

// One build for CPUs with 256-bit integer vectors and one for the rest, picked at the first call.
// A plain test of the CPU rather than the compiler's load-time resolver: that resolver runs before
// a sanitizer's runtime is ready, and the thread sanitizer's build crashed in it.
#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] std::uint16_t HostSumAvx2(const std::uint8_t* p, std::size_t n) {
  return HostSum<false>(p, n, nullptr);
}
[[gnu::target("avx2")]] std::uint16_t HostCopyAndSumAvx2(std::uint8_t* to, const std::uint8_t* p,
                                                         std::size_t n) {
  return HostSum<true>(p, n, to);
}
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::uint16_t HostSumOf(const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasAvx2())
    return HostSumAvx2(p, n);
#endif
  return HostSum<false>(p, n, nullptr);
}
std::uint16_t HostCopyAndSum(std::uint8_t* to, const std::uint8_t* p, std::size_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (HasAvx2())
    return HostCopyAndSumAvx2(to, p, n);
#endif
  return HostSum<true>(p, n, to);
}

}  // namespace

std::uint64_t Sum(std::span<const std::uint8_t> data, std::uint64_t sum) {
  return sum + ToNetwork(HostSumOf(data.data(), data.size()));
}

std::uint64_t CopyAndSum(std::span<std::uint8_t> to, std::span<const std::uint8_t> from,
                         std::uint64_t sum) {
  if (to.size() < from.size())
    std::abort();
  return sum + ToNetwork(HostCopyAndSum(to.data(), from.data(), from.size()));
}

Result<void> Split(const VirtioNetHdr& hdr, std::span<std::uint8_t> packet,
                   std::span<std::uint8_t> scratch, std::vector<std::span<std::uint8_t>>& out) {
  out.clear();
  const std::uint8_t gso = hdr.gso_type & ~kGsoEcn;
  if (gso == kGsoNone) {
    if (hdr.flags & kFlagNeedsCsum) {
      const std::size_t start = hdr.csum_start, field = start + hdr.csum_offset;
      if (start >= packet.size() || field + 2 > packet.size())
        return Fail("checksum at {}+{} lies outside a packet of {} bytes", hdr.csum_start,
                    hdr.csum_offset, packet.size());
      // The field holds the pseudo header's sum already.
      std::uint16_t c = static_cast<std::uint16_t>(~Fold(Sum(packet.subspan(start))));
      Store16(&packet[field], c == 0 ? 0xffff : c);
    }
    out.push_back(packet);
    return {};
  }

  Layout l;
  if (!Parse(packet, l))
    return Fail("super-packet of {} bytes has no IP and TCP or UDP header", packet.size());
  const bool fits = (gso == kGsoTcpV4 && l.version == 4 && l.proto == kProtoTcp) ||
                    (gso == kGsoTcpV6 && l.version == 6 && l.proto == kProtoTcp) ||
                    (gso == kGsoUdpL4 && l.proto == kProtoUdp);
  if (!fits)
    return Fail("segmentation type {} does not fit an IPv{} packet of protocol {}", hdr.gso_type,
                l.version, l.proto);
  const std::size_t headers = l.ip_len + l.l4_len;
  const std::size_t mss = hdr.gso_size;
  if (mss == 0 || headers >= packet.size())
    return Fail("segment size {} and headers of {} bytes in a super-packet of {} bytes", mss,
                headers, packet.size());
  const std::size_t payload = packet.size() - headers;
  const std::size_t segments = (payload + mss - 1) / mss;
  if (headers + std::min(mss, payload) > kMaxIpPacket ||
      segments * headers + payload > scratch.size())
    return Fail("super-packet of {} bytes in {}-byte segments does not fit the room", packet.size(),
                mss);

  const std::span<const std::uint8_t> head = packet.first(headers);
  const std::uint16_t id = l.version == 4 ? Load16(&packet[4]) : 0;
  const std::uint32_t seq = l.proto == kProtoTcp ? Load32(&packet[l.ip_len + 4]) : 0;
  const std::uint8_t flags = l.proto == kProtoTcp ? packet[l.ip_len + 13] : 0;
  std::size_t at = 0;
  for (std::size_t k = 0; k < segments; ++k) {
    const std::size_t chunk = std::min(mss, payload - k * mss);
    const std::size_t len = headers + chunk;
    std::span<std::uint8_t> seg = scratch.subspan(at, len);
    std::memcpy(seg.data(), head.data(), headers);
    const std::uint64_t payload_sum =
        CopyAndSum(seg.subspan(headers), packet.subspan(headers + k * mss, chunk));
    if (l.version == 4) {
      Store16(&seg[2], static_cast<std::uint16_t>(len));
      Store16(&seg[4], static_cast<std::uint16_t>(id + k));
      CompleteIpv4Checksum(seg, l.ip_len);
    } else {
      Store16(&seg[4], static_cast<std::uint16_t>(len - l.ip_len));
    }
    if (l.proto == kProtoTcp) {
      Store32(&seg[l.ip_len + 4], static_cast<std::uint32_t>(seq + k * mss));
      std::uint8_t f = flags;
      if (k + 1 < segments)
        f &= static_cast<std::uint8_t>(~(kTcpFin | kTcpPsh));
      if (k > 0)
        f &= static_cast<std::uint8_t>(~kTcpCwr);
      seg[l.ip_len + 13] = f;
    } else {
      Store16(&seg[l.ip_len + 4], static_cast<std::uint16_t>(len - l.ip_len));
    }
    CompleteL4Checksum(seg, l, payload_sum);
    out.push_back(seg);
    at += len;
  }
  return {};
}

namespace {

// What coalescing needs of one packet: a whole TCP segment carrying data.
struct Segment {
  Layout l;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;
};

bool AsSegment(std::span<const std::uint8_t> p, Segment& s) {
  if (!Parse(p, s.l) || s.l.proto != kProtoTcp)
    return false;
  const std::size_t total = s.l.version == 4 ? Load16(&p[2]) : 40 + std::size_t{Load16(&p[4])};
  const std::size_t headers = s.l.ip_len + s.l.l4_len;
  if (total != p.size() || headers >= p.size())
    return false;
  s.payload = p.size() - headers;
  s.seq = Load32(&p[s.l.ip_len + 4]);
  s.flags = p[s.l.ip_len + 13];
  return (s.flags & ~(kTcpPsh | kTcpFin)) == kTcpAck;
}

// The kernel takes a coalesced super-packet's checksums on trust, so each segment is checked
// here instead: one that fails is written alone for the kernel to drop.
bool ChecksumsHold(std::span<const std::uint8_t> p, const Segment& s) {
  if (s.l.version == 4 && Fold(Sum(p.first(s.l.ip_len))) != 0xffff)
    return false;
  const std::size_t l4 = p.size() - s.l.ip_len;
  return Fold(Sum(p.subspan(s.l.ip_len), PseudoSum(p, s.l, l4))) == 0xffff;
}

bool Equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from,
           std::size_t to) {
  return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
}

// Whether `next` continues the run whose first segment is `head` and whose last one so far is
// `prev`.
bool Follows(std::span<const std::uint8_t> head, const Segment& h,
             std::span<const std::uint8_t> prev, const Segment& p,
             std::span<const std::uint8_t> next, const Segment& n) {
  if (n.l.version != h.l.version || n.l.ip_len != h.l.ip_len || n.l.l4_len != h.l.l4_len)
    return false;
  if ((p.flags & (kTcpPsh | kTcpFin)) != 0 || p.payload != h.payload || n.payload > h.payload)
    return false;
  if (n.seq != static_cast<std::uint32_t>(p.seq + p.payload))
    return false;
  const std::size_t ip = h.l.ip_len;
  if (h.l.version == 4) {
    // Version, length of header, TOS; fragment word, TTL, protocol; addresses and options.
    if (!Equal(head, next, 0, 2) || !Equal(head, next, 6, 10) || !Equal(head, next, 12, ip))
      return false;
    const bool df = (head[6] & 0x40) != 0;
    if (!df && Load16(&next[4]) != static_cast<std::uint16_t>(Load16(&prev[4]) + 1))
      return false;
  } else {
    if (!Equal(head, next, 0, 4) || !Equal(head, next, 6, 40))
      return false;
  }
  // Ports; acknowledgement, data offset; window; urgent pointer and options.
  return Equal(head, next, ip, ip + 4) && Equal(head, next, ip + 8, ip + 13) &&
         Equal(head, next, ip + 14, ip + 16) && Equal(head, next, ip + 18, ip + h.l.l4_len);
}

}  // namespace

void PlanWrites(std::span<const std::span<const std::uint8_t>> packets, std::vector<Write>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < packets.size()) {
    Segment h;
    std::size_t last = i;
    if (AsSegment(packets[i], h)) {
      std::size_t total = packets[i].size();
      Segment p = h;
      bool checked = false;
      while (last + 1 < packets.size()) {
        Segment n;
        const auto next = packets[last + 1];
        if (!AsSegment(next, n) || total + n.payload > kMaxIpPacket ||
            !Follows(packets[i], h, packets[last], p, next, n))
          break;
        if (!checked && !ChecksumsHold(packets[i], h))
          break;
        checked = true;
        if (!ChecksumsHold(next, n))
          break;
        total += n.payload;
        p = n;
        ++last;
      }
    }
    out.push_back({i, last});
    i = last + 1;
  }
}

std::size_t Coalesce(std::span<const std::span<const std::uint8_t>> run,
                     std::span<std::uint8_t> out) {
  const auto head = run.front();
  Layout l;
  Parse(head, l);
  const std::size_t headers = l.ip_len + l.l4_len;
  VirtioNetHdr vh{.flags = kFlagNeedsCsum,
                  .gso_type = l.version == 4 ? kGsoTcpV4 : kGsoTcpV6,
                  .hdr_len = static_cast<std::uint16_t>(headers),
                  .gso_size = static_cast<std::uint16_t>(head.size() - headers),
                  .csum_start = static_cast<std::uint16_t>(l.ip_len),
                  .csum_offset = kTcpChecksumOffset};
  EncodeHdr(vh, out.first<kVirtioNetHdrLen>());
  std::span<std::uint8_t> sp = out.subspan(kVirtioNetHdrLen);
  std::memcpy(sp.data(), head.data(), headers);
  std::size_t len = headers;
  for (const auto& seg : run) {
    std::memcpy(sp.data() + len, seg.data() + headers, seg.size() - headers);
    len += seg.size() - headers;
  }
  sp = sp.first(len);
  sp[l.ip_len + 13] = run.back()[l.ip_len + 13];  // PSH and FIN of the last segment
  if (l.version == 4) {
    Store16(&sp[2], static_cast<std::uint16_t>(len));
    CompleteIpv4Checksum(sp, l.ip_len);
  } else {
    Store16(&sp[4], static_cast<std::uint16_t>(len - l.ip_len));
  }
  // A partial checksum: the pseudo header's sum, which the kernel completes per segment.
  Store16(&sp[l.ip_len + kTcpChecksumOffset], Fold(PseudoSum(sp, l, len - l.ip_len)));
  return kVirtioNetHdrLen + len;
}

}  // namespace zivo::platform::wintun::offload
