#include "awg/device/allowed_ips.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace awg::device {

using zivo::base::Fail;
using zivo::base::IpAddr;
using zivo::base::IpPrefix;
using zivo::base::Result;

namespace internal {

struct TrieEntry {
  std::shared_ptr<void> peer;      // null: a branching node
  TrieEntries* entries = nullptr;  // the owner's list; set exactly when peer is
  std::array<std::unique_ptr<TrieEntry>, 2> child;
  // Where the pointer to this node lives: parent->child[parentBit], or the tree's root when
  // parent is null.
  TrieEntry* parent = nullptr;
  uint8_t parentBit = 0;
  uint8_t cidr = 0;
  uint8_t bitAtByte = 0;           // cidr / 8: the byte that holds bit number cidr
  uint8_t bitAtShift = 0;          // 7 - cidr % 8: brings that bit to the lowest place
  uint8_t addrLen = 0;             // 4 or 16
  std::array<uint8_t, 16> bits{};  // the prefix, every bit after the first cidr cleared
  TrieEntry* prevInPeer = nullptr;
  TrieEntry* nextInPeer = nullptr;
};

// The owners' lists, threaded through the nodes.
struct TrieList {
  static void Append(TrieEntry& n) {
    TrieEntries& l = *n.entries;
    n.prevInPeer = l.tail_;
    n.nextInPeer = nullptr;
    (l.tail_ ? l.tail_->nextInPeer : l.head_) = &n;
    l.tail_ = &n;
  }
  static void Unlink(TrieEntry& n) {
    if (!n.entries)
      return;
    TrieEntries& l = *n.entries;
    (n.prevInPeer ? n.prevInPeer->nextInPeer : l.head_) = n.nextInPeer;
    (n.nextInPeer ? n.nextInPeer->prevInPeer : l.tail_) = n.prevInPeer;
    n.prevInPeer = n.nextInPeer = nullptr;
    n.entries = nullptr;
  }
  static TrieEntry* Head(const TrieEntries& l) { return l.head_; }
  static TrieEntry* Tail(const TrieEntries& l) { return l.tail_; }
  static void Forget(TrieEntries& l) { l.head_ = l.tail_ = nullptr; }
};

namespace {

using Slot = std::unique_ptr<TrieEntry>;

template <class U>
U LoadBig(const uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little)
    v = std::byteswap(v);
  return v;
}

// How many leading bits two addresses of L bytes share: 0..8L.
template <size_t L>
int CommonBits(const uint8_t* a, const uint8_t* b) {
  if constexpr (L == 4) {
    return std::countl_zero(LoadBig<uint32_t>(a) ^ LoadBig<uint32_t>(b));
  } else {
    static_assert(L == 16);
    uint64_t hi = LoadBig<uint64_t>(a) ^ LoadBig<uint64_t>(b);
    if (hi != 0)
      return std::countl_zero(hi);
    return 64 + std::countl_zero(LoadBig<uint64_t>(a + 8) ^ LoadBig<uint64_t>(b + 8));
  }
}

int CommonBits(const TrieEntry& n, const uint8_t* addr) {
  return n.addrLen == 4 ? CommonBits<4>(n.bits.data(), addr) : CommonBits<16>(n.bits.data(), addr);
}

// Bit number `cidr` of the address: the child of `n` that the address belongs under. Only for
// nodes shorter than a full address.
int Choose(const TrieEntry& n, const uint8_t* addr) {
  return (addr[n.bitAtByte] >> n.bitAtShift) & 1;
}

std::unique_ptr<TrieEntry> NewNode(const uint8_t* addr, int addrLen, int cidr) {
  auto n = std::make_unique<TrieEntry>();
  n->addrLen = static_cast<uint8_t>(addrLen);
  std::memcpy(n->bits.data(), addr, addrLen);
  n->cidr = static_cast<uint8_t>(cidr);
  n->bitAtByte = static_cast<uint8_t>(cidr / 8);
  n->bitAtShift = static_cast<uint8_t>(7 - cidr % 8);
  for (int i = 0; i < addrLen; ++i)  // maskSelf
    n->bits[i] &= static_cast<uint8_t>(0xff00u >> std::clamp(cidr - i * 8, 0, 8));
  return n;
}

Slot& SlotOf(TrieEntry& n, Slot& root) {
  return n.parent ? n.parent->child[n.parentBit] : root;
}

// Links `n` into `slot`, which is parent->child[bit] (or the root when parent is null).
void Place(Slot& slot, TrieEntry* parent, int bit, std::unique_ptr<TrieEntry> n) {
  n->parent = parent;
  n->parentBit = static_cast<uint8_t>(bit);
  slot = std::move(n);
}

void GiveTo(TrieEntry& n, std::shared_ptr<void>& owner, TrieEntries& entries) {
  n.peer = std::move(owner);
  n.entries = &entries;
  TrieList::Append(n);
}

// The deepest node whose prefix contains the first `cidr` bits of `addr` and is no longer than
// them; exact when it is that very prefix.
template <size_t L>
std::pair<TrieEntry*, bool> NodePlacement(TrieEntry* root, const uint8_t* addr, int cidr) {
  TrieEntry* found = nullptr;
  for (TrieEntry* n = root; n && n->cidr <= cidr && CommonBits<L>(n->bits.data(), addr) >= n->cidr;
       n = n->child[Choose(*n, addr)].get()) {
    found = n;
    if (n->cidr == cidr)
      return {found, true};
  }
  return {found, false};
}

// `released` receives the reference of an owner that lost the prefix.
template <size_t L>
void Insert(Slot& root, const uint8_t* addr, int cidr, std::shared_ptr<void>& owner,
            TrieEntries& entries, std::shared_ptr<void>& released) {
  if (!root) {
    auto n = NewNode(addr, L, cidr);
    GiveTo(*n, owner, entries);
    Place(root, nullptr, 0, std::move(n));
    return;
  }
  auto [p, exact] = NodePlacement<L>(root.get(), addr, cidr);
  if (exact) {
    TrieList::Unlink(*p);
    released = std::move(p->peer);
    GiveTo(*p, owner, entries);
    return;
  }

  auto n = NewNode(addr, L, cidr);
  GiveTo(*n, owner, entries);
  TrieEntry* down = root.get();
  if (p) {
    int b = Choose(*p, addr);
    down = p->child[b].get();
    if (!down) {
      Place(p->child[b], p, b, std::move(n));
      return;
    }
  }

  // `n` takes down's place, either above it or beside it under a new branching node.
  Slot& slot = SlotOf(*down, root);
  int slotBit = down->parentBit;
  int c = std::min(cidr, CommonBits<L>(down->bits.data(), addr));
  std::unique_ptr<TrieEntry> downOwned = std::move(slot);
  if (c == cidr) {
    TrieEntry& above = *n;
    int b = Choose(above, downOwned->bits.data());
    Place(above.child[b], &above, b, std::move(downOwned));
    Place(slot, p, slotBit, std::move(n));
    return;
  }
  auto branch = NewNode(n->bits.data(), L, c);
  int bd = Choose(*branch, downOwned->bits.data());
  int bn = Choose(*branch, n->bits.data());
  Place(branch->child[bd], branch.get(), bd, std::move(downOwned));
  Place(branch->child[bn], branch.get(), bn, std::move(n));
  Place(slot, p, slotBit, std::move(branch));
}

// Removes the prefix of `n`: a node with two children stays as a branching node, a node with one
// child gives its place to it, and a leaf takes along a branching parent that it leaves with a
// single child.
void Remove(TrieEntry& n, Slot& root, std::shared_ptr<void>& released) {
  TrieList::Unlink(n);
  released = std::move(n.peer);
  if (n.child[0] && n.child[1])
    return;

  Slot& slot = SlotOf(n, root);
  TrieEntry* parent = n.parent;
  int bit = n.parentBit;
  std::unique_ptr<TrieEntry> self = std::move(slot);
  Slot& only = self->child[0] ? self->child[0] : self->child[1];
  if (only) {
    Place(slot, parent, bit, std::move(only));
    return;
  }
  if (!parent || parent->peer)
    return;

  Slot& parentSlot = SlotOf(*parent, root);
  TrieEntry* grandparent = parent->parent;
  int parentBit = parent->parentBit;
  std::unique_ptr<TrieEntry> parentOwned = std::move(parentSlot);
  Place(parentSlot, grandparent, parentBit, std::move(parentOwned->child[1 - bit]));
}

template <size_t L>
const std::shared_ptr<void>* Lookup(const TrieEntry* n, const uint8_t* addr) {
  const std::shared_ptr<void>* found = nullptr;
  while (n && CommonBits<L>(n->bits.data(), addr) >= n->cidr) {
    if (n->peer)
      found = &n->peer;
    if (n->bitAtByte == L)  // a full address has no children
      break;
    n = n->child[Choose(*n, addr)].get();
  }
  return found;
}

IpPrefix PrefixOf(const TrieEntry& n) {
  IpAddr addr;
  if (n.addrLen == 4) {
    addr = IpAddr::V4({n.bits[0], n.bits[1], n.bits[2], n.bits[3]});
  } else {
    addr = IpAddr::V6(n.bits);
  }
  return *IpPrefix::Make(addr, n.cidr);
}

template <class F>
void ForEachNode(const TrieEntry* n, int depth, F&& f) {
  if (!n)
    return;
  f(*n, depth);
  ForEachNode(n->child[0].get(), depth + 1, f);
  ForEachNode(n->child[1].get(), depth + 1, f);
}

std::optional<zivo::base::Error> CheckNode(const TrieEntry& n, int addrLen) {
  std::string at = PrefixOf(n).ToString();
  if (n.addrLen != addrLen || n.cidr > addrLen * 8 || n.bitAtByte != n.cidr / 8 ||
      n.bitAtShift != 7 - n.cidr % 8)
    return zivo::base::Errorf("{}: inconsistent length fields", at);
  for (int i = 0; i < 16; ++i) {
    int keep = i < addrLen ? std::clamp(n.cidr - i * 8, 0, 8) : 0;
    if (n.bits[i] & (0xffu >> keep))
      return zivo::base::Errorf("{}: host bits set", at);
  }
  if (!n.peer != !n.entries)
    return zivo::base::Errorf("{}: owner and list disagree", at);
  if (!n.peer && !(n.child[0] && n.child[1]))
    return zivo::base::Errorf("{}: branching node without two children", at);
  for (int b = 0; b < 2; ++b) {
    const TrieEntry* c = n.child[b].get();
    if (!c)
      continue;
    std::string cat = PrefixOf(*c).ToString();
    if (c->parent != &n || c->parentBit != b)
      return zivo::base::Errorf("{}: wrong parent link", cat);
    if (c->cidr <= n.cidr)
      return zivo::base::Errorf("{}: not longer than its parent {}", cat, at);
    if (CommonBits(n, c->bits.data()) < n.cidr || Choose(n, c->bits.data()) != b)
      return zivo::base::Errorf("{}: misplaced under {}", cat, at);
  }
  return std::nullopt;
}

}  // namespace

AllowedIPsCore::AllowedIPsCore() = default;

AllowedIPsCore::~AllowedIPsCore() {
  // Owners may outlive the table: leave no list pointing into nodes about to go.
  for (const Slot* root : {&ipv4_, &ipv6_})
    ForEachNode(root->get(), 0, [](const TrieEntry& n, int) {
      if (n.entries)
        TrieList::Forget(*n.entries);
    });
}

void AllowedIPsCore::Insert(const IpPrefix& prefix, std::shared_ptr<void> owner,
                            TrieEntries& entries) {
  if (!owner)
    std::abort();                  // a node without an owner would be taken for a branching node
  std::shared_ptr<void> released;  // dropped after the lock
  std::unique_lock lock(mu_);
  const uint8_t* addr = prefix.Addr().Bytes().data();
  if (prefix.Addr().Is4())
    internal::Insert<4>(ipv4_, addr, prefix.Bits(), owner, entries, released);
  else
    internal::Insert<16>(ipv6_, addr, prefix.Bits(), owner, entries, released);
}

void AllowedIPsCore::Remove(const IpPrefix& prefix, const TrieEntries& entries) {
  std::shared_ptr<void> released;
  std::unique_lock lock(mu_);
  const uint8_t* addr = prefix.Addr().Bytes().data();
  bool is4 = prefix.Addr().Is4();
  Slot& root = is4 ? ipv4_ : ipv6_;
  auto [n, exact] = is4 ? NodePlacement<4>(root.get(), addr, prefix.Bits())
                        : NodePlacement<16>(root.get(), addr, prefix.Bits());
  if (exact && n->entries == &entries)
    internal::Remove(*n, root, released);
}

void AllowedIPsCore::RemoveByPeer(TrieEntries& entries) {
  std::shared_ptr<void> kept;  // one reference to the owner, dropped after the lock
  std::unique_lock lock(mu_);
  for (TrieEntry* n = TrieList::Head(entries); n;) {
    TrieEntry* next = n->nextInPeer;
    std::shared_ptr<void> released;
    internal::Remove(*n, n->addrLen == 4 ? ipv4_ : ipv6_, released);
    if (!kept)
      kept = std::move(released);
    n = next;
  }
}

std::shared_ptr<void> AllowedIPsCore::Lookup(std::span<const uint8_t, 4> ip) const {
  std::shared_lock lock(mu_);
  const std::shared_ptr<void>* p = internal::Lookup<4>(ipv4_.get(), ip.data());
  return p ? *p : nullptr;
}

std::shared_ptr<void> AllowedIPsCore::Lookup(std::span<const uint8_t, 16> ip) const {
  std::shared_lock lock(mu_);
  const std::shared_ptr<void>* p = internal::Lookup<16>(ipv6_.get(), ip.data());
  return p ? *p : nullptr;
}

void AllowedIPsCore::EntriesForPeer(const TrieEntries& entries,
                                    const std::function<bool(const IpPrefix&)>& yield) const {
  std::shared_lock lock(mu_);
  for (const TrieEntry* n = TrieList::Head(entries); n; n = n->nextInPeer)
    if (!yield(PrefixOf(*n)))
      return;
}

Result<std::vector<AllowedIPsNode>> AllowedIPsCore::Inspect() const {
  std::shared_lock lock(mu_);
  std::vector<AllowedIPsNode> out;
  std::unordered_set<const TrieEntry*> owned;
  std::unordered_set<const TrieEntries*> lists;
  std::optional<zivo::base::Error> err;
  for (auto [root, len] : {std::pair{ipv4_.get(), 4}, std::pair{ipv6_.get(), 16}}) {
    if (root && root->parent)
      return Fail("root has a parent");
    ForEachNode(root, 0, [&](const TrieEntry& n, int depth) {
      if (!err)
        err = CheckNode(n, len);
      out.push_back({PrefixOf(n), !n.peer, depth});
      if (n.entries) {
        owned.insert(&n);
        lists.insert(n.entries);
      }
    });
  }
  if (err)
    return Fail(*err);

  size_t listed = 0;
  for (const TrieEntries* l : lists) {
    const TrieEntry* prev = nullptr;
    for (const TrieEntry* n = TrieList::Head(*l); n; prev = n, n = n->nextInPeer, ++listed) {
      if (!owned.contains(n) || n->entries != l || n->prevInPeer != prev)
        return Fail("owner list holds a node that is not its own: {}", PrefixOf(*n).ToString());
    }
    if (TrieList::Tail(*l) != prev)
      return Fail("owner list tail is not its last node");
  }
  if (listed != owned.size())
    return Fail("{} owned nodes, {} in the owners' lists", owned.size(), listed);
  return out;
}

}  // namespace internal
}  // namespace awg::device
