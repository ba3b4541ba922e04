#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "desktop/sysinfo/sysinfo.h"
#include "platform/iphlp/netns/netns.h"

namespace zivo::desktop {
namespace {

namespace fs = std::filesystem;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::Shell;

// A TUN link held open, so it has a carrier like the VPN's own adapter.
int OpenTun(const char* name) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(AdapterKindNetns, AWiredLinkBesideTheVpnsTunnelAndAPhonesUsbNetwork) {
  RunInNewNetns([] {
    Shell(
        "ip link add phys0 type veth peer name peer0 && ip link set peer0 up && "
        "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
        "ip route add default via 192.0.2.1 metric 100");
    const int tun = OpenTun("t0");
    ASSERT_GE(tun, 0) << std::strerror(errno);
    Shell("ip link set t0 alias Zivo up && ip route add default dev t0 metric 1");
    auto ip = platform::iphlp::NativeIpHelper();
    EXPECT_EQ(ActiveAdapterKind(*ip, "/sys"), "ethernet");

    // The same link under a moved sysfs where a phone's driver serves it.
    const fs::path root = "/tmp/adapter-netns-sysfs-" + std::to_string(getpid());
    fs::create_directories(root / "class/net/phys0/device");
    fs::create_directories(root / "bus/usb/drivers/rndis_host");
    fs::create_directory_symlink(root / "bus/usb/drivers/rndis_host",
                                 root / "class/net/phys0/device/driver");
    EXPECT_EQ(ActiveAdapterKind(*ip, root.string()), "hotspot");
    fs::remove_all(root);

    // Without its carrier the wired link is no candidate, and the tunnel never is.
    Shell("ip link set peer0 down");
    EXPECT_EQ(ActiveAdapterKind(*ip, "/sys"), "");
    close(tun);
  });
}

}  // namespace
}  // namespace zivo::desktop
