// The allowed-IPs table (cryptokey routing): which peer owns the longest prefix that contains an
// address. An outgoing packet goes to the owner of its destination; a decrypted incoming packet is
// accepted only when its source maps back to the peer it came from.
//
// One radix tree per family with path compression, each node a whole prefix: IPv4 prefixes as 4
// bytes, every IPv6 prefix (IPv4-mapped ones included) as 16, so ::ffff:10.0.0.0/104 never
// matches the IPv4 address 10.0.0.1. Every owner also keeps the list of its own nodes, so that
// its prefixes are listed and removed in time of their number, not of the table's size.
//
// Thread-safe. Lookup and EntriesForPeer share the read lock, so lookups of both packet paths and
// configuration reads run in parallel; Insert, Remove and RemoveByPeer take it exclusively. No
// owner's lock is ever taken. A node keeps its owner alive (Lookup hands out a copy of that
// reference, taken under the read lock), so an entry never dangles; the device removes a peer's
// entries when it removes the peer. References the table lets go of are dropped after its lock
// is released, so an owner's destructor never runs under it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "base/sync/rwmutex.h"

namespace awg::device {

namespace internal {
struct TrieEntry;
struct TrieList;
}  // namespace internal

// An owner's entries in the order they were inserted. An owner type holds one as its member
// `trieEntries`; only the table reads or changes it, under the table's lock. An owner belongs to
// one table at a time.
class TrieEntries {
 public:
  TrieEntries() = default;
  TrieEntries(const TrieEntries&) = delete;
  TrieEntries& operator=(const TrieEntries&) = delete;

 private:
  friend struct internal::TrieList;
  internal::TrieEntry* head_ = nullptr;
  internal::TrieEntry* tail_ = nullptr;
};

// One node of the table as the tests see it.
struct AllowedIPsNode {
  zivo::base::IpPrefix prefix;
  bool branching = false;  // only joins two subtrees: no owner
  int depth = 0;           // 0 at a root
};

namespace internal {

// The table without its owner type: an owner travels as a shared_ptr<void> and is known by the
// address of its entry list. AllowedIPs below is the typed face.
class AllowedIPsCore {
 public:
  AllowedIPsCore();
  AllowedIPsCore(const AllowedIPsCore&) = delete;
  AllowedIPsCore& operator=(const AllowedIPsCore&) = delete;
  ~AllowedIPsCore();

  void Insert(const zivo::base::IpPrefix& prefix, std::shared_ptr<void> owner,
              TrieEntries& entries);
  void Remove(const zivo::base::IpPrefix& prefix, const TrieEntries& entries);
  void RemoveByPeer(TrieEntries& entries);
  std::shared_ptr<void> Lookup(std::span<const uint8_t, 4> ip) const;
  std::shared_ptr<void> Lookup(std::span<const uint8_t, 16> ip) const;
  void EntriesForPeer(const TrieEntries& entries,
                      const std::function<bool(const zivo::base::IpPrefix&)>& yield) const;
  zivo::base::Result<std::vector<AllowedIPsNode>> Inspect() const;

 private:
  // Writer-preferring: lookups on every processor must not hold off a configuration write.
  mutable zivo::base::RwMutex mu_;
  std::unique_ptr<TrieEntry> ipv4_;
  std::unique_ptr<TrieEntry> ipv6_;
};

}  // namespace internal

// The table over an owner type with a `TrieEntries trieEntries` member (the peer).
template <class Owner>
class AllowedIPs {
 public:
  AllowedIPs() = default;
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Adds the prefix, host bits cleared ("10.1.2.3/8" is stored as 10.0.0.0/8), for `owner`,
  // which must not be null. A prefix already present moves to `owner`, at the end of its list.
  void Insert(const zivo::base::IpPrefix& prefix, std::shared_ptr<Owner> owner) {
    TrieEntries& entries = owner->trieEntries;
    core_.Insert(prefix, std::move(owner), entries);
  }
  // Removes the prefix when it is present with exactly this length and belongs to `owner`.
  void Remove(const zivo::base::IpPrefix& prefix, const Owner& owner) {
    core_.Remove(prefix, owner.trieEntries);
  }
  // Removes every prefix of `owner`.
  void RemoveByPeer(Owner& owner) { core_.RemoveByPeer(owner.trieEntries); }

  // The owner of the longest prefix that contains the address, or null. The packet paths pass
  // the 4 or 16 address bytes of an IP header; the zone of an IpAddr plays no part.
  std::shared_ptr<Owner> Lookup(std::span<const uint8_t, 4> ip) const {
    return std::static_pointer_cast<Owner>(core_.Lookup(ip));
  }
  std::shared_ptr<Owner> Lookup(std::span<const uint8_t, 16> ip) const {
    return std::static_pointer_cast<Owner>(core_.Lookup(ip));
  }
  std::shared_ptr<Owner> Lookup(const zivo::base::IpAddr& ip) const {
    if (ip.Is4())
      return Lookup(std::span<const uint8_t, 4>(ip.Bytes().data(), 4));
    return Lookup(std::span<const uint8_t, 16>(ip.Bytes().data(), 16));
  }

  // Calls `yield` with each prefix of `owner`, in the order of its list, until it returns false.
  // `yield` runs under the read lock and must not change the table.
  void EntriesForPeer(const Owner& owner,
                      const std::function<bool(const zivo::base::IpPrefix&)>& yield) const {
    core_.EntriesForPeer(owner.trieEntries, yield);
  }

  // For tests: every node in preorder (IPv4 tree first), or the first broken invariant of the
  // trees and the owners' lists.
  zivo::base::Result<std::vector<AllowedIPsNode>> Inspect() const { return core_.Inspect(); }

 private:
  internal::AllowedIPsCore core_;
};

// The last address a packet path looked up, so that it asks the table again only for another one:
// the packets of a batch mostly share an address. An IPv4 and an IPv6 address never match.
class LastAddress {
 public:
  template <size_t N>
  bool Is(std::span<const uint8_t, N> addr) const {
    return size_ == N && std::equal(addr.begin(), addr.end(), addr_.begin());
  }
  template <size_t N>
  void Set(std::span<const uint8_t, N> addr) {
    std::copy(addr.begin(), addr.end(), addr_.begin());
    size_ = N;
  }
  void Clear() { size_ = 0; }

 private:
  std::array<uint8_t, 16> addr_{};
  size_t size_ = 0;  // 0: none
};

}  // namespace awg::device
