// The connection tracking reader given entries as the kernel sends them and as a damaged or
// hostile one might: each message sits at the very end of an allocation of its own, so a read
// past what was received is a finding of the address sanitizer (scripts/test runs these under
// it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/wfp/nft_linux.h"

namespace zivo::platform::wfp::internal {
namespace {

using Bytes = std::vector<uint8_t>;

template <class T>
void Append(Bytes& b, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof v);
}
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}
// An attribute, padded to four bytes unless `pad` is false; a nest when `nest`.
Bytes Attr(uint16_t type, const Bytes& payload, bool pad = true, bool nest = false) {
  Bytes b;
  Append(b, nlattr{.nla_len = static_cast<uint16_t>(sizeof(nlattr) + payload.size()),
                   .nla_type = static_cast<uint16_t>(type | (nest ? NLA_F_NESTED : 0))});
  b.insert(b.end(), payload.begin(), payload.end());
  while (pad && b.size() % 4 != 0)
    b.push_back(0);
  return b;
}
Bytes Nest(uint16_t type, std::initializer_list<Bytes> attrs) {
  return Attr(type, Concat(attrs), true, true);
}
Bytes U8(uint8_t v) {
  return {v};
}
Bytes Be16(uint16_t v) {
  Bytes b;
  Append(b, htons(v));
  return b;
}
Bytes Ip4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {a, b, c, d};
}

// A conntrack entry's message: nfgenmsg of `family`, then `attrs`, nlmsg_len all of it.
Bytes Entry(uint8_t family, const Bytes& attrs) {
  Bytes b;
  Append(b, nlmsghdr{.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW});
  Append(b, nfgenmsg{.nfgen_family = family, .version = NFNETLINK_V0});
  b.insert(b.end(), attrs.begin(), attrs.end());
  reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = static_cast<uint32_t>(b.size());
  return b;
}

// The tuple of a UDP flow from 192.0.2.2:5353 to 198.51.100.1:53, its protocol part `proto`.
Bytes Tuple(uint16_t type, const Bytes& src, const Bytes& dst, const Bytes& proto) {
  return Nest(type, {Nest(CTA_TUPLE_IP, {Attr(CTA_IP_V4_SRC, src), Attr(CTA_IP_V4_DST, dst)}),
                     Nest(CTA_TUPLE_PROTO, {proto})});
}
Bytes Udp(const Bytes& num, const Bytes& sport, const Bytes& dport) {
  return Concat(
      {Attr(CTA_PROTO_NUM, num), Attr(CTA_PROTO_SRC_PORT, sport), Attr(CTA_PROTO_DST_PORT, dport)});
}

std::vector<Tracked> Read(const Bytes& b) {
  std::unique_ptr<char[]> data(new char[b.size()]);
  std::memcpy(data.get(), b.data(), b.size());
  std::vector<Tracked> out;
  EXPECT_EQ(OnTracked(reinterpret_cast<const nlmsghdr*>(data.get()), &out), MNL_CB_OK);
  return out;
}

TEST(OnTracked, ReadsOnlyWhatWasReceived) {
  const Bytes udp = Udp(U8(IPPROTO_UDP), Be16(5353), Be16(53));
  const Bytes orig = Tuple(CTA_TUPLE_ORIG, Ip4(192, 0, 2, 2), Ip4(198, 51, 100, 1), udp);
  const Bytes reply = Tuple(CTA_TUPLE_REPLY, Ip4(198, 51, 100, 1), Ip4(192, 0, 2, 2),
                            Udp(U8(IPPROTO_UDP), Be16(53), Be16(5353)));
  // CTA_ZONE last and without its padding: the copy kept for the deletion is padded all the same.
  const Bytes zone = Attr(CTA_ZONE, Be16(7), false);

  const std::vector<Tracked> whole = Read(Entry(AF_INET, Concat({orig, reply, zone})));
  ASSERT_EQ(whole.size(), 1u);
  const Tracked& t = whole[0];
  EXPECT_EQ(t.src.ToString(), "192.0.2.2");
  EXPECT_EQ(t.dst.ToString(), "198.51.100.1");
  EXPECT_EQ(t.reply_src.ToString(), "198.51.100.1");
  EXPECT_EQ(t.reply_dst.ToString(), "192.0.2.2");
  EXPECT_EQ(t.protocol, IPPROTO_UDP);
  EXPECT_EQ(t.sport, 5353);
  EXPECT_EQ(t.dport, 53);
  EXPECT_EQ(t.tuple, std::string(orig.begin(), orig.end()));
  Bytes padded = zone;
  padded.resize(8);
  EXPECT_EQ(t.zone, std::string(padded.begin(), padded.end()));

  Bytes lying_tuple = orig;
  reinterpret_cast<nlattr*>(lying_tuple.data())->nla_len = 400;
  struct Case {
    const char* name;
    Bytes message;
    size_t entries;
    uint16_t sport = 0;
  };
  const Bytes entry = Entry(AF_INET, Concat({orig, reply}));
  auto cut = [](Bytes b, uint32_t len) {
    b.resize(len);
    reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = len;
    return b;
  };
  const std::vector<Case> cases = {
      {"the header alone", cut(entry, MNL_NLMSG_HDRLEN), 0},
      {"half the family header", cut(entry, MNL_NLMSG_HDRLEN + 2), 0},
      {"a protocol number without its byte",
       Entry(AF_INET, Concat({Tuple(CTA_TUPLE_ORIG, Ip4(192, 0, 2, 2), Ip4(198, 51, 100, 1),
                                    Attr(CTA_PROTO_NUM, {}, false)),
                              reply})),
       0},
      {"a port of one byte",
       Entry(AF_INET, Concat({Tuple(CTA_TUPLE_ORIG, Ip4(192, 0, 2, 2), Ip4(198, 51, 100, 1),
                                    Concat({Attr(CTA_PROTO_NUM, U8(IPPROTO_UDP)),
                                            Attr(CTA_PROTO_DST_PORT, Be16(53)),
                                            Attr(CTA_PROTO_SRC_PORT, U8(9), false)})),
                              reply})),
       1, 0},
      {"an address of three bytes",
       Entry(AF_INET,
             Concat({Tuple(CTA_TUPLE_ORIG, {192, 0, 2}, Ip4(198, 51, 100, 1), udp), reply})),
       0},
      {"a tuple longer than the message", Entry(AF_INET, Concat({reply, lying_tuple})), 0},
      {"an entry of another family", Entry(AF_BRIDGE, Concat({orig, reply})), 0},
      {"the whole entry", entry, 1, 5353},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Tracked> got = Read(c.message);
    ASSERT_EQ(got.size(), c.entries);
    if (!got.empty()) {
      EXPECT_EQ(got[0].sport, c.sport);
    }
  }
}

}  // namespace
}  // namespace zivo::platform::wfp::internal
