// What the rule-change benchmarks share: the split tunnel's scattered blocks and the tracked UDP
// flows through them, put in the connection tracking table directly (of the namespace the caller
// is in). For benchmarks only.
#pragma once

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>

#include <cstdint>
#include <set>
#include <vector>

#include "base/netaddr/netaddr.h"

namespace zivo::svc::bench {

// `n` distinct /24 blocks, a golden-ratio stride apart over the unicast space outside 10/8,
// 127/8 and 192.0.2.0/24 (the labs' link): the same ones in every run.
inline std::vector<uint32_t> Spread(size_t n) {
  std::set<uint32_t> picked;
  for (uint64_t i = 0; picked.size() < n; ++i) {
    const auto a = static_cast<uint32_t>(0x01000000u + (i * 0x9E3779B1u) % 0xDF000000u) & ~0xFFu;
    if ((a >> 24) != 10 && (a >> 24) != 127 && a != 0xC0000200u)
      picked.insert(a);
  }
  return {picked.begin(), picked.end()};
}

inline base::IpAddr Addr(uint32_t a) {
  return base::IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                           static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
}

inline void Tuple(nlmsghdr* nlh, uint16_t type, uint32_t src, uint32_t dst, uint16_t sport,
                  uint16_t dport) {
  nlattr* tuple = mnl_attr_nest_start(nlh, type);
  nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
  mnl_attr_put_u32(nlh, CTA_IP_V4_SRC, htonl(src));
  mnl_attr_put_u32(nlh, CTA_IP_V4_DST, htonl(dst));
  mnl_attr_nest_end(nlh, ip);
  nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
  mnl_attr_put_u8(nlh, CTA_PROTO_NUM, IPPROTO_UDP);
  mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(sport));
  mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dport));
  mnl_attr_nest_end(nlh, proto);
  mnl_attr_nest_end(nlh, tuple);
}

// Sends one request and waits for its acknowledgement; false on an error.
inline bool Ask(mnl_socket* nl, nlmsghdr* nlh, mnl_cb_t cb = nullptr, void* data = nullptr) {
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
    return false;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n <= 0)
      return false;
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq,
                              mnl_socket_get_portid(nl), cb, data);
    if (rc <= MNL_CB_STOP)
      return rc == MNL_CB_STOP;
  }
}

inline nlmsghdr* Header(char* buf, uint16_t type, uint16_t flags, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_INET;
  nfg->version = NFNETLINK_V0;
  return nlh;
}

// UDP flows from `self` to `n` addresses inside `blocks`; false on an error.
inline bool Track(uint32_t self, const std::vector<uint32_t>& blocks, size_t n) {
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
    return false;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  bool ok = true;
  for (size_t i = 0; i < n && ok; ++i) {
    const uint32_t dst = blocks[i % blocks.size()] | static_cast<uint32_t>(1 + i / blocks.size());
    const auto sport = static_cast<uint16_t>(20000 + i % 40000);
    nlmsghdr* nlh = Header(buf.data(), IPCTNL_MSG_CT_NEW, NLM_F_CREATE | NLM_F_EXCL,
                           static_cast<uint32_t>(i + 1));
    Tuple(nlh, CTA_TUPLE_ORIG, self, dst, sport, 443);
    Tuple(nlh, CTA_TUPLE_REPLY, dst, self, 443, sport);
    mnl_attr_put_u32(nlh, CTA_TIMEOUT, htonl(3600));
    mnl_attr_put_u32(nlh, CTA_STATUS, htonl(IPS_CONFIRMED | IPS_SEEN_REPLY | IPS_ASSURED));
    ok = Ask(nl, nlh);
  }
  mnl_socket_close(nl);
  return ok;
}

}  // namespace zivo::svc::bench
