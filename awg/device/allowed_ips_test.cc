/*
 * Tests AllowedIPs through its typed face. It covers longest-prefix lookup, host-bit masking,
 * moves between owners, the rules for removal, the tree's shape with its branching nodes, and the
 * split between families. It also covers early stop in EntriesForPeer, where owners are destroyed,
 * owners outliving their table, a randomized comparison with a brute-force model, and lookups
 * running beside writers. Shape turns Inspect's preorder into indented strings, so an expected
 * tree reads as a picture. Each call to Shape or Inspect also checks every invariant.
 */
#include "awg/device/allowed_ips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace awg::device {
namespace {

using zivo::base::IpAddr;
using zivo::base::IpPrefix;

// Stands in for the peer.
struct Owner {
  explicit Owner(std::string n) : name(std::move(n)) {}
  // onDestroy lets a test see when the last reference dies and read the table from inside the
  // destructor.
  ~Owner() {
    if (onDestroy)
      onDestroy();
  }
  std::string name;
  TrieEntries trieEntries;
  std::function<void()> onDestroy;
};
using Table = AllowedIPs<Owner>;

IpPrefix P(std::string_view text) {
  auto p = IpPrefix::Parse(text);
  EXPECT_TRUE(p) << text;
  return *p;
}
IpAddr A(std::string_view text) {
  auto a = IpAddr::Parse(text);
  EXPECT_TRUE(a) << text;
  return *a;
}

// "none" stands for no owner, so expectations compare names only.
std::string NameAt(const Table& t, std::string_view ip) {
  auto o = t.Lookup(A(ip));
  return o ? o->name : "none";
}

std::vector<std::string> Entries(const Table& t, const Owner& o) {
  std::vector<std::string> out;
  t.EntriesForPeer(o, [&](const IpPrefix& p) {
    out.push_back(p.ToString());
    return true;
  });
  return out;
}

std::vector<std::string> Shape(const Table& t) {
  auto nodes = t.Inspect();
  EXPECT_TRUE(nodes) << nodes.error().Text();
  std::vector<std::string> out;
  if (nodes)
    for (const auto& n : *nodes)
      out.push_back(std::string(n.depth, ' ') + n.prefix.ToString() + (n.branching ? " *" : ""));
  return out;
}

// Each test gets fresh owners A and B and an empty table. The table is declared last, so it is
// destroyed before the owners.
class AllowedIPsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Owner> a_ = std::make_shared<Owner>("A");
  std::shared_ptr<Owner> b_ = std::make_shared<Owner>("B");
  Table table_;
};

TEST_F(AllowedIPsTest, EmptyTableFindsNothing) {
  for (const char* ip : {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "2001:db8::1"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(NameAt(table_, ip), "none");
  }
  EXPECT_EQ(Shape(table_), std::vector<std::string>{});
}

TEST_F(AllowedIPsTest, LongestPrefixWins) {
  table_.Insert(P("0.0.0.0/0"), a_);
  table_.Insert(P("10.0.0.0/8"), b_);
  table_.Insert(P("10.1.0.0/16"), a_);
  table_.Insert(P("10.1.2.3/32"), b_);
  struct {
    const char* ip;
    const char* want;
  } cases[] = {
      {"10.1.2.3", "B"}, {"10.1.2.4", "A"},        {"10.2.0.1", "B"},     {"11.0.0.1", "A"},
      {"0.0.0.0", "A"},  {"255.255.255.255", "A"}, {"::a01:203", "none"},  // IPv6 has a tree of its
                                                                           // own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(NameAt(table_, c.ip), c.want);
  }

  table_.RemoveByPeer(*b_);
  EXPECT_EQ(NameAt(table_, "10.1.2.3"), "A");
  EXPECT_EQ(NameAt(table_, "10.2.0.1"), "A");
  EXPECT_EQ(Entries(table_, *b_), std::vector<std::string>{});
  EXPECT_EQ(Entries(table_, *a_), (std::vector<std::string>{"0.0.0.0/0", "10.1.0.0/16"}));
}

TEST_F(AllowedIPsTest, InsertStoresTheMaskedPrefix) {
  table_.Insert(P("10.1.2.3/8"), a_);
  table_.Insert(P("2001:db8:ffff::1/33"), a_);
  // Bit 32 is the top bit of ffff, so /33 keeps 8000. 7fff lacks that bit, so 2001:db8:7fff::5
  // lies outside the prefix.
  EXPECT_EQ(Entries(table_, *a_), (std::vector<std::string>{"10.0.0.0/8", "2001:db8:8000::/33"}));
  EXPECT_EQ(NameAt(table_, "10.200.0.1"), "A");
  EXPECT_EQ(NameAt(table_, "2001:db8:8000::5"), "A");
  EXPECT_EQ(NameAt(table_, "2001:db8:7fff::5"), "none");
}

TEST_F(AllowedIPsTest, InsertMovesAPrefixToItsNewOwner) {
  table_.Insert(P("192.168.1.0/24"), a_);
  table_.Insert(P("172.16.0.0/12"), a_);
  table_.Insert(P("fd00::/8"), b_);
  // Masks to the same /24, so the node moves from A to B and joins the end of B's list, after
  // fd00::/8.
  table_.Insert(P("192.168.1.77/24"), b_);

  EXPECT_EQ(Entries(table_, *a_), std::vector<std::string>{"172.16.0.0/12"});
  EXPECT_EQ(Entries(table_, *b_), (std::vector<std::string>{"fd00::/8", "192.168.1.0/24"}));
  EXPECT_EQ(NameAt(table_, "192.168.1.1"), "B");

  // Inserting again for the same owner moves the prefix to the end of its list.
  table_.Insert(P("fd00::/8"), b_);
  EXPECT_EQ(Entries(table_, *b_), (std::vector<std::string>{"192.168.1.0/24", "fd00::/8"}));
  // Moves relink the owners' lists; Inspect checks that each list still holds only its own nodes.
  EXPECT_TRUE(table_.Inspect());
}

TEST_F(AllowedIPsTest, RemoveNeedsTheOwnerAndTheExactLength) {
  table_.Insert(P("10.0.0.0/8"), a_);
  table_.Insert(P("10.0.0.0/16"), b_);
  // Taken as reference: each miss below must leave the tree and both lookups unchanged.
  const auto before = Shape(table_);
  struct {
    const char* prefix;
    const Owner* owner;
  } misses[] = {
      {"10.0.0.0/8", b_.get()},   // another owner's
      {"10.0.0.0/9", a_.get()},   // present only with another length
      {"10.0.0.0/24", b_.get()},  // longer than any node on the path
      {"0.0.0.0/0", a_.get()},    // not present at all
      {"::/0", a_.get()},         // the other family
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.prefix);
    table_.Remove(P(m.prefix), *m.owner);
    EXPECT_EQ(Shape(table_), before);
    EXPECT_EQ(NameAt(table_, "10.0.1.1"), "B");
    EXPECT_EQ(NameAt(table_, "10.1.1.1"), "A");
  }

  table_.Remove(P("10.0.1.2/16"), *b_);  // host bits do not matter
  EXPECT_EQ(NameAt(table_, "10.0.1.1"), "A");
  EXPECT_EQ(Entries(table_, *b_), std::vector<std::string>{});
}

TEST_F(AllowedIPsTest, BranchingNodeAppearsAndCollapses) {
  table_.Insert(P("10.0.0.1/32"), a_);
  table_.Insert(P("10.0.0.2/32"), a_);
  EXPECT_EQ(Shape(table_),
            (std::vector<std::string>{"10.0.0.0/30 *", " 10.0.0.1/32", " 10.0.0.2/32"}));
  EXPECT_EQ(NameAt(table_, "10.0.0.3"), "none");

  table_.Remove(P("10.0.0.1/32"), *a_);
  EXPECT_EQ(Shape(table_), std::vector<std::string>{"10.0.0.2/32"});
  EXPECT_EQ(NameAt(table_, "10.0.0.2"), "A");

  // A branching node that is given an owner stays when one of its children goes.
  table_.Insert(P("10.0.0.1/32"), a_);
  // This hits the recreated branching /30 exactly and gives it owner B. Being owned, it then
  // survives the loss of a child, and it now answers for 10.0.0.2.
  table_.Insert(P("10.0.0.0/30"), b_);
  table_.Remove(P("10.0.0.2/32"), *a_);
  EXPECT_EQ(Shape(table_), (std::vector<std::string>{"10.0.0.0/30", " 10.0.0.1/32"}));
  EXPECT_EQ(NameAt(table_, "10.0.0.2"), "B");

  // A node with two children that loses its owner turns into a branching node.
  table_.Insert(P("10.0.0.2/32"), a_);
  // The /30 still has two children, so losing its owner turns it back into a branching node
  // instead of removing it.
  table_.Remove(P("10.0.0.0/30"), *b_);
  EXPECT_EQ(Shape(table_),
            (std::vector<std::string>{"10.0.0.0/30 *", " 10.0.0.1/32", " 10.0.0.2/32"}));
  EXPECT_EQ(NameAt(table_, "10.0.0.3"), "none");
}

TEST_F(AllowedIPsTest, FamiliesLiveInSeparateTrees) {
  table_.Insert(P("::ffff:10.0.0.0/104"), a_);
  EXPECT_EQ(NameAt(table_, "10.0.0.1"), "none");
  EXPECT_EQ(NameAt(table_, "::ffff:10.0.0.1"), "A");

  table_.Insert(P("::/0"), b_);
  table_.Insert(P("0.0.0.0/0"), b_);
  EXPECT_EQ(NameAt(table_, "10.0.0.1"), "B");
  EXPECT_EQ(NameAt(table_, "::ffff:10.0.0.1"), "A");
  EXPECT_EQ(NameAt(table_, "::ffff:11.0.0.1"), "B");
  EXPECT_EQ(Entries(table_, *b_), (std::vector<std::string>{"::/0", "0.0.0.0/0"}));

  // The raw-byte overload used by the packet paths agrees with the IpAddr one.
  const uint8_t v4[4] = {10, 0, 0, 1};
  EXPECT_EQ(table_.Lookup(std::span<const uint8_t, 4>(v4)), b_);
}

TEST_F(AllowedIPsTest, EntriesForPeerStopsWhenTheCallbackSaysSo) {
  table_.Insert(P("10.0.0.0/8"), a_);
  table_.Insert(P("11.0.0.0/8"), a_);
  table_.Insert(P("12.0.0.0/8"), a_);
  std::vector<std::string> seen;
  table_.EntriesForPeer(*a_, [&](const IpPrefix& p) {
    seen.push_back(p.ToString());
    // Returning false after the first prefix ends the walk.
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"10.0.0.0/8"});
}

TEST_F(AllowedIPsTest, AnOwnerDiesOutsideTheLock) {
  // The owner's last reference is the table's; its destructor reads the table, which would
  // deadlock if the reference were dropped under the write lock.
  auto doomed = std::make_shared<Owner>("C");
  bool ran = false;
  doomed->onDestroy = [&] {
    EXPECT_EQ(NameAt(table_, "10.0.0.1"), "B");
    ran = true;
  };
  table_.Insert(P("10.0.0.0/8"), std::move(doomed));
  // Moving the /8 to B releases C's only reference. Its destructor has run, and could read the
  // table, by the time Insert returns.
  table_.Insert(P("10.0.0.0/8"), b_);
  EXPECT_TRUE(ran);

  auto doomed2 = std::make_shared<Owner>("D");
  doomed2->onDestroy = [&] { EXPECT_EQ(NameAt(table_, "11.0.0.1"), "none"); };
  // d stays valid after the move because the table holds D until RemoveByPeer.
  Owner& d = *doomed2;
  table_.Insert(P("11.0.0.0/8"), std::move(doomed2));
  table_.Insert(P("11.1.0.0/16"), b_);
  table_.RemoveByPeer(d);
}

TEST(AllowedIPs, OwnersOutliveTheirTable) {
  auto a = std::make_shared<Owner>("A");
  {
    Table t;
    t.Insert(P("10.0.0.0/8"), a);
    t.Insert(P("::/0"), a);
  }
  // The first table's destructor emptied A's list, so A lists only what this second table gives
  // it.
  Table t;
  t.Insert(P("11.0.0.0/8"), a);
  EXPECT_EQ(Entries(t, *a), std::vector<std::string>{"11.0.0.0/8"});
}

// Random operations on overlapping prefixes, each followed by the invariant check and a
// comparison with a brute-force longest-prefix match over a plain list.
TEST(AllowedIPs, MatchesBruteForce) {
  // A fixed seed makes every run, and any failure, repeat exactly.
  std::mt19937 rng(20240611);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Few distinct byte values, so prefixes share long runs of bits and nest.
  auto randomAddr = [&](bool v6) {
    static const uint8_t kBytes[] = {0x00, 0x0a, 0x80, 0xc0, 0xff};
    // Three bytes in four come from the small set; the rest are fully random.
    auto byte = [&] { return pick(4) ? kBytes[pick(5)] : static_cast<uint8_t>(rng()); };
    if (!v6)
      return IpAddr::V4({byte(), byte(), byte(), byte()});
    std::array<uint8_t, 16> b;
    for (auto& x : b)
      x = byte();
    if (pick(8) == 0)  // now and then an IPv4-mapped address
      b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, byte(), byte(), byte(), byte()};
    return IpAddr::V6(b);
  };

  std::vector<std::shared_ptr<Owner>> owners;
  for (const char* n : {"A", "B", "C", "D"})
    owners.push_back(std::make_shared<Owner>(n));
  // The model: each owner's prefixes (masked) in list order.
  std::map<std::string, std::vector<IpPrefix>> model;
  // Every masked prefix ever inserted, never pruned, so removals also aim at prefixes that are
  // already gone.
  std::vector<IpPrefix> seen;

  auto ownerOf = [&](const IpPrefix& p) -> std::string {
    for (auto& [name, list] : model)
      if (std::find(list.begin(), list.end(), p) != list.end())
        return name;
    return "";
  };
  // Only prefixes of the same family count, and the strictly longest one wins. A masked prefix has
  // at most one owner in the model, so no two can tie.
  auto bruteLookup = [&](const IpAddr& ip) -> std::string {
    std::string best = "none";
    int bestBits = -1;
    for (auto& [name, list] : model)
      for (const auto& p : list)
        if (p.Addr().Is4() == ip.Is4() && p.Contains(ip) && p.Bits() > bestBits) {
          best = name;
          bestBits = p.Bits();
        }
    return best;
  };

  Table table;
  for (int step = 0; step < 1500; ++step) {
    int op = pick(20);
    auto& owner = owners[pick(4)];
    // Twelve draws in twenty insert (always while nothing was inserted), seven remove one prefix,
    // and one clears an owner.
    if (op < 12 || seen.empty()) {
      bool v6 = pick(2);
      IpPrefix p = *IpPrefix::Make(randomAddr(v6), pick(v6 ? 129 : 33));
      table.Insert(p, owner);
      IpPrefix m = p.Masked();
      // This mirrors Insert: the prefix leaves any owner's list and goes to the end of the new
      // owner's list.
      for (auto& [name, list] : model)
        std::erase(list, m);
      model[owner->name].push_back(m);
      seen.push_back(m);
    } else if (op < 19) {
      const IpPrefix& p = seen[pick(static_cast<int>(seen.size()))];
      // Half the time the right owner, else whoever was drawn.
      std::string who = pick(2) ? ownerOf(p) : owner->name;
      // who is empty when the prefix is no longer owned; the search then fails and owner A is
      // used.
      auto it = std::find_if(owners.begin(), owners.end(), [&](auto& o) { return o->name == who; });
      if (it == owners.end())
        it = owners.begin();
      table.Remove(p, **it);
      // The model changes only when the chosen owner really holds the prefix, as Remove requires.
      if (ownerOf(p) == (*it)->name)
        std::erase(model[(*it)->name], p);
    } else {
      table.RemoveByPeer(*owner);
      model[owner->name].clear();
    }

    SCOPED_TRACE(step);
    auto nodes = table.Inspect();
    ASSERT_TRUE(nodes) << nodes.error().Text();
    for (auto& o : owners) {
      std::vector<std::string> want;
      for (const auto& p : model[o->name])
        want.push_back(p.ToString());
      // ASSERT stops at the first mismatch, so the trace names the step that broke.
      ASSERT_EQ(Entries(table, *o), want) << o->name;
    }
    for (int i = 0; i < 20; ++i) {
      IpAddr ip = randomAddr(pick(2));
      if (i < 5 && !seen.empty())  // inside a known prefix, host bits random
        ip = seen[pick(static_cast<int>(seen.size()))].Addr();
      ASSERT_EQ(NameAt(table, ip.ToString()), bruteLookup(ip)) << ip.ToString();
    }
  }
}

// Lookups from several threads while the table is rewritten: every answer is one of the owners
// the prefix ever had, and the run is clean under the thread sanitizer.
TEST(AllowedIPs, LookupsRunBesideWriters) {
  Table table;
  auto a = std::make_shared<Owner>("A");
  auto b = std::make_shared<Owner>("B");
  table.Insert(P("0.0.0.0/0"), a);
  // Counts readers still running. The writer loops until all have finished, so every lookup
  // overlaps writes.
  std::atomic<int> running{4};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      const uint8_t ip[4] = {10, 0, static_cast<uint8_t>(r), 1};
      for (int i = 0; i < 20000; ++i) {
        auto o = table.Lookup(std::span<const uint8_t, 4>(ip));
        if (o != a && o != b)
          bad++;
      }
      running--;
    });
  for (int i = 0; running.load() > 0; ++i) {
    // Each round moves the /8 between owners, adds B's /24, removes the /8 from the owner just
    // given it, then clears B.
    table.Insert(P("10.0.0.0/8"), i % 2 ? a : b);
    table.Insert(P("10.0.1.0/24"), b);
    table.Remove(P("10.0.0.0/8"), i % 2 ? *a : *b);
    table.RemoveByPeer(*b);
  }
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(bad.load(), 0);
  // After the concurrent rewrites, Inspect checks that the trees and lists are still consistent.
  EXPECT_TRUE(table.Inspect());
}

}  // namespace
}  // namespace awg::device
