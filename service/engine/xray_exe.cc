/*
 * Provides the adapter's gateway prefixes, each parsed once on first use, and the path of xray.exe
 * beside the service's executable.
 */
#include "service/engine/xray_exe.h"

#include <climits>
#include <cstdlib>

#include "platform/process/process.h"

namespace zivo::engine {

const base::IpPrefix& XrayGateway4() {
  static const base::IpPrefix p = *base::IpPrefix::Parse("172.19.233.1/30");
  return p;
}

const base::IpPrefix& XrayGateway6() {
  static const base::IpPrefix p = *base::IpPrefix::Parse("fdfe:dcba:9876:233::1/126");
  return p;
}

base::Result<std::string> XrayExe() {
  const std::string self = ZIVO_TRY(platform::process::ExecutablePath());
  // Cuts after the last '/'; with none, npos + 1 wraps to 0 and just xray.exe is returned.
  return self.substr(0, self.rfind('/') + 1) + "xray.exe";
}

}  // namespace zivo::engine
