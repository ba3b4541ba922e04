/*
 * Holds the offload code to packets built by hand. A slow reference checksum, a segment builder
 * that sets every header field and checksum, and a super-packet builder that joins segments under
 * the first one's headers supply the expected bytes. Split must return those segments byte for
 * byte. Streams go through PlanWrites and Coalesce and are split back. Malformed headers and
 * packets must fail and leave `out` empty. StreamCases is shared by the split and coalesce tests,
 * so the same flows are checked in both directions.
 */
#include "platform/wintun/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace zivo::platform::wintun::offload {
namespace {

using Bytes = std::vector<std::uint8_t>;

// RFC 1071 the slow way, byte pair by byte pair: the reference the code under test is held to.
std::uint16_t RefChecksum(const Bytes& pseudo, const Bytes& data) {
  // Folding after every word keeps the 32-bit sum at most 0xffff + 0xffff, so it never overflows.
  std::uint32_t sum = 0;
  for (const Bytes* b : {&pseudo, &data}) {
    for (std::size_t i = 0; i < b->size(); i += 2) {
      // An odd trailing byte becomes the high half of a word with a zero low half: {0xab} counts
      // as 0xab00.
      std::uint32_t word = std::uint32_t{(*b)[i]} << 8;
      if (i + 1 < b->size())
        word |= (*b)[i + 1];
      sum += word;
      // The end-around carry is added at once: 0xffff + 0x0001 = 0x10000 folds to 0x0001.
      sum = (sum & 0xffff) + (sum >> 16);
    }
  }
  // Inverted, so data that already holds a correct checksum field yields 0, which the coalesce
  // test relies on for the IPv4 header.
  return static_cast<std::uint16_t>(~sum);
}

// Every length and start offset the word loop and its tail can meet, and all-ones data whose
// carries fill the accumulators, against the reference.
TEST(OffloadSum, MatchesTheReferenceForEveryLengthAndAlignment) {
  // Three spare bytes let the largest length, 65535, start at offset 3 and still fit: 3 + 65535 =
  // 65538.
  Bytes data(65535 + 3);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  // The all-ones pass makes every word 0xffff, so every addition carries.
  for (bool ones : {false, true}) {
    Bytes d = data;
    if (ones)
      std::fill(d.begin(), d.end(), 0xff);
    for (std::size_t at = 0; at < 4; ++at) {
      // Lengths on each side of 16, 32 and 64 with odd tails, the tunnel-sized 1240 and the IPv4
      // maximum.
      for (std::size_t n : {0, 1, 2, 3, 5, 7, 15, 16, 17, 31, 32, 33, 63, 65, 1239, 1240, 65535}) {
        const Bytes part(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
        // ~Fold turns the running sum into a checksum, comparable with the reference's inverted
        // result.
        EXPECT_EQ(static_cast<std::uint16_t>(~Fold(Sum(std::span(d).subspan(at, n)))),
                  RefChecksum({}, part))
            << "offset " << at << ", " << n << " bytes, ones " << ones;
        // The copying form sums the same and leaves an exact copy, whatever its target's
        // alignment, and writes nothing past it.
        Bytes to(n + 5, 0x5a);
        // The target starts at 1 when `at` is even and at 2 when it is odd, so source and target
        // never share address parity. The n + 5 bytes leave at least three guard bytes after the
        // copy.
        EXPECT_EQ(static_cast<std::uint16_t>(~Fold(CopyAndSum(std::span(to).subspan(at % 2 + 1, n),
                                                              std::span(d).subspan(at, n)))),
                  RefChecksum({}, part))
            << "copy: offset " << at << ", " << n << " bytes, ones " << ones;
        EXPECT_TRUE(
            std::equal(part.begin(), part.end(), to.begin() + static_cast<long>(at % 2 + 1)));
        // The guard byte before the copy and every byte after it must keep 0x5a.
        EXPECT_EQ(to[0], 0x5a);
        EXPECT_TRUE(std::all_of(to.begin() + static_cast<long>(at % 2 + 1 + n), to.end(),
                                [](std::uint8_t b) { return b == 0x5a; }));
      }
    }
  }
  // A partial sum carried in is added, as the pseudo header's is.
  const Bytes a = {0x12, 0x34, 0xff}, b = {0xab, 0xcd, 0x01, 0x02};
  // Only a's first two bytes are summed, so the reference gets exactly those as its pseudo header.
  // b's odd length exercises the padded tail after a carried-in sum.
  EXPECT_EQ(static_cast<std::uint16_t>(~Fold(Sum(b, Sum(std::span(a).first(2))))),
            RefChecksum({0x12, 0x34}, b));
}

// Big-endian store of the low 16 bits. Bits above them are dropped, which lets seq >> 16 and seq
// write a 32-bit value in two calls.
void Put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// The shape of a test packet. The defaults give IPv4 TCP with DF and no options.
struct Flow {
  int version = 4;
  std::size_t ip_options = 0;   // IPv4 only, a multiple of 4
  std::size_t tcp_options = 0;  // a multiple of 4
  bool udp = false;
  bool df = true;
};

// IPv6 is always 40 bytes here, because ip_options applies only to IPv4.
std::size_t IpLen(const Flow& f) {
  return f.version == 4 ? 20 + f.ip_options : 40;
}
std::size_t L4Len(const Flow& f) {
  return f.udp ? 8 : 20 + f.tcp_options;
}

// Source and destination addresses (8 bytes from offset 12 for IPv4, 32 from offset 8 for IPv6),
// then three zeros and the protocol, then a 32-bit length. For IPv4 this sums the same as the
// 12-byte pseudo header, because the added bytes are zero.
Bytes Pseudo(const Flow& f, const Bytes& p, std::size_t l4_bytes) {
  Bytes ps;
  const std::size_t from = f.version == 4 ? 12 : 8, n = f.version == 4 ? 8 : 32;
  ps.assign(p.begin() + static_cast<long>(from), p.begin() + static_cast<long>(from + n));
  ps.insert(ps.end(), {0, 0, 0, static_cast<std::uint8_t>(f.udp ? 17 : 6)});
  ps.insert(ps.end(),
            {static_cast<std::uint8_t>(l4_bytes >> 24), static_cast<std::uint8_t>(l4_bytes >> 16),
             static_cast<std::uint8_t>(l4_bytes >> 8), static_cast<std::uint8_t>(l4_bytes)});
  return ps;
}

// One segment of `flow` with every field and checksum set as a sender's stack sets them.
Bytes Segment(const Flow& f, std::uint16_t id, std::uint32_t seq, std::uint8_t flags,
              std::size_t payload, std::uint8_t fill) {
  const std::size_t ip = IpLen(f), l4 = L4Len(f), len = ip + l4 + payload;
  Bytes p(len, 0);
  if (f.version == 4) {
    // IHL counts 32-bit words: 20 + 4 option bytes gives 0x46.
    p[0] = static_cast<std::uint8_t>(0x40 | ip / 4);
    p[1] = 0x10;
    Put16(p, 2, static_cast<std::uint32_t>(len));
    Put16(p, 4, id);
    p[6] = f.df ? 0x40 : 0;
    p[8] = 64;
    p[9] = f.udp ? 17 : 6;
    for (int i = 0; i < 4; ++i) {
      p[12 + i] = static_cast<std::uint8_t>(10 + i);
      p[16 + i] = static_cast<std::uint8_t>(20 + i);
    }
    for (std::size_t i = 20; i < ip; ++i)
      p[i] = 1;  // NOP options
    // Summed while the checksum field is still zero, options included.
    Put16(p, 10, RefChecksum({}, Bytes(p.begin(), p.begin() + static_cast<long>(ip))));
  } else {
    p[0] = 0x60;
    p[1] = 0x0a;
    // A nonzero traffic class and flow label, so a split has to carry them into every segment.
    p[3] = 0x77;  // traffic class and flow label
    Put16(p, 4, static_cast<std::uint32_t>(len - 40));
    p[6] = f.udp ? 17 : 6;
    p[7] = 64;
    for (int i = 0; i < 16; ++i) {
      p[8 + i] = static_cast<std::uint8_t>(0xf0 + i);
      p[24 + i] = static_cast<std::uint8_t>(0xa0 + i);
    }
  }
  Put16(p, ip, 40000);
  Put16(p, ip + 2, 5201);
  if (f.udp) {
    // The UDP length covers the 8-byte header and the payload.
    Put16(p, ip + 4, static_cast<std::uint32_t>(len - ip));
  } else {
    Put16(p, ip + 4, seq >> 16);
    Put16(p, ip + 6, seq);
    Put16(p, ip + 8, 0x1234);
    Put16(p, ip + 10, 0x5678);
    // The data offset counts words: 20 + 12 option bytes gives 8 << 4 = 0x80.
    p[ip + 12] = static_cast<std::uint8_t>(l4 / 4 << 4);
    p[ip + 13] = flags;
    Put16(p, ip + 14, 502);
    // Two NOPs, then arbitrary bytes, so the options have to be copied verbatim.
    for (std::size_t i = 0; i < f.tcp_options; ++i)
      p[ip + 20 + i] = i < 2 ? 1 : static_cast<std::uint8_t>(0x30 + i);  // NOPs, then opaque
  }
  for (std::size_t i = 0; i < payload; ++i)
    p[ip + l4 + i] = static_cast<std::uint8_t>(fill + i * 7);
  const std::size_t field = ip + (f.udp ? 6 : 16);
  Bytes l4bytes(p.begin() + static_cast<long>(ip), p.end());
  // Computed over the pseudo header and the whole L4 part while its checksum field is still zero.
  std::uint16_t c = RefChecksum(Pseudo(f, p, len - ip), l4bytes);
  // UDP sends a computed zero as 0xffff, because a zero field means no checksum.
  if (f.udp && c == 0)
    c = 0xffff;
  Put16(p, field, c);
  return p;
}

constexpr std::uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01;

// A stream of segments: `sizes` payload bytes each, the last one carrying `last_flags`.
std::vector<Bytes> Stream(const Flow& f, const std::vector<std::size_t>& sizes,
                          std::uint8_t last_flags = kAck) {
  std::vector<Bytes> out;
  // The sequence starts 4096 bytes below 2^32, so any stream longer than that wraps. "v4 equal"
  // wraps inside its third segment. The IP ID starts at 0xfffe and becomes 0 at the third segment.
  std::uint32_t seq = 0xfffff000;  // wraps within the stream
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    // Only the last segment gets `last_flags`; all others carry only ACK.
    const std::uint8_t flags = k + 1 == sizes.size() ? last_flags : kAck;
    out.push_back(Segment(f, static_cast<std::uint16_t>(0xfffe + k), seq, flags, sizes[k],
                          static_cast<std::uint8_t>(k * 31)));
    seq += static_cast<std::uint32_t>(sizes[k]);
  }
  return out;
}

// The super-packet the kernel hands out for `segments`: the first one's headers, lengths for the
// whole, the last one's flags, a partial checksum, all payloads.
Bytes SuperPacket(const Flow& f, const std::vector<Bytes>& segments) {
  const std::size_t headers = IpLen(f) + L4Len(f);
  Bytes p(segments[0].begin(), segments[0].begin() + static_cast<long>(headers));
  for (const auto& s : segments)
    p.insert(p.end(), s.begin() + static_cast<long>(headers), s.end());
  // The IP length field is rewritten to cover all payloads: the total length for IPv4, the payload
  // length for IPv6.
  if (f.version == 4)
    Put16(p, 2, static_cast<std::uint32_t>(p.size()));
  else
    Put16(p, 4, static_cast<std::uint32_t>(p.size() - 40));
  // Takes the last segment's flags, because PSH or FIN may appear only there.
  if (!f.udp)
    p[IpLen(f) + 13] = segments.back()[IpLen(f) + 13];
  // A junk value in the L4 checksum field. Split still has to produce every segment's exact
  // checksum.
  Put16(p, IpLen(f) + (f.udp ? 6 : 16), 0xdead);  // the split never trusts it
  return p;
}

std::vector<Bytes> Copy(const std::vector<std::span<std::uint8_t>>& spans) {
  std::vector<Bytes> out;
  for (auto s : spans)
    out.emplace_back(s.begin(), s.end());
  return out;
}

// Read-only views into the packets, with no copying.
std::vector<std::span<const std::uint8_t>> Views(const std::vector<Bytes>& packets) {
  return {packets.begin(), packets.end()};
}

struct StreamCase {
  std::string name;
  Flow flow;
  std::vector<std::size_t> sizes;
  std::uint8_t last_flags = kAck;
};

// Each case must plan as a single write. "v4 46 full segments" is the largest that fits: 40 + 46 ×
// 1400 = 64440 ≤ 65535, whereas 47 would give 65840.
const std::vector<StreamCase>& StreamCases() {
  static const std::vector<StreamCase> cases = {
      {"v4 equal", {}, {1380, 1380, 1380}},
      {"v4 last short, PSH", {}, {1380, 1380, 17}, kAck | kPsh},
      {"v4 FIN and PSH on the last", {}, {500, 500}, kAck | kPsh | kFin},
      {"v4 options both, odd size", {.ip_options = 4, .tcp_options = 12}, {1001, 1001, 1001, 3}},
      {"v4 without DF", {.df = false}, {1200, 1200}},
      {"v6", {.version = 6}, {1360, 1360, 1360, 1360}},
      {"v6 options, last short", {.version = 6, .tcp_options = 12}, {1348, 1348, 999}, kAck | kPsh},
      {"v4 46 full segments", {}, std::vector<std::size_t>(46, 1400)},
  };
  return cases;
}

TEST(Offload, SplitsSuperPacketsIntoTheSenderSegments) {
  for (const auto& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    const auto want = Stream(c.flow, c.sizes, c.last_flags);
    Bytes super = SuperPacket(c.flow, want);
    // The header as the TSO tests set it: hdr_len spans the IP and TCP headers, gso_size is the
    // first payload, and the checksum field sits 16 bytes into TCP.
    VirtioNetHdr hdr{.flags = kFlagNeedsCsum,
                     .gso_type = c.flow.version == 4 ? kGsoTcpV4 : kGsoTcpV6,
                     .hdr_len = static_cast<std::uint16_t>(IpLen(c.flow) + L4Len(c.flow)),
                     .gso_size = static_cast<std::uint16_t>(c.sizes[0]),
                     .csum_start = static_cast<std::uint16_t>(IpLen(c.flow)),
                     .csum_offset = 16};
    Bytes scratch(kScratchSize);
    std::vector<std::span<std::uint8_t>> out;
    ASSERT_TRUE(Split(hdr, super, scratch, out).has_value());
    // Byte-for-byte equality, so IDs, lengths, flags and both checksums of every segment must
    // match the sender's.
    EXPECT_EQ(Copy(out), want);
  }
}

TEST(Offload, CoalescesSegmentsIntoWhatSplitsBack) {
  for (const auto& c : StreamCases()) {
    SCOPED_TRACE(c.name);
    const auto segments = Stream(c.flow, c.sizes, c.last_flags);
    const auto views = Views(segments);
    std::vector<Write> plan;
    PlanWrites(views, plan);
    ASSERT_EQ(plan.size(), 1u);
    ASSERT_EQ(plan[0].last, segments.size() - 1);
    // Room for the largest super-packet behind its header.
    Bytes out(kVirtioNetHdrLen + 65535);
    const std::size_t n = Coalesce(views, out);
    const auto hdr = DecodeHdr(std::span(out).first<kVirtioNetHdrLen>());
    EXPECT_EQ(hdr.flags, kFlagNeedsCsum);
    EXPECT_EQ(hdr.gso_type, c.flow.version == 4 ? kGsoTcpV4 : kGsoTcpV6);
    EXPECT_EQ(hdr.gso_size, c.sizes[0]);
    EXPECT_EQ(hdr.csum_start, IpLen(c.flow));
    EXPECT_EQ(hdr.csum_offset, 16);
    Bytes super(out.begin() + kVirtioNetHdrLen, out.begin() + static_cast<long>(n));
    // The kernel trusts both: a valid IPv4 header and the pseudo header's sum in the TCP field.
    const std::size_t ip = IpLen(c.flow);
    if (c.flow.version == 4) {
      // A correct IPv4 header sums to zero under the reference.
      EXPECT_EQ(RefChecksum({}, Bytes(super.begin(), super.begin() + static_cast<long>(ip))), 0);
    }
    // Inverting the reference over the pseudo header alone gives its folded sum, not a checksum.
    const std::uint16_t pseudo =
        static_cast<std::uint16_t>(~RefChecksum(Pseudo(c.flow, super, super.size() - ip), {}));
    // With kFlagNeedsCsum the TCP field has to hold that partial sum for the kernel to complete.
    EXPECT_EQ(super[ip + 16] << 8 | super[ip + 17], pseudo);
    Bytes scratch(kScratchSize);
    std::vector<std::span<std::uint8_t>> split;
    ASSERT_TRUE(Split(hdr, super, scratch, split).has_value());
    EXPECT_EQ(Copy(split), segments);
  }
}

TEST(Offload, PlansRunsOnlyOfOneFlowInOrder) {
  const Flow v4;
  // Four 1000-byte segments form one run. Each case below alters a copy of that stream.
  auto base = [&] { return Stream(v4, {1000, 1000, 1000, 1000}); };
  struct Case {
    std::string name;
    std::function<void(std::vector<Bytes>&)> change;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  };
  const std::vector<Case> cases = {
      {"one run", [](auto&) {}, {{0, 3}}},
      {"seq gap",
       [&](auto& s) { s[2] = Segment(v4, 1, 0xfffff000 + 2001, kAck, 1000, 0); },
       {{0, 1}, {2, 2}, {3, 3}}},
      {"PSH in the middle ends the run",
       [&](auto& s) { s[1] = Segment(v4, 0xffff, 0xfffff000 + 1000, kAck | kPsh, 1000, 31); },
       {{0, 1}, {2, 3}}},
      {"short in the middle ends the run",
       [&](auto& s) {
         // After resize the short segment is the last one, so the run may end with it.
         s[1] = Segment(v4, 0xffff, 0xfffff000 + 1000, kAck, 999, 31);
         s.resize(2);
       },
       {{0, 1}}},
      {"bad checksum stands alone", [](auto& s) { s[2].back() ^= 1; }, {{0, 1}, {2, 2}, {3, 3}}},
      {"other TTL",
       [](auto& s) {
         s[3][8] = 63;
         // The header checksum is cleared before re-summing, otherwise the old value would be
         // counted in.
         Put16(s[3], 10, 0);
         Put16(s[3], 10, RefChecksum({}, Bytes(s[3].begin(), s[3].begin() + 20)));
       },
       {{0, 2}, {3, 3}}},
      {"SYN never joins",
       [&](auto& s) { s[0] = Segment(v4, 0xfffe, 0xfffff000, 0x12, 1000, 0); },
       {{0, 0}, {1, 3}}},
      {"UDP between",
       [&](auto& s) { s[1] = Segment({.udp = true}, 0, 0, 0, 1000, 0); },
       {{0, 0}, {1, 1}, {2, 3}}},
      {"pure ACKs stay apart",
       [&](auto& s) {
         // Zero-length ACKs carry no payload to join, so each stands alone.
         s = {Segment(v4, 1, 5, kAck, 0, 0), Segment(v4, 2, 5, kAck, 0, 0)};
       },
       {{0, 0}, {1, 1}}},
      {"a cut packet stands alone", [](auto& s) { s[3].pop_back(); }, {{0, 2}, {3, 3}}},
      {"over 64 KiB splits",
       [&](auto& s) { s = Stream(v4, std::vector<std::size_t>(50, 1400)); },
       {{0, 45}, {46, 49}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = base();
    c.change(packets);
    std::vector<Write> plan;
    PlanWrites(Views(packets), plan);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& w : plan)
      got.emplace_back(w.first, w.last);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Offload, SplitsUdpAndCompletesPartialChecksums) {
  const Flow udp{.udp = true};
  const Flow udp6{.version = 6, .udp = true};
  for (const Flow& f : {udp, udp6}) {
    SCOPED_TRACE(f.version);
    std::vector<Bytes> want;
    for (int k = 0; k < 3; ++k)
      want.push_back(Segment(f, static_cast<std::uint16_t>(7 + k), 0, 0, k < 2 ? 1200 : 77,
                             static_cast<std::uint8_t>(k * 31)));
    Bytes super = SuperPacket(f, want);
    // SuperPacket rewrites only the IP length, so the UDP length is set here for the whole
    // datagram.
    Put16(super, IpLen(f) + 4, static_cast<std::uint32_t>(super.size() - IpLen(f)));
    // hdr_len and csum_start are left zero, and the split still has to yield the datagrams.
    VirtioNetHdr hdr{.flags = kFlagNeedsCsum, .gso_type = kGsoUdpL4, .gso_size = 1200};
    Bytes scratch(kScratchSize);
    std::vector<std::span<std::uint8_t>> out;
    ASSERT_TRUE(Split(hdr, super, scratch, out).has_value());
    EXPECT_EQ(Copy(out), want);
  }

  // One packet the kernel left with only the pseudo header's sum in its field.
  Bytes whole = Segment(Flow{}, 1, 99, kAck | kPsh, 333, 5);
  Bytes partial = whole;
  const std::uint16_t pseudo =
      static_cast<std::uint16_t>(~RefChecksum(Pseudo(Flow{}, partial, partial.size() - 20), {}));
  // Offset 36 is 20 bytes of IPv4 header plus the TCP checksum's 16.
  Put16(partial, 36, pseudo);
  VirtioNetHdr hdr{.flags = kFlagNeedsCsum, .csum_start = 20, .csum_offset = 16};
  // Scratch is only 16 bytes, because a packet without GSO is finished in place.
  Bytes scratch(16);
  std::vector<std::span<std::uint8_t>> out;
  ASSERT_TRUE(Split(hdr, partial, scratch, out).has_value());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data(), partial.data());  // in place
  EXPECT_EQ(Copy(out)[0], whole);
}

TEST(Offload, RefusesMalformedHeadersAndPackets) {
  const Flow v4;
  const auto segs = Stream(v4, {1000, 1000, 10});
  const Bytes good = SuperPacket(v4, segs);
  // Matches `good`: 40 header bytes, 1000-byte segments, and the TCP checksum at 20 + 16.
  const VirtioNetHdr tso{.flags = kFlagNeedsCsum,
                         .gso_type = kGsoTcpV4,
                         .hdr_len = 40,
                         .gso_size = 1000,
                         .csum_start = 20,
                         .csum_offset = 16};
  struct Case {
    std::string name;
    VirtioNetHdr hdr;
    Bytes packet;
    std::size_t scratch = kScratchSize;
  };
  auto with = [&](auto change) {
    VirtioNetHdr h = tso;
    change(h);
    return h;
  };
  auto cut = [&](std::size_t n) {
    return Bytes(good.begin(), good.begin() + static_cast<long>(n));
  };
  auto edit = [&](std::size_t at, std::uint8_t v) {
    Bytes p = good;
    p[at] = v;
    return p;
  };
  const std::vector<Case> cases = {
      {"segment size 0", with([](auto& h) { h.gso_size = 0; }), good},
      {"IPv6 type on IPv4", with([](auto& h) { h.gso_type = kGsoTcpV6; }), good},
      {"UFO", with([](auto& h) { h.gso_type = kGsoUdp; }), good},
      {"headers only", tso, cut(40)},
      {"TCP header cut", tso, cut(30)},
      {"IP header cut", tso, cut(12)},
      {"empty", tso, {}},
      {"IHL beyond the packet", tso,
       [&] {
         Bytes p = cut(50);
         // IHL 15 claims 60 header bytes in a 50-byte packet.
         p[0] = 0x4f;
         return p;
       }()},
      {"IHL below 5", tso, edit(0, 0x44)},
      {"data offset below 5", tso, edit(32, 0x40)},
      {"data offset beyond the packet", with([](auto&) {}),
       [&] {
         Bytes p = cut(50);
         // A data offset of 15 claims 60 TCP bytes from offset 20, which is 80 in all and more
         // than the 50 present.
         p[32] = 0xf0;
         return p;
       }()},
      {"a fragment", tso, edit(6, 0x20)},
      {"not TCP", tso, edit(9, 17)},
      {"version 5", tso, edit(0, 0x55)},
      {"room too small", tso, good, 2000},
      {"checksum field past the end",
       {.flags = kFlagNeedsCsum, .csum_start = 100, .csum_offset = 1999},
       good},
      {"checksum start past the end", {.flags = kFlagNeedsCsum, .csum_start = 4000}, good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = c.packet;
    Bytes scratch(c.scratch);
    // `out` starts with one entry, so a failing Split must clear it rather than merely add
    // nothing.
    std::vector<std::span<std::uint8_t>> out{std::span<std::uint8_t>()};
    EXPECT_FALSE(Split(c.hdr, packet, scratch, out).has_value());
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace zivo::platform::wintun::offload
