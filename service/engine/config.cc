/*
 * Turns validated connect arguments into an AwgConfig. The host becomes its address with any IPv4
 * mapping removed, and the server key is base64-decoded and must fill ServerKey exactly. The ports
 * follow in the order main, awgAlt, awgV3, each through MakePort, and the DNS list is parsed item
 * by item. Allowed prefixes default to everything. Failures are wrapped with the name of the field
 * that caused them.
 */
#include "service/engine/config.h"

#include <algorithm>

#include "base/base64/base64.h"

namespace zivo::engine {
namespace {

// The allowed list used when none usable is given, parsed like any other list.
constexpr std::string_view kEverything = "0.0.0.0/0, ::/0";

base::Result<engine::Port> MakePort(int64_t port, std::string_view client_address,
                                    std::shared_ptr<const ipc::AwgParams> awg,
                                    const std::optional<std::string>& decoy) {
  engine::Port p;
  p.Port = static_cast<int>(port);
  p.Address = ZIVO_TRY_WRAP(parsePrefixes(client_address), "clientAddress");
  // Presence of the key decides V3, whatever its value; no parameters means not V3.
  p.V3 = awg && awg->contains("HeaderProtectionKey");
  p.Awg = std::move(awg);
  p.Decoy = decoy.value_or("");
  return p;
}

// True for space and the characters tab through carriage return; an empty string is blank too.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

}  // namespace

base::Result<std::vector<base::IpPrefix>> parsePrefixes(std::string_view text) {
  std::vector<base::IpPrefix> out;
  for (std::string_view item : ipc::splitList(text)) {
    if (item.find('/') != std::string_view::npos) {
      out.push_back(ZIVO_TRY(base::IpPrefix::Parse(item)));
    } else {
      base::IpAddr ip = ZIVO_TRY(base::IpAddr::Parse(item));
      out.push_back(ZIVO_TRY(base::IpPrefix::Make(ip, ip.BitLen())));
    }
  }
  return out;
}

base::Result<AwgConfig> FromConnect(const ipc::ConnectArgs& args) {
  AwgConfig cfg;
  cfg.Reality = args.Reality;
  cfg.ForceReality = args.ForceReality;
  cfg.PreferReality = args.PreferReality;

  // The server as what it designates: an IPv4-mapped literal is its IPv4 address.
  cfg.Host = ZIVO_TRY_WRAP(base::IpAddr::Parse(args.Host), "host").Unmap();

  auto key = base::Base64Decode(args.ServerPublicKey);
  // A decode failure and a wrong length give the same error text.
  if (!key || key->size() != cfg.ServerKey.size())
    return base::Fail("serverPublicKey: bad key");
  std::copy(key->begin(), key->end(), cfg.ServerKey.begin());

  cfg.Ports.push_back(ZIVO_TRY(MakePort(args.Port, args.ClientAddress, args.Awg, args.Decoy)));
  for (const auto* list : {&args.AwgAlt, &args.AwgV3}) {
    for (const ipc::AwgPort& p : *list) {
      cfg.Ports.push_back(ZIVO_TRY(MakePort(p.Port, p.ClientAddress, p.Awg, p.Decoy)));
    }
  }

  for (std::string_view item : ipc::splitList(args.DNS)) {
    cfg.DNS.push_back(ZIVO_TRY_WRAP(base::IpAddr::Parse(item), "dns"));
  }

  std::string_view allowed = kEverything;
  // Absent, blank or the text "null" all fall back to kEverything.
  if (args.AllowedIPs && !Blank(*args.AllowedIPs) && *args.AllowedIPs != "null") {
    allowed = *args.AllowedIPs;
  }
  cfg.Allowed = ZIVO_TRY_WRAP(parsePrefixes(allowed), "allowedIps");
  return cfg;
}

}  // namespace zivo::engine
