// The arguments of the pipe call "connect": decoded strictly, then checked field by field before
// anything of the tunnel changes. The same runs again on the arguments saved across an update.
//
// Every error text here is part of the pipe's contract: the caller logs it as "connect refused:
// %v" and answers the request with it. All functions are pure and safe from any thread.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/netaddr/netaddr.h"

namespace zivo::ipc {

// AmneziaWG parameters of one port by name ("Jc", "H1", ...), values as texts.
using AwgParams = std::map<std::string, std::string>;

struct AwgPort {
  int64_t Port = 0;
  std::string ClientAddress;
  std::optional<std::string> Decoy;
  std::shared_ptr<const AwgParams> Awg;
};

struct CDN {
  std::string Host;
  std::string Path;
  std::string SNI;
  std::string Fingerprint;
  std::string Address;
  int64_t Port = 0;  // 0: not given
};

struct XHTTP {
  int64_t Port = 0;  // 0: not given
  std::string SNI;
  std::string Path;
  std::string Mode;
};

// Settings of the proxy-core transports.
struct Reality {
  int64_t Port = 0;  // 0: not given
  std::string UUID;
  std::string PublicKey;
  std::string ShortID;
  std::string SNI;
  std::string Fingerprint;
  std::string Flow;
  std::string Mode;
  std::optional<ipc::CDN> CDN;
  std::optional<ipc::XHTTP> XHTTP;

  // The first failing check, its field path included ("reality.sni: not a host name").
  base::Result<void> validate() const;
};

struct ConnectArgs {
  std::string Name;  // only for the log line
  std::string Host;  // an IP literal
  int64_t Port = 0;
  std::string ServerPublicKey;
  std::string ClientAddress;
  std::string DNS;
  std::vector<std::string> Excluded;  // checked for size only
  std::vector<std::string> Included;  // checked for size only
  std::shared_ptr<const AwgParams> Awg;
  std::optional<std::string> Decoy;
  std::vector<AwgPort> AwgAlt;
  std::vector<AwgPort> AwgV3;
  std::optional<std::string> AllowedIPs;  // absent, empty or "null": everything
  std::shared_ptr<const ipc::Reality> Reality;
  bool ForceReality = false;
  bool PreferReality = false;

  // The first failing check in field order, as "field: text".
  base::Result<void> Validate() const;
};

// Strict decode (an unknown key anywhere in the fixed records fails, with "bad connect args: "
// and the reader's text), then Validate, whose error is returned unchanged. A CDN address given
// as an IPv4-mapped IPv6 literal is kept as the IPv4 address it carries.
base::Result<ConnectArgs> ParseConnect(std::string_view raw);

// The items of a comma-separated list with white space trimmed around each; empty items dropped.
// The views point into `text`.
std::vector<std::string_view> splitList(std::string_view text);

constexpr auto JsonFields(base::json::Tag<AwgPort>) {
  using base::json::Field;
  return base::json::Fields(Field("port", &AwgPort::Port),
                            Field("clientAddress", &AwgPort::ClientAddress),
                            Field("decoy", &AwgPort::Decoy), Field("awg", &AwgPort::Awg));
}
constexpr auto JsonFields(base::json::Tag<CDN>) {
  using base::json::Field;
  return base::json::Fields(Field("host", &CDN::Host), Field("path", &CDN::Path),
                            Field("sni", &CDN::SNI), Field("fingerprint", &CDN::Fingerprint),
                            Field("address", &CDN::Address), Field("port", &CDN::Port));
}
constexpr auto JsonFields(base::json::Tag<XHTTP>) {
  using base::json::Field;
  return base::json::Fields(Field("port", &XHTTP::Port), Field("sni", &XHTTP::SNI),
                            Field("path", &XHTTP::Path), Field("mode", &XHTTP::Mode));
}
constexpr auto JsonFields(base::json::Tag<Reality>) {
  using base::json::Field;
  return base::json::Fields(Field("port", &Reality::Port), Field("uuid", &Reality::UUID),
                            Field("publicKey", &Reality::PublicKey),
                            Field("shortId", &Reality::ShortID), Field("sni", &Reality::SNI),
                            Field("fingerprint", &Reality::Fingerprint),
                            Field("flow", &Reality::Flow), Field("mode", &Reality::Mode),
                            Field("cdn", &Reality::CDN), Field("xhttp", &Reality::XHTTP));
}
constexpr auto JsonFields(base::json::Tag<ConnectArgs>) {
  using base::json::Field;
  return base::json::Fields(
      Field("name", &ConnectArgs::Name), Field("host", &ConnectArgs::Host),
      Field("port", &ConnectArgs::Port), Field("serverPublicKey", &ConnectArgs::ServerPublicKey),
      Field("clientAddress", &ConnectArgs::ClientAddress), Field("dns", &ConnectArgs::DNS),
      Field("excluded", &ConnectArgs::Excluded), Field("included", &ConnectArgs::Included),
      Field("awg", &ConnectArgs::Awg), Field("decoy", &ConnectArgs::Decoy),
      Field("awgAlt", &ConnectArgs::AwgAlt), Field("awgV3", &ConnectArgs::AwgV3),
      Field("allowedIps", &ConnectArgs::AllowedIPs), Field("reality", &ConnectArgs::Reality),
      Field("forceReality", &ConnectArgs::ForceReality),
      Field("preferReality", &ConnectArgs::PreferReality));
}

// The checks Validate is made of; each answers only its text, which Validate puts behind the
// field's name.
namespace internal {

// "field: text".
template <class... A>
base::Error errField(std::string_view field, fmt::format_string<A...> format, A&&... args) {
  return base::Errorf("{}: {}", field, fmt::format(format, std::forward<A>(args)...));
}

// A literal (no name, no zone) of an address a server can have: "not an IP address", "not a
// usable address" for unspecified, loopback and multicast ones. An IPv4-mapped IPv6 address is
// judged, and answered, as the IPv4 address it carries.
base::Result<base::IpAddr> ipLiteral(std::string_view text);
// Standard base64 with padding of exactly 32 bytes: "not a 32-byte base64 key".
base::Result<void> key32(std::string_view text);
// 1..n items of "address/length": "empty", "too many entries", "%q is not a prefix".
base::Result<void> prefixes(std::string_view text, size_t n);
// 1..n addresses, zones allowed: "empty", "too many entries", "%q is not an IP".
base::Result<void> ipList(std::string_view text, size_t n);
// Known parameter names only, values of at most 8192 printable ASCII characters: "unknown key
// %q", "%s: bad value". Absent passes.
base::Result<void> awgMap(const AwgParams* params);
// Absent, or an identifier: "bad decoy id".
base::Result<void> decoy(const std::optional<std::string>& id);

// The patterns, anchored at both ends, each in one pass over the text.
// At least two dot-separated labels of 1..63 ASCII letters, digits and inner hyphens.
bool IsHostName(std::string_view s);
// 8-4-4-4-12 hexadecimal digits.
bool IsUUID(std::string_view s);
// 0..16 hexadecimal digits.
bool IsShortID(std::string_view s);
// 0..32 of letters, digits, "_", ".", "-".
bool IsIdentifier(std::string_view s);
// "/" and 0..200 of letters, digits, "/", "_", ".", "~", "-".
bool IsPlainPath(std::string_view s);
// Only U+0020 to U+007E.
bool IsPrintable(std::string_view s);

}  // namespace internal
}  // namespace zivo::ipc
