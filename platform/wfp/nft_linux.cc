#include "platform/wfp/nft_linux.h"

#include <ifaddrs.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "platform/hostnet/hostnet.h"
#include "platform/wfp/commits.h"
#include "platform/wfp/nft.h"

namespace zivo::platform::wfp {
namespace {

using base::Fail;
using base::Result;
using internal::CheckCondition;

// Runs `batch`; what it printed goes to `output`, when given.
Result<void> RunNft(const std::string& batch, std::string* output = nullptr,
                    unsigned int flags = 0) {
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (ctx == nullptr)
    return Fail("nft_ctx_new failed");
  nft_ctx_output_set_flags(ctx.get(), flags);
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), batch.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return Fail("nft_run_cmd_from_buffer: {}", why.empty() ? "failed" : why);
  }
  if (output != nullptr)
    *output = nft_ctx_get_output_buffer(ctx.get());
  return {};
}

// The names of the table's sets (none when there is no table), listed without their elements.
std::set<std::string> TableSets() {
  std::set<std::string> out;
  std::string listed;
  if (!RunNft("list sets table inet zivo", &listed, NFT_CTX_OUTPUT_TERSE))
    return out;
  constexpr std::string_view kSet = "set ";
  for (size_t at = 0; at < listed.size();) {
    size_t end = listed.find('\n', at);
    if (end == std::string::npos)
      end = listed.size();
    std::string_view line = std::string_view(listed).substr(at, end - at);
    at = end + 1;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.starts_with(kSet) && line.ends_with(" {"))
      out.emplace(line.substr(kSet.size(), line.size() - kSet.size() - 2));
  }
  return out;
}

using Socket = std::unique_ptr<mnl_socket, int (*)(mnl_socket*)>;

Result<Socket> OpenNetfilter() {
  Socket nl(mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), mnl_socket_close);
  if (nl == nullptr)
    return Fail(base::FromErrno("mnl_socket_open2"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return Fail(base::FromErrno("mnl_socket_bind"));
  return nl;
}

nlmsghdr* CtHeader(char* buf, uint16_t type, uint16_t flags, uint8_t family, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | type;
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = family;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  return nlh;
}

// Sends one request and reads its answers to the end, each message to `cb`.
Result<void> CtRequest(mnl_socket* nl, nlmsghdr* nlh, mnl_cb_t cb, void* data,
                       std::string_view what) {
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
    return Fail(base::FromErrno("mnl_socket_sendto"));
  const uint32_t seq = nlh->nlmsg_seq;
  const uint32_t portid = mnl_socket_get_portid(nl);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(base::FromErrno("mnl_socket_recvfrom"));
    }
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, data);
    if (rc == MNL_CB_ERROR)
      return Fail(base::FromErrno(std::string(what)));
    if (rc == MNL_CB_STOP)
      return {};
  }
}

using internal::Tracked;

template <size_t N>
int Table(const nlattr* attr, void* data) {
  auto* tb = static_cast<std::array<const nlattr*, N>*>(data);
  const uint16_t type = mnl_attr_get_type(attr);
  if (type < N)
    (*tb)[type] = attr;
  return MNL_CB_OK;
}

template <size_t N>
std::array<const nlattr*, N> Nested(const nlattr* nest) {
  std::array<const nlattr*, N> tb{};
  if (nest != nullptr)
    mnl_attr_parse_nested(nest, Table<N>, &tb);
  return tb;
}

std::optional<base::IpAddr> AddrOf(const nlattr* attr, bool v6) {
  if (attr == nullptr || mnl_attr_get_payload_len(attr) != (v6 ? 16u : 4u))
    return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (!v6)
    return base::IpAddr::V4({p[0], p[1], p[2], p[3]});
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return base::IpAddr::V6(b);
}

// The addresses and ports of a CTA_TUPLE_* nest; false when it is not one of IP.
bool ReadTuple(const nlattr* nest, bool v6, base::IpAddr& src, base::IpAddr& dst, uint8_t* protocol,
               uint16_t* sport, uint16_t* dport) {
  const auto tuple = Nested<CTA_TUPLE_MAX + 1>(nest);
  const auto ip = Nested<CTA_IP_MAX + 1>(tuple[CTA_TUPLE_IP]);
  auto s = AddrOf(ip[v6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC], v6);
  auto d = AddrOf(ip[v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST], v6);
  if (!s || !d)
    return false;
  src = *s;
  dst = *d;
  if (protocol == nullptr)
    return true;
  const auto proto = Nested<CTA_PROTO_MAX + 1>(tuple[CTA_TUPLE_PROTO]);
  if (proto[CTA_PROTO_NUM] == nullptr || mnl_attr_validate(proto[CTA_PROTO_NUM], MNL_TYPE_U8) < 0)
    return false;
  *protocol = mnl_attr_get_u8(proto[CTA_PROTO_NUM]);
  // A value shorter than its type is read as none.
  auto u16 = [](const nlattr* a) -> uint16_t {
    return a && mnl_attr_validate(a, MNL_TYPE_U16) >= 0 ? ntohs(mnl_attr_get_u16(a)) : 0;
  };
  auto u8 = [](const nlattr* a) -> uint16_t {
    return a && mnl_attr_validate(a, MNL_TYPE_U8) >= 0 ? mnl_attr_get_u8(a) : 0;
  };
  if (*protocol == IPPROTO_ICMP) {
    *sport = u8(proto[CTA_PROTO_ICMP_TYPE]);
    *dport = u8(proto[CTA_PROTO_ICMP_CODE]);
  } else if (*protocol == IPPROTO_ICMPV6) {
    *sport = u8(proto[CTA_PROTO_ICMPV6_TYPE]);
    *dport = u8(proto[CTA_PROTO_ICMPV6_CODE]);
  } else {
    *sport = u16(proto[CTA_PROTO_SRC_PORT]);
    *dport = u16(proto[CTA_PROTO_DST_PORT]);
  }
  return true;
}

}  // namespace

namespace internal {

int OnTracked(const nlmsghdr* nlh, void* data) {
  auto* out = static_cast<std::vector<Tracked>*>(data);
  if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN || mnl_nlmsg_get_payload_len(nlh) < sizeof(nfgenmsg))
    return MNL_CB_OK;
  const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  if (nfg->nfgen_family != AF_INET && nfg->nfgen_family != AF_INET6)
    return MNL_CB_OK;
  const bool v6 = nfg->nfgen_family == AF_INET6;
  std::array<const nlattr*, CTA_MAX + 1> tb{};
  mnl_attr_parse(nlh, sizeof(nfgenmsg), Table<CTA_MAX + 1>, &tb);
  if (tb[CTA_TUPLE_ORIG] == nullptr || tb[CTA_TUPLE_REPLY] == nullptr)
    return MNL_CB_OK;
  Tracked t{.family = nfg->nfgen_family};
  if (!ReadTuple(tb[CTA_TUPLE_ORIG], v6, t.src, t.dst, &t.protocol, &t.sport, &t.dport) ||
      !ReadTuple(tb[CTA_TUPLE_REPLY], v6, t.reply_src, t.reply_dst, nullptr, nullptr, nullptr))
    return MNL_CB_OK;
  // Padded to its aligned length as a request carries it; the padding of the last attribute of
  // a message need not have been received.
  auto whole = [](const nlattr* a) {
    std::string s(reinterpret_cast<const char*>(a), a->nla_len);
    s.resize(MNL_ALIGN(a->nla_len), '\0');
    return s;
  };
  t.tuple = whole(tb[CTA_TUPLE_ORIG]);
  if (tb[CTA_ZONE] != nullptr)
    t.zone = whole(tb[CTA_ZONE]);
  out->push_back(std::move(t));
  return MNL_CB_OK;
}

}  // namespace internal

namespace {

using internal::OnTracked;

// The addresses of this namespace's interfaces.
std::set<base::IpAddr> LocalAddrs() {
  std::set<base::IpAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr)
      continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
      out.insert(base::IpAddr::V4({a[0], a[1], a[2], a[3]}));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      const auto* a = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
      std::copy(a, a + 16, b.begin());
      out.insert(base::IpAddr::V6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

// A filter's verdict-bearing content: what Decide reads of it, its key and name aside.
struct Content {
  const Filter* f;
  bool operator==(const Content& o) const {
    return f->layer == o.f->layer && f->weight == o.f->weight && f->action == o.f->action &&
           f->conditions == o.f->conditions;
  }
};
struct ContentHash {
  size_t operator()(const Content& c) const {
    size_t h = std::hash<int>()(static_cast<int>(c.f->layer) << 16 | c.f->weight << 8 |
                                static_cast<int>(c.f->action));
    for (const Condition& cond : c.f->conditions) {
      size_t v = static_cast<size_t>(cond.field) * 31 + cond.value.index();
      if (const auto* v4 = std::get_if<V4AddrMask>(&cond.value))
        v = v * 1000003 + (static_cast<size_t>(v4->addr) << 6 ^ v4->mask);
      else if (const auto* v6 = std::get_if<V6AddrMask>(&cond.value))
        v = v * 1000003 +
            std::hash<std::string_view>()(
                std::string_view(reinterpret_cast<const char*>(v6->addr.data()), 16)) +
            v6->prefix_length;
      else if (const auto* blob = std::get_if<ByteBlob>(&cond.value))
        v = v * 1000003 + std::hash<std::string>()(blob->data);
      else if (const auto* n = std::get_if<uint16_t>(&cond.value))
        v = v * 1000003 + *n;
      h = h * 1099511628211ull ^ v;
    }
    return h;
  }
};
using Contents = std::unordered_set<Content, ContentHash>;

// The flow-layer filters whose being or not being in force can change some flow's verdict from
// `before` to `after`: those in one set and not in the other (repeats change nothing). Where a
// weight class holds permits and blocks, the first of its matches wins, so a class whose order
// changed counts whole.
std::vector<Filter> Changed(std::span<const Filter> before, std::span<const Filter> after) {
  auto distinct = [](std::span<const Filter> set, Contents& seen) {
    std::vector<const Filter*> order;
    for (const Filter& f : set) {
      if (!IsPacketLayer(f.layer) && seen.insert({&f}).second)
        order.push_back(&f);
    }
    return order;
  };
  Contents in_before, in_after;
  const std::vector<const Filter*> old_order = distinct(before, in_before);
  const std::vector<const Filter*> new_order = distinct(after, in_after);
  using Class = std::pair<Layer, uint8_t>;
  auto classes = [](const std::vector<const Filter*>& order) {
    std::map<Class, std::vector<const Filter*>> out;
    for (const Filter* f : order)
      out[{f->layer, f->weight}].push_back(f);
    return out;
  };
  const auto old_classes = classes(old_order);
  const auto new_classes = classes(new_order);
  std::set<Class> reordered;
  for (const auto* side : {&old_classes, &new_classes}) {
    for (const auto& [cls, list] : *side) {
      const bool mixed = std::any_of(list.begin(), list.end(), [&list](const Filter* f) {
        return f->action != list.front()->action;
      });
      if (!mixed)
        continue;
      auto a = old_classes.find(cls);
      auto b = new_classes.find(cls);
      const bool same =
          a != old_classes.end() && b != new_classes.end() &&
          std::equal(a->second.begin(), a->second.end(), b->second.begin(), b->second.end(),
                     [](const Filter* x, const Filter* y) { return Content{x} == Content{y}; });
      if (!same)
        reordered.insert(cls);
    }
  }
  std::vector<Filter> out;
  for (const auto& [order, other] :
       {std::pair(&old_order, &in_after), std::pair(&new_order, &in_before)}) {
    for (const Filter* f : *order) {
      if (!other->contains({f}) || reordered.contains({f->layer, f->weight}))
        out.push_back(*f);
    }
  }
  return out;
}

// The local addresses that filters bind to interfaces (a tunnel's own, through its adapters):
// this host's whether or not an interface holds them now, since a tunnel's flows outlive its
// adapter.
std::vector<base::IpPrefix> Bound(std::span<const Filter> filters) {
  std::vector<base::IpPrefix> out;
  for (const Filter& f : filters) {
    const bool bound = std::any_of(f.conditions.begin(), f.conditions.end(), [](const auto& c) {
      return c.field == Field::kIpLocalInterface;
    });
    if (!bound)
      continue;
    for (const Condition& c : f.conditions) {
      if (c.field != Field::kIpLocalAddress || !CheckCondition(c, f.layer))
        continue;
      if (const auto* v4 = std::get_if<V4AddrMask>(&c.value)) {
        const uint32_t a = v4->addr & v4->mask;
        out.push_back(*base::IpPrefix::Make(
            base::IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}),
            std::countl_one(v4->mask)));
      } else if (const auto* v6 = std::get_if<V6AddrMask>(&c.value)) {
        out.push_back(
            base::IpPrefix::Make(base::IpAddr::V6(v6->addr), v6->prefix_length)->Masked());
      }
    }
  }
  return out;
}

// The interfaces packets to the given addresses leave by now, as the kernel's routes say; empty
// for one without a route. Asked in batches: a change may look at thousands of flows.
class Routes {
 public:
  // Fails when the kernel could not be asked or gave no answer to some; those have no interface
  // known, which is not the same as none (a packet with no route never leaves).
  Result<void> Resolve(const std::vector<base::IpAddr>& remotes) {
    std::vector<base::IpAddr> asked;
    for (const base::IpAddr& r : remotes) {
      if (!cache_.contains(r) && std::find(asked.begin(), asked.end(), r) == asked.end())
        asked.push_back(r);
    }
    if (asked.empty())
      return {};
    if (!Open())
      return Fail(base::FromErrno("open a route socket"));
    constexpr size_t kBatch = 64;  // requests in flight, well inside the socket's buffer
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (size_t i = 0; i < asked.size(); i += kBatch) {
      const size_t n = std::min(kBatch, asked.size() - i);
      std::vector<char> out(n * 64);
      size_t used = 0;
      for (size_t j = 0; j < n; ++j) {
        const base::IpAddr& remote = asked[i + j];
        nlmsghdr* nlh = mnl_nlmsg_put_header(out.data() + used);
        nlh->nlmsg_type = RTM_GETROUTE;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        nlh->nlmsg_seq = static_cast<uint32_t>(i + j + 1);
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
        rtm->rtm_family = remote.Is4() ? AF_INET : AF_INET6;
        rtm->rtm_dst_len = static_cast<unsigned char>(remote.BitLen());
        mnl_attr_put(nlh, RTA_DST, remote.Bytes().size(), remote.Bytes().data());
        used += MNL_ALIGN(nlh->nlmsg_len);
      }
      if (mnl_socket_sendto(nl_.get(), out.data(), used) < 0)
        return Fail(base::FromErrno("RTM_GETROUTE"));
      // One answer (a route or an error) per request, in order.
      Answers answers{.first = i + 1, .oifs = std::vector<uint32_t>(n, 0)};
      for (size_t got = 0; got < n;) {
        const ssize_t len = mnl_socket_recvfrom(nl_.get(), buf.data(), buf.size());
        if (len < 0 && errno == EINTR)
          continue;
        if (len <= 0)
          return Fail(base::FromErrno("RTM_GETROUTE answers"));
        int left = static_cast<int>(len);
        for (const auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, left);
             m = mnl_nlmsg_next(m, &left)) {
          ++got;
          if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_seq < answers.first ||
              m->nlmsg_seq >= answers.first + n || mnl_nlmsg_get_payload_len(m) < sizeof(rtmsg))
            continue;
          std::array<const nlattr*, RTA_MAX + 1> tb{};
          mnl_attr_parse(m, sizeof(rtmsg), Table<RTA_MAX + 1>, &tb);
          if (tb[RTA_OIF] != nullptr && mnl_attr_validate(tb[RTA_OIF], MNL_TYPE_U32) >= 0)
            answers.oifs[m->nlmsg_seq - answers.first] = mnl_attr_get_u32(tb[RTA_OIF]);
        }
      }
      for (size_t j = 0; j < n; ++j)
        cache_[asked[i + j]] = Name(answers.oifs[j]);
    }
    return {};
  }

  // After Resolve: the interface, empty for no route; none when it is not known.
  std::optional<std::string> To(const base::IpAddr& remote) const {
    auto it = cache_.find(remote);
    if (it == cache_.end())
      return std::nullopt;
    return it->second;
  }

 private:
  struct Answers {
    size_t first = 0;
    std::vector<uint32_t> oifs;
  };

  bool Open() {
    if (nl_ != nullptr)
      return true;
    nl_.reset(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (nl_ != nullptr && mnl_socket_bind(nl_.get(), 0, MNL_SOCKET_AUTOPID) == 0)
      return true;
    nl_.reset();
    return false;
  }

  std::string Name(uint32_t oif) {
    if (oif == 0)
      return {};
    auto [it, fresh] = names_.try_emplace(oif);
    if (fresh) {
      char name[IF_NAMESIZE] = {};
      if (if_indextoname(oif, name) != nullptr)
        it->second = name;
    }
    return it->second;
  }

  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl_{nullptr, mnl_socket_close};
  std::map<base::IpAddr, std::string> cache_;
  std::map<uint32_t, std::string> names_;
};

// Deletes the connection tracking entries of this host's flows that `after` now drops and that
// were judged otherwise before (`before`; none: every flow is looked at), so that their next
// packet is judged by the new set instead of passing as an established flow. A flow is judged
// as its next packet would be: with the interface its route takes now, by the set's verdict
// look-up (Judge), and only when it matches a filter that the change put in force or took away:
// a flow that matches none of them has the verdict it had. Every flow this host only forwards
// (NAT mappings of containers and virtual machines among them) is kept, and so is every flow
// the change cannot affect. `earlier` is a set of ours in force before whose bound addresses
// count as this host's too (the last one put in force, when `before` is none because what the
// flows met since is not known). A flow whose route cannot be looked up is not judged, and the
// flush fails once the others are done, so that the next set looks at it again.
Result<void> FlushDropped(const std::vector<Filter>* before, std::span<const Filter> after,
                          std::span<const Filter> earlier,
                          const std::function<int(std::string_view)>& fault) {
  const std::vector<Filter> changed =
      before != nullptr ? Changed(*before, after) : std::vector<Filter>(after.begin(), after.end());
  if (changed.empty())
    return {};
  std::vector<base::IpPrefix> bound = Bound(after);
  for (std::span<const Filter> set :
       {before != nullptr ? std::span<const Filter>(*before) : std::span<const Filter>(),
        earlier}) {
    const std::vector<base::IpPrefix> old = Bound(set);
    bound.insert(bound.end(), old.begin(), old.end());
  }
  const internal::Judge next(after);
  const internal::Judge affected(changed);

  Socket nl = ZIVO_TRY(OpenNetfilter());
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  auto seq = static_cast<uint32_t>(time(nullptr));
  std::vector<Tracked> tracked;
  nlmsghdr* dump = CtHeader(buf.data(), IPCTNL_MSG_CT_GET, NLM_F_DUMP, AF_UNSPEC, ++seq);
  ZIVO_TRY(CtRequest(nl.get(), dump, OnTracked, &tracked, "IPCTNL_MSG_CT_GET"));
  const std::set<base::IpAddr> local = LocalAddrs();
  auto ours = [&](const base::IpAddr& a) {
    return local.contains(a) ||
           std::any_of(bound.begin(), bound.end(), [&a](const auto& p) { return p.Contains(a); });
  };
  // The flows a filter put in force or taken away may touch, with what their verdict needs.
  struct Candidate {
    const Tracked* t;
    Layer layer;
    Flow flow;
    bool routed;  // its interface is its route's
  };
  std::vector<Candidate> candidates;
  std::vector<base::IpAddr> remotes;
  for (const Tracked& t : tracked) {
    const bool v6 = t.family == AF_INET6;
    const bool out = ours(t.src) && ours(t.reply_dst);
    const bool in = !out && ours(t.dst) && ours(t.reply_src);
    if (!out && !in)
      continue;
    Flow flow{.protocol = t.protocol, .loopback = out && local.contains(t.dst)};
    Layer layer;
    if (out) {
      layer = v6 ? Layer::kAleAuthConnectV6 : Layer::kAleAuthConnectV4;
      flow.local_addr = t.src;
      flow.remote_addr = t.dst;
      flow.local_port = t.sport;
      flow.remote_port = t.dport;
    } else {
      layer = v6 ? Layer::kAleAuthRecvAcceptV6 : Layer::kAleAuthRecvAcceptV4;
      flow.local_addr = t.dst;
      flow.remote_addr = t.src;
      flow.local_port = t.dport;
      flow.remote_port = t.sport;
    }
    // ICMP carries its type and code both ways.
    if (t.protocol == IPPROTO_ICMP || t.protocol == IPPROTO_ICMPV6) {
      flow.local_port = t.sport;
      flow.remote_port = t.dport;
    }
    if (!affected.Top(layer, flow, true))
      continue;
    const bool routed =
        !flow.loopback && (affected.NamesInterface(layer) || next.NamesInterface(layer));
    if (flow.loopback)
      flow.interface = "lo";
    if (routed)
      remotes.push_back(flow.remote_addr);
    candidates.push_back({&t, layer, std::move(flow), routed});
  }
  Routes routes;
  auto failed = [&fault](std::string_view step) -> Result<void> {
    if (const int err = fault ? fault(step) : 0; err != 0) {
      errno = err;
      return Fail(base::FromErrno(std::string(step)));
    }
    return {};
  };
  Result<void> routed = failed("RTM_GETROUTE");
  if (routed)
    routed = routes.Resolve(remotes);
  for (Candidate& c : candidates) {
    const Tracked& t = *c.t;
    if (c.routed) {
      // Judged with no interface it would lose every permit bound to an adapter.
      std::optional<std::string> via = routed ? routes.To(c.flow.remote_addr) : std::nullopt;
      if (!via)
        continue;
      c.flow.interface = std::move(*via);
      if (!affected.Top(c.layer, c.flow))
        continue;
    }
    const std::optional<size_t> decides = next.Top(c.layer, c.flow);
    if (!decides || after[*decides].action != Action::kBlock)
      continue;
    nlmsghdr* del = CtHeader(buf.data(), IPCTNL_MSG_CT_DELETE, NLM_F_ACK, t.family, ++seq);
    for (const std::string* attr : {&t.tuple, &t.zone}) {
      if (attr->empty())
        continue;
      std::memcpy(mnl_nlmsg_get_payload_tail(del), attr->data(), attr->size());
      del->nlmsg_len += static_cast<uint32_t>(attr->size());
    }
    ZIVO_TRY(failed("IPCTNL_MSG_CT_DELETE"));
    // One that ended meanwhile is gone already.
    if (auto done = CtRequest(nl.get(), del, nullptr, nullptr, "IPCTNL_MSG_CT_DELETE");
        !done && done.error().Code() != ENOENT)
      return done;
  }
  if (!routed)
    return Fail("{}; the flows through a route are left to the next set", routed.error());
  return {};
}

// Every address that an entry of the connection tracking table names.
std::optional<std::vector<base::IpAddr>> TrackedAddrs() {
  auto nl = OpenNetfilter();
  if (!nl)
    return std::nullopt;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::vector<Tracked> tracked;
  nlmsghdr* dump = CtHeader(buf.data(), IPCTNL_MSG_CT_GET, NLM_F_DUMP, AF_UNSPEC,
                            static_cast<uint32_t>(time(nullptr)));
  if (!CtRequest(nl->get(), dump, OnTracked, &tracked, "IPCTNL_MSG_CT_GET"))
    return std::nullopt;
  std::set<base::IpAddr> named;
  for (const Tracked& t : tracked)
    named.insert({t.src, t.dst, t.reply_src, t.reply_dst});
  return std::vector<base::IpAddr>(named.begin(), named.end());
}

std::string OwnExecutable() {
  auto id = AppIdFromFileName("/proc/self/exe");
  return id ? id->data : std::string();
}

class Nft final : public Renderer {
 public:
  explicit Nft(NftOptions options) : options_(std::move(options)) {
    if (options_.own_app.empty())
      options_.own_app = OwnExecutable();
    if (!options_.identify) {
      options_.identify = [own = options_.own_app](std::string_view app) {
        return AppIdentity{.mark = !own.empty() && app == own};
      };
    }
  }

  Result<void> Apply(std::span<const Filter> filters) override {
    if (!options_.host_network && hostnet::InMachineNetns(options_.machine_netns))
      return Fail("refusing to change the host's firewall: set ZIVO_HOST_NETWORK=1");
    internal::OwnCommits& own = internal::OwnCommits::Get();
    // Read before the commit: a change by another process told after it is followed by a
    // putting back, which judges the flows.
    const uint64_t by_others = own.ChangesByOthers();
    bool others_changed;
    {
      std::lock_guard lock(mu_);
      others_changed = by_others != by_others_;
    }
    // A table another process changed is not the one our sets remember (a set of ours emptied
    // keeps its name): it is put back whole.
    auto applied = others_changed ? ApplyWhole(filters) : ApplyChange(filters);
    // A job that closed between the look-up and the load takes its cgroup along, which fails the
    // whole batch; looked up again, it is no longer named. A table that another program
    // reshaped (a chain of ours on another hook, a set of ours gone) is replaced whole.
    if (!applied)
      applied = ApplyWhole(filters);
    ZIVO_TRY(std::move(applied));
    // What the flows were judged by last: the set this renderer put there last, once its flush
    // went through. Another process's sets are not seen, so a renderer's first set judges every
    // flow; and so does one after another process changed the table (a reload that flushed the
    // ruleset), since the flows met no rule of ours meanwhile.
    std::optional<std::vector<Filter>> judged;
    std::vector<Filter> last;
    {
      std::lock_guard lock(mu_);
      judged = std::exchange(judged_, std::nullopt);
      if (by_others != by_others_)
        judged.reset();
      by_others_ = by_others;
      last = std::exchange(last_, std::vector<Filter>(filters.begin(), filters.end()));
    }
    auto flushed = FlushDropped(judged ? &*judged : nullptr, filters, last, options_.fault);
    // What a flush that failed part-way left is not known: once more, every flow judged. One
    // that fails again leaves the next set to judge every flow.
    if (!flushed)
      flushed = FlushDropped(nullptr, filters, last, options_.fault);
    ZIVO_TRY_WRAP(std::move(flushed), "flush conntrack");
    std::lock_guard lock(mu_);
    judged_.emplace(filters.begin(), filters.end());
    return {};
  }

  std::optional<std::vector<base::IpAddr>> Tracked() override { return TrackedAddrs(); }

 private:
  // The batch of what changed from the table the last batch left: the large address sets that
  // stayed as they were are not sent again. A renderer that does not know the table (its first
  // set, or after a failed batch) looks up the sets there first.
  Result<void> ApplyChange(std::span<const Filter> filters) {
    std::lock_guard lock(sets_mu_);
    if (!sets_)
      sets_ = NftSets{.found = TableSets()};
    NftSets after;
    const std::string batch = RenderNftChange(filters, Identities(filters), *sets_, &after);
    sets_.reset();
    ZIVO_TRY(internal::OwnCommits::Get().Run([&] { return RunNft(batch); }));
    sets_ = std::move(after);
    return {};
  }

  // The whole table deleted and made again, with no named set.
  Result<void> ApplyWhole(std::span<const Filter> filters) {
    std::lock_guard lock(sets_mu_);
    sets_.reset();
    ZIVO_TRY(internal::OwnCommits::Get().Run(
        [&] { return RunNft(RenderNft(filters, Identities(filters), true)); }));
    sets_ = NftSets{};
    return {};
  }

  // Every program of `filters` identified once, those without an identity logged once per reason.
  Identify Identities(std::span<const Filter> filters) {
    auto ids = std::make_shared<std::map<std::string, AppIdentity, std::less<>>>();
    for (const Filter& f : filters) {
      for (const Condition& c : f.conditions) {
        const auto* blob = std::get_if<ByteBlob>(&c.value);
        if (c.field != Field::kAleAppId || blob == nullptr)
          continue;
        const std::string& app = blob->data;
        if (ids->contains(app))
          continue;
        AppIdentity id = options_.identify(app);
        if (!id.missing.empty() && options_.logf) {
          std::lock_guard lock(mu_);
          if (told_.emplace(app, id.missing).second)
            options_.logf(
                fmt::format("kill switch: no permit for {}: {}", base::Quote(app), id.missing));
        }
        ids->emplace(app, std::move(id));
      }
    }
    return [ids](std::string_view app) {
      auto it = ids->find(app);
      return it == ids->end() ? AppIdentity{} : it->second;
    };
  }

  NftOptions options_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> told_;  // guarded by mu_
  // Guarded by mu_: the last set whose flush went through (none: every flow is judged next), the
  // last set put in force, and the changes by other processes known at that time.
  std::optional<std::vector<Filter>> judged_;
  std::vector<Filter> last_;
  uint64_t by_others_ = 0;
  std::mutex sets_mu_;
  std::optional<NftSets> sets_;  // what the table holds; none: not known. Guarded by sets_mu_
};

}  // namespace

std::shared_ptr<Renderer> NftRenderer(NftOptions options) {
  return std::make_shared<Nft>(std::move(options));
}

}  // namespace zivo::platform::wfp
