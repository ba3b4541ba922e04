// The TUN link's offloads in user space: the virtio-net header that precedes every packet on a
// link opened with IFF_VNET_HDR, splitting a TCP or UDP super-packet the kernel hands out into the
// segments it stands for (checksums completed), and coalescing consecutive TCP segments of one
// flow into one super-packet for the kernel to take.
//
// Pure functions over caller-owned bytes; no system calls. Every length is checked before it is
// used: a malformed header or packet is refused, never read or written past its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error/error.h"

namespace zivo::platform::wintun::offload {

// struct virtio_net_hdr, in the host's byte order (a TUN link without TUNSETVNETLE/BE uses it).
inline constexpr std::size_t kVirtioNetHdrLen = 10;
inline constexpr std::uint8_t kFlagNeedsCsum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcpV4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;  // UFO, never negotiated here
inline constexpr std::uint8_t kGsoTcpV6 = 4;
inline constexpr std::uint8_t kGsoUdpL4 = 5;
inline constexpr std::uint8_t kGsoEcn = 0x80;

struct VirtioNetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};

// Needs kVirtioNetHdrLen bytes.
VirtioNetHdr DecodeHdr(std::span<const std::uint8_t, kVirtioNetHdrLen> in);
void EncodeHdr(const VirtioNetHdr& hdr, std::span<std::uint8_t, kVirtioNetHdrLen> out);

// The Internet checksum's ones-complement sum of `data` added to `sum`, not folded.
std::uint64_t Sum(std::span<const std::uint8_t> data, std::uint64_t sum = 0);
// Copies `from` to the start of `to` and returns Sum(from, sum), reading `from` once. `to` must
// hold `from` (a shorter one aborts the process); the two must not overlap.
std::uint64_t CopyAndSum(std::span<std::uint8_t> to, std::span<const std::uint8_t> from,
                         std::uint64_t sum = 0);
// `sum` folded to 16 bits (not inverted).
std::uint16_t Fold(std::uint64_t sum);

// The packets one read of the link stands for. A packet without GSO stays where it is (its
// checksum completed in place when the kernel left it partial); the segments of a super-packet
// are written back to back into `scratch`. On success `out` holds the packets in order; on
// failure it is left empty and the whole read is to be dropped.
base::Result<void> Split(const VirtioNetHdr& hdr, std::span<std::uint8_t> packet,
                         std::span<std::uint8_t> scratch,
                         std::vector<std::span<std::uint8_t>>& out);

// The bytes `Split` needs in `scratch` at most for a packet of `size` bytes.
inline constexpr std::size_t kScratchSize = 65535 + 64 * 1024;

// One write to the link: a packet as it came with a zero header (first == last), or the
// packets [first, last] coalesced into `super` behind its header.
struct Write {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Plans the writes of `packets` in order: runs of consecutive TCP segments of one flow with
// intact checksums, equal payloads but for a shorter last one and PSH or FIN only on the last, up
// to 64 KiB, become one write each; every other packet is written alone.
void PlanWrites(std::span<const std::span<const std::uint8_t>> packets, std::vector<Write>& out);

// The super-packet of a run PlanWrites made (first < last), header first, into `out`, which must
// hold kVirtioNetHdrLen + the run's headers and payloads (at most 65535 + kVirtioNetHdrLen).
// Returns its length.
std::size_t Coalesce(std::span<const std::span<const std::uint8_t>> run,
                     std::span<std::uint8_t> out);

}  // namespace zivo::platform::wintun::offload
