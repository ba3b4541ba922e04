// The rtnetlink readers given messages as a kernel, a damaged one or a hostile one might send
// them: each message sits at the very end of an allocation of its own, so a read past what was
// received is a finding of the address sanitizer (scripts/test runs these under it).
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/iphlp/iphlp_linux.h"

namespace zivo::platform::iphlp::internal {
namespace {

using base::IpAddr;
using Bytes = std::vector<uint8_t>;

template <class T>
void Append(Bytes& b, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}

// An attribute: its header, `payload`, padded to four bytes unless `pad` is false (the last
// attribute of a message need not carry its padding).
Bytes Attr(uint16_t type, const Bytes& payload, bool pad = true) {
  Bytes b;
  Append(b, nlattr{.nla_len = static_cast<uint16_t>(sizeof(nlattr) + payload.size()),
                   .nla_type = type});
  b.insert(b.end(), payload.begin(), payload.end());
  while (pad && b.size() % 4 != 0)
    b.push_back(0);
  return b;
}
Bytes U32(uint32_t v) {
  Bytes b;
  Append(b, v);
  return b;
}
Bytes Ip(const char* text) {
  const IpAddr a = IpAddr::Parse(text).value();
  return Bytes(a.Bytes().begin(), a.Bytes().end());
}

// One next hop of RTA_MULTIPATH: its header, then its attributes.
Bytes Hop(int ifindex, const Bytes& attrs) {
  Bytes b;
  Append(b, rtnexthop{.rtnh_len = static_cast<unsigned short>(sizeof(rtnexthop) + attrs.size()),
                      .rtnh_ifindex = ifindex});
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A message of `type`: its family header, then `body`; nlmsg_len is all of it.
template <class H>
Bytes Message(uint16_t type, const H& header, const Bytes& body) {
  Bytes b;
  Append(b, nlmsghdr{.nlmsg_type = type});
  Append(b, header);
  b.insert(b.end(), body.begin(), body.end());
  reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = static_cast<uint32_t>(b.size());
  return b;
}

// `b` with its nlmsg_len set to `len`, cut to `len` bytes when `cut`.
Bytes WithLength(Bytes b, uint32_t len, bool cut = true) {
  if (cut)
    b.resize(len);
  reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = len;
  return b;
}

// The bytes of a receive, in an allocation of exactly their size.
class Received {
 public:
  explicit Received(const Bytes& b) : size_(b.size()), data_(new char[b.size()]) {
    std::memcpy(data_.get(), b.data(), b.size());
  }
  const nlmsghdr* nlh() const { return reinterpret_cast<const nlmsghdr*>(data_.get()); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

constexpr rtmsg kUnicast4{.rtm_family = AF_INET,
                          .rtm_dst_len = 24,
                          .rtm_table = RT_TABLE_MAIN,
                          .rtm_protocol = RTPROT_STATIC,
                          .rtm_type = RTN_UNICAST};

std::vector<Route> Rows(const Bytes& b) {
  const Received r(b);
  return RouteRows(r.nlh(), [](uint32_t) { return false; });
}

struct HopRow {
  uint32_t index;
  std::string via;  // empty: on-link
  bool operator==(const HopRow&) const = default;
};
std::vector<HopRow> Hops(const std::vector<Route>& rows) {
  std::vector<HopRow> out;
  for (const Route& r : rows)
    out.push_back({r.index, r.next_hop ? r.next_hop->ToString() : ""});
  return out;
}

TEST(RouteRows, NextHopsAreReadOnlyWhereTheyFit) {
  const Bytes dst = Attr(RTA_DST, Ip("203.0.113.0"));
  const Bytes hop2 = Hop(2, Attr(RTA_GATEWAY, Ip("10.1.0.2")));
  const Bytes hop3 = Hop(3, Attr(RTA_GATEWAY, Ip("10.2.0.2")));
  // RTA_VIA: a 16-bit family, then the address.
  Bytes via6;
  Append(via6, static_cast<uint16_t>(AF_INET6));
  const Bytes ll = Ip("fe80::1");
  via6.insert(via6.end(), ll.begin(), ll.end());
  const Bytes hop4 = Hop(4, Attr(RTA_VIA, via6));
  Bytes lying_hop = hop3;
  reinterpret_cast<rtnexthop*>(lying_hop.data())->rtnh_len = 200;
  Bytes short_hop = hop3;
  reinterpret_cast<rtnexthop*>(short_hop.data())->rtnh_len = 4;
  Bytes lying_gateway = Attr(RTA_GATEWAY, Ip("10.2.0.2"));
  reinterpret_cast<nlattr*>(lying_gateway.data())->nla_len = 40;

  struct Case {
    const char* name;
    Bytes multipath;  // the payload of RTA_MULTIPATH, the message's last attribute
    std::vector<HopRow> want;
  };
  const std::vector<Case> cases = {
      {"two hops", Concat({hop2, hop3}), {{2, "10.1.0.2"}, {3, "10.2.0.2"}}},
      {"one hop ending on the attribute's edge", hop2, {{2, "10.1.0.2"}}},
      {"an IPv6 neighbour of an IPv4 route", hop4, {{4, "fe80::1"}}},
      {"two bytes after the last hop", Concat({hop2, {0x20, 0x00}}), {{2, "10.1.0.2"}}},
      {"a hop header cut short",
       Concat({hop2, Bytes(hop3.begin(), hop3.begin() + 6)}),
       {{2, "10.1.0.2"}}},
      {"a hop longer than the list", Concat({hop2, lying_hop}), {{2, "10.1.0.2"}}},
      {"a hop shorter than its header", Concat({hop2, short_hop, hop3}), {{2, "10.1.0.2"}}},
      {"a gateway longer than its hop",
       Concat({hop2, Hop(3, lying_gateway)}),
       {{2, "10.1.0.2"}, {3, ""}}},
      {"no hop at all", {}, {{0, ""}}},
      {"three bytes", {1, 2, 3}, {{0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unpadded, so that the allocation ends where the list does.
    const Bytes msg =
        Message(RTM_NEWROUTE, kUnicast4, Concat({dst, Attr(RTA_MULTIPATH, c.multipath, false)}));
    const std::vector<Route> rows = Rows(msg);
    EXPECT_EQ(Hops(rows), c.want);
    for (const Route& r : rows)
      EXPECT_EQ(r.destination.ToString(), "203.0.113.0/24");
    // The DNS model's link watch and the route watch read the same messages.
    const Received r(msg);
    EXPECT_FALSE(IsDefaultRoute(r.nlh()));
  }
}

// Every reader, handed a message shorter than its family header, reads no further than the
// message and finds nothing in it.
TEST(NetlinkReaders, AMessageShorterThanItsHeaderYieldsNothing) {
  const Bytes route =
      Message(RTM_NEWROUTE,
              rtmsg{.rtm_family = AF_INET, .rtm_table = RT_TABLE_MAIN, .rtm_type = RTN_UNICAST},
              Attr(RTA_OIF, U32(2)));
  const Bytes link = Message(RTM_NEWLINK, ifinfomsg{.ifi_index = 5}, Attr(IFLA_MTU, U32(1500)));
  const Bytes dellink = Message(RTM_DELLINK, ifinfomsg{.ifi_index = 5}, {});
  const Bytes addr =
      Message(RTM_NEWADDR, ifaddrmsg{.ifa_family = AF_INET, .ifa_prefixlen = 24, .ifa_index = 5},
              Attr(IFA_LOCAL, Ip("192.0.2.2")));
  const Bytes neigh = Message(
      RTM_NEWNEIGH, ndmsg{.ndm_family = AF_INET, .ndm_ifindex = 5, .ndm_state = NUD_REACHABLE},
      Concat({Attr(NDA_DST, Ip("192.0.2.1")), Attr(NDA_LLADDR, {2, 0, 0, 0, 0, 1})}));

  // The whole messages are read, so that nothing below passes for want of a good message.
  ASSERT_EQ(Rows(route).size(), 1u);
  ASSERT_EQ(ParseLink(Received(link).nlh())->mtu, 1500u);
  ASSERT_EQ(ReadLinkNews(Received(dellink).data(), dellink.size()).gone, std::vector<uint32_t>{5});
  ASSERT_EQ(AddressRow(Received(addr).nlh(), AF_INET)->prefix.ToString(), "192.0.2.2/24");
  ASSERT_TRUE(NeighborRow(Received(neigh).nlh(), IpAddr::Parse("192.0.2.1").value(), 5));

  for (const uint32_t len :
       {uint32_t{MNL_NLMSG_HDRLEN}, uint32_t{MNL_NLMSG_HDRLEN + 1}, uint32_t{MNL_NLMSG_HDRLEN + 3},
        uint32_t{MNL_NLMSG_HDRLEN + 7}, uint32_t{MNL_NLMSG_HDRLEN + 11}}) {
    SCOPED_TRACE(len);
    if (len < MNL_NLMSG_HDRLEN + sizeof(rtmsg)) {
      EXPECT_TRUE(Rows(WithLength(route, len)).empty());
      EXPECT_FALSE(IsDefaultRoute(Received(WithLength(route, len)).nlh()));
    }
    if (len < MNL_NLMSG_HDRLEN + sizeof(ifinfomsg)) {
      EXPECT_FALSE(ParseLink(Received(WithLength(link, len)).nlh()));
      const Bytes cut = WithLength(dellink, len);
      EXPECT_TRUE(ReadLinkNews(Received(cut).data(), cut.size()).gone.empty());
    }
    if (len < MNL_NLMSG_HDRLEN + sizeof(ifaddrmsg)) {
      EXPECT_FALSE(AddressRow(Received(WithLength(addr, len)).nlh(), AF_INET));
    }
    if (len < MNL_NLMSG_HDRLEN + sizeof(ndmsg)) {
      EXPECT_FALSE(NeighborRow(Received(WithLength(neigh, len)).nlh(),
                               IpAddr::Parse("192.0.2.1").value(), 5));
    }
  }
}

// Lengths that claim more than was received: a message longer than the read, an attribute
// longer than its message, an attribute shorter than its own header.
TEST(NetlinkReaders, LyingLengthsReadNothingPastTheMessage) {
  Bytes mtu = Attr(IFLA_MTU, U32(1500));
  Bytes name = Attr(IFLA_IFNAME, {'e', 't', 'h', '0', 0});
  Bytes long_name = name;
  reinterpret_cast<nlattr*>(long_name.data())->nla_len = 64;
  Bytes tiny = Attr(IFLA_MTU, {});
  reinterpret_cast<nlattr*>(tiny.data())->nla_len = 2;

  const Bytes link = Message(RTM_NEWLINK, ifinfomsg{.ifi_index = 7}, Concat({mtu, long_name}));
  const std::optional<Link> l = ParseLink(Received(link).nlh());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->mtu, 1500u);
  EXPECT_EQ(l->name, "");
  const Bytes tiny_link = Message(RTM_NEWLINK, ifinfomsg{.ifi_index = 7}, Concat({tiny, name}));
  EXPECT_EQ(ParseLink(Received(tiny_link).nlh())->name, "");

  // A short IFA_LOCAL is no address; a short RTA_DST no destination.
  const Bytes addr =
      Message(RTM_NEWADDR, ifaddrmsg{.ifa_family = AF_INET6, .ifa_prefixlen = 64, .ifa_index = 5},
              Attr(IFA_LOCAL, Ip("192.0.2.2"), false));
  EXPECT_FALSE(AddressRow(Received(addr).nlh(), AF_INET6));
  const Bytes route = Message(RTM_NEWROUTE,
                              rtmsg{.rtm_family = AF_INET6,
                                    .rtm_dst_len = 64,
                                    .rtm_table = RT_TABLE_MAIN,
                                    .rtm_type = RTN_UNICAST},
                              Attr(RTA_DST, Ip("192.0.2.0"), false));
  const std::vector<Route> rows = Rows(route);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].destination.ToString(), "::/64");

  // A length that is no multiple of four: the message ends where its length says. The bytes up
  // to the next multiple are not its own (here they would read as an empty IFA_LOCAL).
  Bytes odd =
      Message(RTM_NEWADDR, ifaddrmsg{.ifa_family = AF_INET, .ifa_prefixlen = 24, .ifa_index = 5},
              Concat({Attr(IFA_LOCAL, Ip("192.0.2.2")), {0x04}}));
  ASSERT_EQ(odd.size() % 4, 1u);
  odd.insert(odd.end(), {0x00, IFA_LOCAL, 0x00});
  const std::optional<AddrRow> odd_row = AddressRow(Received(odd).nlh(), AF_INET);
  ASSERT_TRUE(odd_row);
  EXPECT_EQ(odd_row->prefix.ToString(), "192.0.2.2/24");

  // The watch's read: a message that claims more than the read holds ends it, and the messages
  // before it count.
  const Bytes gone5 = Message(RTM_DELLINK, ifinfomsg{.ifi_index = 5}, {});
  const Bytes gone6 = WithLength(Message(RTM_DELLINK, ifinfomsg{.ifi_index = 6}, {}), 200, false);
  const Bytes read = Concat({gone5, gone6});
  EXPECT_EQ(ReadLinkNews(Received(read).data(), read.size()).gone, std::vector<uint32_t>{5});
  // A default route in the same read tells of a new network.
  const Bytes def =
      Message(RTM_NEWROUTE,
              rtmsg{.rtm_family = AF_INET, .rtm_table = RT_TABLE_MAIN, .rtm_type = RTN_UNICAST},
              Attr(RTA_OIF, U32(2), false));
  const Bytes both = Concat({gone5, def});
  const LinkNews news = ReadLinkNews(Received(both).data(), both.size());
  EXPECT_TRUE(news.new_network);
  EXPECT_EQ(news.gone, std::vector<uint32_t>{5});
}

// A reader keeps only what it asked for: a neighbour of the other family whose first bytes are
// the address looked for is not it.
TEST(NetlinkReaders, ANeighbourOfAnotherFamilyIsNotTheOneAskedFor) {
  const Bytes v6 = Message(
      RTM_NEWNEIGH, ndmsg{.ndm_family = AF_INET6, .ndm_ifindex = 5, .ndm_state = NUD_REACHABLE},
      Concat({Attr(NDA_DST, Ip("c000:201::1")), Attr(NDA_LLADDR, {2, 0, 0, 0, 0, 1})}));
  EXPECT_FALSE(NeighborRow(Received(v6).nlh(), IpAddr::Parse("192.0.2.1").value(), 5));
  EXPECT_TRUE(NeighborRow(Received(v6).nlh(), IpAddr::Parse("c000:201::1").value(), 5));
  const Bytes addr4 =
      Message(RTM_NEWADDR, ifaddrmsg{.ifa_family = AF_INET, .ifa_prefixlen = 24, .ifa_index = 5},
              Attr(IFA_LOCAL, Ip("192.0.2.2")));
  EXPECT_FALSE(AddressRow(Received(addr4).nlh(), AF_INET6));
}

}  // namespace
}  // namespace zivo::platform::iphlp::internal
