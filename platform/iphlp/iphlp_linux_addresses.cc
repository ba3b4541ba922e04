/*
 * Lists, adds and deletes the addresses of one link over rtnetlink, and reads and writes the IPv6
 * values under /proc/sys/net/ipv6/conf that hold part of an interface's settings. LinkAddresses
 * dumps the addresses of one family and keeps the rows of one link, each parsed by AddressRow.
 * SetAddresses uses it to delete every address that is not wanted, then adds each wanted prefix,
 * and it counts EEXIST and EADDRNOTAVAIL as done. ReadIpv6Knobs reads a link's knobs by its name,
 * and WriteKernelSettings compares the wanted settings with them and writes only the values that
 * differ.
 */
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "base/fileio/fileio.h"
#include "platform/iphlp/iphlp_linux.h"

namespace zivo::platform::iphlp::internal {
namespace {

using base::Error;
using base::Fail;
using base::IpAddr;
using base::IpPrefix;
using base::Result;

// The dump is asked by family only, so the addresses of every link arrive; rows of other indexes
// and messages that are not RTM_NEWADDR are dropped here.
Result<std::vector<AddrRow>> LinkAddresses(uint32_t index, Family family) {
  const int af = AddressFamily(family);
  Request req(RTM_GETADDR, NLM_F_DUMP);
  req.Header<ifaddrmsg>().ifa_family = static_cast<uint8_t>(af);
  std::vector<AddrRow> rows;
  ZIVO_TRY(Ask(req, "RTM_GETADDR", [&](const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != RTM_NEWADDR)
      return;
    if (auto row = AddressRow(nlh, af); row && row->index == index)
      rows.push_back(std::move(*row));
  }));
  return rows;
}

// The address request of `prefix` on the link `index`.
ifaddrmsg& AddressHeader(Request& req, uint32_t index, const IpPrefix& prefix) {
  auto& ifa = req.Header<ifaddrmsg>();
  // The family comes from the prefix's own address, so the header always agrees with the
  // attributes put after it.
  ifa.ifa_family = static_cast<uint8_t>(prefix.Addr().Is4() ? AF_INET : AF_INET6);
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  ifa.ifa_index = index;
  return ifa;
}

Result<void> AddAddress(uint32_t index, const IpPrefix& prefix) {
  const IpAddr& a = prefix.Addr();
  Request req(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg& ifa = AddressHeader(req, index, prefix);
  // A loopback address gets host scope, every other address universe scope.
  ifa.ifa_scope = a.IsLoopback() ? RT_SCOPE_HOST : RT_SCOPE_UNIVERSE;
  if (a.Is4()) {
    // For IPv4, IFA_LOCAL and IFA_ADDRESS carry the same address, which makes it an ordinary
    // address and not a point-to-point one.
    req.PutAddr(IFA_LOCAL, a);
    req.PutAddr(IFA_ADDRESS, a);
  } else {
    // Without detection the address is usable at once; the tunnel's addresses are its own.
    ifa.ifa_flags = IFA_F_NODAD;
    req.PutAddr(IFA_ADDRESS, a);
    req.PutU32(IFA_FLAGS, IFA_F_NODAD);
  }
  // NLM_F_EXCL makes an existing address answer EEXIST, and that counts as success, so adding the
  // same prefix twice is harmless.
  auto ran = Ask(req, fmt::format("add address {}", prefix));
  if (!ran && ran.error().Code() == EEXIST)
    return {};
  return ran;
}

Result<void> DeleteAddress(uint32_t index, const AddrRow& row) {
  Request req(RTM_DELADDR, NLM_F_ACK);
  AddressHeader(req, index, row.prefix);
  // The local and peer addresses are named as the kernel listed them, so the delete matches that
  // exact entry, point-to-point peer included.
  if (row.local)
    req.PutAddr(IFA_LOCAL, *row.local);
  if (row.address)
    req.PutAddr(IFA_ADDRESS, *row.address);
  auto ran = Ask(req, fmt::format("delete address {}", row.prefix));
  // Deleting a primary IPv4 address takes its secondaries along.
  if (!ran && ran.error().Code() == EADDRNOTAVAIL)
    return {};
  return ran;
}

std::string Ipv6Knob(const std::string& link, std::string_view knob) {
  return fmt::format("/proc/sys/net/ipv6/conf/{}/{}", link, knob);
}

Result<long long> ReadKnob(const std::string& path) {
  const std::vector<uint8_t> data = ZIVO_TRY(base::ReadFile(path));
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // Trailing newlines and spaces are trimmed: "1500\n" reads as 1500, while "" or "15x" fails
  // below.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number followed by anything else is rejected too, not just text that does not start with a
  // digit.
  if (ec != std::errc() || end != text.data() + text.size())
    return Fail("read {}: not a number: {}", path, text);
  return value;
}

Result<void> WriteKnob(const std::string& path, long long value) {
  // No O_CREAT: a knob that does not exist fails at open instead of being created.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(base::FromErrno("open " + path));
  const std::string text = std::to_string(value) + "\n";
  const ssize_t n = write(fd, text.data(), text.size());
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  close(fd);
  if (n < 0)
    return Fail(base::FromErrno(err, "write " + path));
  return {};
}

}  // namespace

std::optional<AddrRow> AddressRow(const nlmsghdr* nlh, int af) {
  const auto* m = FamilyHeader<ifaddrmsg>(nlh);
  if (m == nullptr || m->ifa_family != af)
    return std::nullopt;
  std::optional<IpAddr> local;
  std::optional<IpAddr> address;
  ForEachAttr(nlh, sizeof(*m), [&](const nlattr* attr) {
    const void* p = mnl_attr_get_payload(attr);
    const size_t len = mnl_attr_get_payload_len(attr);
    if (mnl_attr_get_type(attr) == IFA_LOCAL)
      local = AddrFrom(af, p, len);
    else if (mnl_attr_get_type(attr) == IFA_ADDRESS)
      address = AddrFrom(af, p, len);
  });
  // IFA_LOCAL is preferred because on a point-to-point address IFA_ADDRESS is the peer. Without
  // IFA_LOCAL, IFA_ADDRESS is the interface's own address.
  const std::optional<IpAddr>& own = local ? local : address;
  if (!own)
    return std::nullopt;
  auto prefix = IpPrefix::Make(*own, m->ifa_prefixlen);
  // When Make refuses the prefix length for this address, the row is dropped.
  if (!prefix)
    return std::nullopt;
  return AddrRow{.index = m->ifa_index, .prefix = *prefix, .local = local, .address = address};
}

Result<void> SetAddresses(const Link& link, Family family, const std::vector<IpPrefix>& prefixes) {
  // Duplicates are removed and the order is kept: [a, b, a] becomes [a, b].
  std::vector<IpPrefix> want;
  for (const IpPrefix& p : prefixes) {
    if (std::find(want.begin(), want.end(), p) == want.end())
      want.push_back(p);
  }
  auto wanted = [&](const IpPrefix& p) {
    return std::find(want.begin(), want.end(), p) != want.end();
  };
  // All deletions come first, and a failed delete stops the call before any address is added.
  for (const AddrRow& row : ZIVO_TRY(LinkAddresses(link.index, family))) {
    if (!wanted(row.prefix))
      ZIVO_TRY(DeleteAddress(link.index, row));
  }
  // Every wanted one, also those that were there: a deleted primary IPv4 address took its
  // secondaries with it. One that is there answers EEXIST.
  for (const IpPrefix& p : want)
    ZIVO_TRY(AddAddress(link.index, p));
  return {};
}

Result<std::vector<IpPrefix>> Addresses(const Link& link, Family family) {
  std::vector<IpPrefix> out;
  for (const AddrRow& row : ZIVO_TRY(LinkAddresses(link.index, family)))
    out.push_back(row.prefix);
  return out;
}

Result<Ipv6Knobs> ReadIpv6Knobs(Luid luid, const Link& link) {
  auto disabled = ReadKnob(Ipv6Knob(link.name, "disable_ipv6"));
  // A missing disable_ipv6 file and a non-zero value both mean IPv6 is off and give not-found; any
  // other read error is returned as it is below.
  if ((!disabled && base::IsNotExist(disabled.error())) || (disabled && *disabled != 0))
    return Fail(Error::WithCause(
        fmt::format("interface {} ({}): IPv6 is disabled", luid, link.name), kErrNotFound));
  if (!disabled)
    return Fail(disabled.error());
  Ipv6Knobs k;
  k.mtu = static_cast<uint32_t>(ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "mtu"))));
  k.accept_ra = ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "accept_ra")));
  k.router_solicitations = ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "router_solicitations")));
  k.dad_transmits = static_cast<uint32_t>(ZIVO_TRY(ReadKnob(Ipv6Knob(link.name, "dad_transmits"))));
  return k;
}

Result<void> WriteKernelSettings(const IpInterface& s, const Link& link) {
  // For IPv4 only the MTU reaches the kernel. An MTU of 0 means keep the current one, and a value
  // equal to the link's is not written.
  if (s.family == Family::kIPv4) {
    if (s.mtu != 0 && s.mtu != link.mtu)
      ZIVO_TRY(SetLinkU32(link.index, IFLA_MTU, s.mtu, fmt::format("set mtu {}", s.mtu)));
    return {};
  }
  // The current knobs are read first, so a link with IPv6 disabled fails with not-found before
  // anything is written.
  const Ipv6Knobs k = ZIVO_TRY(ReadIpv6Knobs(s.luid, link));
  if (s.mtu != 0 && s.mtu != k.mtu)
    ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "mtu"), s.mtu));
  // On, the kernel's defaults: accept advertisements, solicit without limit.
  const long long accept_ra = s.router_discovery ? std::max(k.accept_ra, 1LL) : 0;
  // With discovery on, a limit of 0 becomes -1 and any other value is kept; with discovery off, 0
  // is written.
  const long long solicitations =
      s.router_discovery ? (k.router_solicitations == 0 ? -1 : k.router_solicitations) : 0;
  if (accept_ra != k.accept_ra)
    ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "accept_ra"), accept_ra));
  if (solicitations != k.router_solicitations)
    ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "router_solicitations"), solicitations));
  // dad_transmits is written as given, including 0, whenever it differs from the kernel's value.
  if (s.dad_transmits != k.dad_transmits)
    ZIVO_TRY(WriteKnob(Ipv6Knob(link.name, "dad_transmits"), s.dad_transmits));
  return {};
}

}  // namespace zivo::platform::iphlp::internal
