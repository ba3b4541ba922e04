#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/clock/fake_clock.h"
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/wlan/wlan.h"
#include "service/engine/netid.h"
#include "service/engine/netwatch.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;
using iphlp::netns::RunInNewNetns;
using iphlp::netns::Shell;
using namespace std::chrono_literals;

// phys0 (192.0.2.2/24) and phys2 (198.51.100.2/24), veth pairs with their peer ends up, and
// dead0 (203.0.113.2/24), whose peer end is down so it has no carrier. The gateways' link
// addresses are in the neighbour table.
void Topology() {
  Shell(
      "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
      "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
      "ip link add phys2 type veth peer name phys3 && ip link set phys3 up && "
      "ip addr add 198.51.100.2/24 dev phys2 && ip link set phys2 up && "
      "ip link add dead0 type veth peer name dead1 && "
      "ip addr add 203.0.113.2/24 dev dead0 && ip link set dead0 up && "
      "ip neigh replace 192.0.2.1 lladdr 00:11:22:33:44:55 dev phys0 nud permanent && "
      "ip neigh replace 198.51.100.1 lladdr 00:11:22:33:44:55 dev phys2 nud permanent");
}

std::shared_ptr<iphlp::IpHelper> Helper(iphlp::NativeOptions options = {}) {
  std::shared_ptr<iphlp::IpHelper> ip = iphlp::NativeIpHelper(std::move(options));
  // Scores: phys0 20 + 5 = 25, phys2 10 + 25 = 35; dead0 1, but not connected.
  ip->SetInterfaceMetric(if_nametoindex("phys0"), iphlp::Family::kIPv4, 5);
  ip->SetInterfaceMetric(if_nametoindex("phys2"), iphlp::Family::kIPv4, 25);
  return ip;
}

TEST(NetworkNetns, DefaultRouteIdAndType) {
  RunInNewNetns([] {
    Topology();
    Shell(
        "ip route add default via 192.0.2.1 dev phys0 metric 20 && "
        "ip route add default via 198.51.100.1 dev phys2 metric 10 && "
        "ip route add default via 203.0.113.1 dev dead0 metric 1");
    Network net(Helper(), platform::wlan::NativeSsidSource());
    auto route = net.defaultRoute();
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->luid, if_nametoindex("phys0"));
    EXPECT_EQ(net.NetworkID(), "g:6c89b6f0e27bcd8f");
    EXPECT_EQ(net.NetType(), "wifi");  // a wired link

    // The same link seen through a sysfs that calls it a mobile broadband one.
    const std::string sysfs = fmt::format("{}netid-sysfs-{}", testing::TempDir(), getpid());
    std::filesystem::create_directories(sysfs + "/class/net/phys0");
    std::ofstream(sysfs + "/class/net/phys0/uevent") << "DEVTYPE=wwan\nINTERFACE=phys0\n";
    Network mobile(Helper({.sysfs = sysfs}), platform::wlan::NativeSsidSource());
    EXPECT_EQ(mobile.NetType(), "mobile");
    std::filesystem::remove_all(sysfs);

    Shell("ip route del default via 192.0.2.1 dev phys0");
    EXPECT_EQ(net.NetworkID(), "g:4f7e1dc447e54e64");
    Shell("ip route del default via 198.51.100.1 dev phys2");
    EXPECT_FALSE(net.defaultRoute().has_value());
    EXPECT_EQ(net.NetworkID(), "");
    EXPECT_EQ(net.NetType(), "none");
  });
}

// A default route moved by the kernel's own table reaches the watch: the check after the
// debounce finds the new network and kicks.
TEST(NetworkNetns, WatchSeesADefaultRouteChange) {
  RunInNewNetns([] {
    Topology();
    Shell("ip route add default via 192.0.2.1 dev phys0");
    auto ip = Helper();
    Network net(ip, platform::wlan::NativeSsidSource());
    base::FakeClock clock;
    std::mutex mu;
    std::condition_variable cv;
    std::string current = net.NetworkID();
    ASSERT_EQ(current, "g:6c89b6f0e27bcd8f");
    std::vector<std::string> lines;
    int kicks = 0;
    auto stop = WatchNetwork(
        base::Context::Background(clock),
        {.notify = [&](iphlp::RouteCallback cb) { return ip->NotifyRouteChange(std::move(cb)); },
         .network_id = [&] { return net.NetworkID(); },
         .current =
             [&] {
               std::lock_guard lock(mu);
               return std::pair(current, std::string("connected"));
             },
         .set_net =
             [&](const std::string& id) {
               std::lock_guard lock(mu);
               current = id;
             },
         .kick =
             [&] {
               std::lock_guard lock(mu);
               ++kicks;
               cv.notify_all();
             },
         .logf =
             [&](std::string_view l) {
               std::lock_guard lock(mu);
               lines.emplace_back(l);
             }});
    Shell("ip route replace default via 198.51.100.1 dev phys2");
    // The kernel's notification comes on the layer's own thread, some time after the change:
    // the clock moves on until the check after it has kicked.
    for (int i = 0; i < 300; ++i) {
      clock.Advance(4s);
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, 100ms, [&] { return kicks > 0; }))
        break;
    }
    stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(kicks, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"network changed (g:6c89b6f0e27bcd8f -> "
                                              "g:4f7e1dc447e54e64): testing the tunnel"});
  });
}

}  // namespace
}  // namespace zivo::engine
