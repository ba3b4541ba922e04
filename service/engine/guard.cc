/*
 * Builds the kill switch's rule inputs from a tunnel configuration, the app paths and the LAN
 * flag, changing nothing outside the returned value.
 */
#include "service/engine/guard.h"

#include <algorithm>

#include "service/engine/awg.h"
#include "service/engine/xray_config.h"
#include "service/engine/xray_exe.h"

namespace zivo::engine {

firewall::Rules GuardRules(const AwgConfig& cfg, const std::vector<std::string>& apps, bool lan) {
  firewall::Rules r{.Apps = apps,
                    .LAN = lan,
                    .Adapters = {std::string(kAwgAdapter), std::string(kXrayAdapterName)}};
  for (const Port& p : cfg.Ports)
    r.Tunnel.insert(r.Tunnel.end(), p.Address.begin(), p.Address.end());
  r.Tunnel.push_back(XrayGateway4());
  r.Tunnel.push_back(XrayGateway6());
  // Only an IPv4 prefix of length zero counts, so an allowed list of only ::/0 leaves whole4 false
  // and puts all of IPv4 outside.
  const bool whole4 = std::any_of(cfg.Allowed.begin(), cfg.Allowed.end(),
                                  [](const auto& p) { return p.Addr().Is4() && p.Bits() == 0; });
  if (whole4)
    r.DNS = cfg.DNS;
  else
    r.Outside = firewall::Outside4(cfg.Allowed);
  return r;
}

}  // namespace zivo::engine
