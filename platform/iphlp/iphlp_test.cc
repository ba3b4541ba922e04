/*
 * Builds a fake sysfs tree in a temporary directory and checks that InterfaceType classifies each
 * name and hardware type as expected, including a name with no directory and one that tries to
 * walk out of class/net.
 */
#include "platform/iphlp/iphlp.h"

#include <gtest/gtest.h>
#include <linux/if_arp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zivo::platform::iphlp {
namespace {

namespace fs = std::filesystem;

TEST(InterfaceType, FromTheLinkTypeAndSysfs) {
  char tmpl[] = "/tmp/iphlp-sysfs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // wireless adds the directory that InterfaceType treats as a Wi-Fi marker; uevent holds the
  // DEVTYPE lines it matches.
  auto link = [&](const std::string& name, const std::string& uevent, bool wireless) {
    const fs::path dir = fs::path(root) / "class/net" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "uevent") << uevent;
    if (wireless)
      fs::create_directory(dir / "wireless");
  };
  link("eth0", "INTERFACE=eth0\nIFINDEX=2\n", false);
  link("wlan0", "INTERFACE=wlan0\nIFINDEX=3\n", true);
  link("wlp2s0", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n", false);
  link("wwan0", "DEVTYPE=wwan\nINTERFACE=wwan0\n", false);
  link("notwwan", "DEVTYPE=wwanx\n", false);

  struct Case {
    const char* name;
    unsigned short arphrd;
    uint32_t want;
  };
  // absent has no directory and falls back to its hardware type; notwwan shows that only an exact
  // DEVTYPE=wwan line counts; the relative path would reach wlan0's wireless directory if its
  // slash were not refused.
  const std::vector<Case> cases = {
      {"lo", ARPHRD_LOOPBACK, kIfTypeLoopback},
      {"eth0", ARPHRD_ETHER, kIfTypeEthernet},
      {"wlan0", ARPHRD_ETHER, kIfTypeWifi},
      {"wlp2s0", ARPHRD_ETHER, kIfTypeWifi},
      {"wwan0", ARPHRD_NONE, kIfTypeMobileBroadband},
      {"wwan0", ARPHRD_ETHER, kIfTypeMobileBroadband},
      {"notwwan", ARPHRD_ETHER, kIfTypeEthernet},
      {"tun0", ARPHRD_NONE, kIfTypeTunnel},
      {"ipip0", ARPHRD_TUNNEL, kIfTypeTunnel},
      {"gre0", ARPHRD_IPGRE, kIfTypeTunnel},
      {"sit0", ARPHRD_SIT, kIfTypeTunnel},
      {"ppp0", ARPHRD_PPP, kIfTypeOther},
      {"absent", ARPHRD_ETHER, kIfTypeEthernet},
      {"../../class/net/wlan0", ARPHRD_ETHER, kIfTypeEthernet},
  };
  // SCOPED_TRACE tags each failure with the case name, and wwan0 appears twice with different
  // hardware types.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::InterfaceType(root, c.name, c.arphrd), c.want);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace zivo::platform::iphlp
