/*
 * Classifies receive errors, and prints and parses the standard bind's endpoints. IsTemporary and
 * IsPermanent look only at the error's code, except that the closed error is found with Is, so a
 * wrapped one still counts as permanent. ParseAddrPort splits the text at its last colon, strips
 * any brackets, reads the port and then the address, and checks that the brackets match the
 * family; the zone is left for its caller to check.
 */
#include <errno.h>

#include <charconv>

#include "awg/conn/conn.h"
#include "awg/conn/internal.h"
#include "awg/conn/std_net_bind.h"
#include "base/format/format.h"

namespace awg::conn {

using zivo::base::Fail;
using zivo::base::IpAddr;
using zivo::base::Quote;

bool IsTemporary(const Error& err) {
  const auto code = err.Code();
  return code == EAGAIN || code == ENOBUFS || code == ENOMEM;
}

bool IsPermanent(const Error& err) {
  if (err.Is(kErrNetClosed))
    return true;
  const auto code = err.Code();
  return code == EBADF || code == EINVAL;
}

// Address bytes, then the zone's text if there is one, then the port low byte first: fe80::1%lo
// with port 443 gives the 16 address bytes, 'l', 'o', 0xbb, 0x01.
std::vector<std::uint8_t> StdNetEndpoint::DstToBytes() const {
  auto addr = addr_.Bytes();
  std::vector<std::uint8_t> out(addr.begin(), addr.end());
  const auto zone = addr_.Zone();
  out.insert(out.end(), zone.begin(), zone.end());
  out.push_back(static_cast<std::uint8_t>(port_ & 0xff));
  out.push_back(static_cast<std::uint8_t>(port_ >> 8));
  return out;
}

std::string StdNetEndpoint::DstToString() const {
  if (addr_.Is4())
    return fmt::format("{}:{}", addr_, port_);
  return fmt::format("[{}]:{}", addr_, port_);
}

namespace internal {

// "ip:port" or "[ip6%zone]:port", the errors worded as a Go program's address parser words them.
Result<StdNetEndpoint> ParseAddrPort(std::string_view s) {
  // The last colon, so the colons inside an IPv6 address stay with it; "[::1]" splits into "[:"
  // and "1]" and then fails on the bracket check.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos)
    return Fail(Error("not an ip:port"));
  std::string_view ip = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (ip.empty())
    return Fail(Error("no IP"));
  if (port.empty())
    return Fail(Error("no port"));
  bool bracketed = false;
  if (ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']')
      return Fail(Error("missing ]"));
    ip = ip.substr(1, ip.size() - 2);
    bracketed = true;
  }
  std::uint16_t port16 = 0;
  // from_chars into a 16-bit value refuses a sign and anything past 65535, and the whole text must
  // be used up; leading zeros pass, so "00080" is port 80.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port16);
  if (ec != std::errc() || end != port.data() + port.size()) {
    return Fail("invalid port {} parsing {}", Quote(port), Quote(s));
  }
  auto addr = IpAddr::Parse(ip);
  if (!addr)
    return Fail(addr.error());
  if (bracketed && addr->Is4()) {
    return Fail("invalid ip:port {}, square brackets can only be used with IPv6 addresses",
                Quote(s));
  }
  if (!bracketed && addr->Is6()) {
    return Fail("invalid ip:port {}, IPv6 addresses must be surrounded by square brackets",
                Quote(s));
  }
  return StdNetEndpoint(std::move(*addr), port16);
}

}  // namespace internal
}  // namespace awg::conn
