// What the kill switch lets through while a tunnel is wanted: the inputs of the dynamic rule set
// made from a tunnel configuration. Pure.
#pragma once

#include <string>
#include <vector>

#include "service/engine/config.h"
#include "service/firewall/firewall.h"

namespace zivo::engine {

// Tunnel: every port's addresses in port order, then the proxy-core adapter's gateway prefixes
// (always, also for a configuration without that transport), matched as local addresses through
// the two adapters, "Zivo" and "Zivo X", as are the DNS servers' permits. A
// configuration that carries the whole IPv4 space (an IPv4 allowed prefix of length 0) pins DNS
// to its servers and lets nothing else out; a split tunnel lets out the IPv4 space it does not
// carry and makes no DNS rules.
firewall::Rules GuardRules(const AwgConfig& cfg, const std::vector<std::string>& apps, bool lan);

}  // namespace zivo::engine
