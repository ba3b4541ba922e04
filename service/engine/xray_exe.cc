#include "service/engine/xray_exe.h"

#include <climits>
#include <cstdlib>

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
  char buf[PATH_MAX];
  if (realpath("/proc/self/exe", buf) == nullptr)
    return base::Fail(base::FromErrno("realpath /proc/self/exe"));
  const std::string self = buf;
  return self.substr(0, self.rfind('/') + 1) + "xray.exe";
}

}  // namespace zivo::engine
