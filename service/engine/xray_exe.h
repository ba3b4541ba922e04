// The proxy-core program's place and its adapter's addresses, as the transport that starts it and
// the kill switch that lets its traffic through both need them.
#pragma once

#include <string>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"

namespace zivo::engine {

// The gateway prefixes of the proxy-core adapter "Zivo X".
const base::IpPrefix& XrayGateway4();  // 172.19.233.1/30
const base::IpPrefix& XrayGateway6();  // fdfe:dcba:9876:233::1/126

// xray.exe beside the running service: the folder of the canonical path of /proc/self/exe joined
// with "xray.exe". Fails only when the service's own path cannot be read.
base::Result<std::string> XrayExe();

}  // namespace zivo::engine
