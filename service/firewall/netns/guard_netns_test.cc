#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/netns/lab.h"
#include "platform/wfp/nft.h"
#include "service/engine/guard.h"
#include "service/firewall/firewall.h"

namespace zivo::firewall {
namespace {

namespace fs = std::filesystem;
namespace wfp = platform::wfp;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::Shell;
using zivo::platform::wfp::netns::StoreDir;

// A full tunnel: address 10.7.0.2/32 on a link of its own, DNS 10.7.0.53.
std::shared_ptr<engine::AwgConfig> FullTunnel() {
  auto cfg = std::make_shared<engine::AwgConfig>();
  cfg->Ports.push_back({.Port = 51820, .Address = {*base::IpPrefix::Parse("10.7.0.2/32")}});
  cfg->DNS = {*base::IpAddr::Parse("10.7.0.53")};
  cfg->Allowed = {*base::IpPrefix::Parse("0.0.0.0/0"), *base::IpPrefix::Parse("::/0")};
  return cfg;
}

// The tunnel's adapter is a veth of its name, "Zivo": the rules name it, whatever its kind.
TEST(GuardNetns, FullTunnelLetsOnlyTheTunnelLoopbackAndTheServiceOut) {
  RunInNewNetns([] {
    platform::wfp::netns::MakePhys();
    Shell(
        "ip link add Zivo type veth peer name zivo-peer && ip link set zivo-peer up && "
        "ip addr add 10.7.0.2/32 dev Zivo && ip link set Zivo up && "
        "ip route add 10.7.0.53/32 dev Zivo && "
        "ip neigh replace 10.7.0.53 lladdr 02:00:00:00:07:53 dev Zivo nud permanent");
    const wfp::Options platform{.dir = StoreDir(), .renderer = wfp::NftRenderer({})};
    const std::string self = fs::canonical("/proc/self/exe").string();
    Firewall fw({}, platform);
    ASSERT_TRUE(fw.On(engine::GuardRules(*FullTunnel(), {self}, true)));
    // A listener, so that the loopback datagram draws no "port unreachable" into the count.
    const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{
        .sin_family = AF_INET, .sin_port = htons(9), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ASSERT_EQ(bind(sink, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    auto model = wfp::Engine::Open({}, platform);
    ASSERT_TRUE(model.has_value()) << model.error().Text();

    struct Case {
      const char* what;
      const char* src;  // empty: as routed
      const char* dst;
      uint16_t port;
      uint32_t mark;
      const char* link;  // where a packet that passes is counted
      bool passes;
    };
    const Case cases[] = {
        {"another program to the outside", "", "192.0.2.9", 9, 0, "phys0", false},
        // The tunnel's own address on the physical link is not the tunnel.
        {"from the tunnel address out of the physical link", "10.7.0.2", "192.0.2.9", 9, 0, "phys0",
         false},
        {"from the tunnel address through it", "10.7.0.2", "10.7.0.53", 9, 0, "Zivo", true},
        {"DNS from the tunnel elsewhere", "10.7.0.2", "192.0.2.53", 53, 0, "phys0", false},
        {"DNS to the tunnel's server", "10.7.0.2", "10.7.0.53", 53, 0, "Zivo", true},
        {"DNS to the tunnel's server as routed", "", "10.7.0.53", 53, 0, "Zivo", true},
        {"loopback", "", "127.0.0.1", 9, 0, "lo", true},
        {"the service itself", "", "192.0.2.9", 9, wfp::kOwnTrafficMark, "phys0", true},
    };
    auto check = [&](const Case& c, bool guarded) {
      SCOPED_TRACE(std::string(c.what) + (guarded ? "" : ", after Off"));
      const bool lo = std::string_view(c.dst) == "127.0.0.1";
      const wfp::Flow flow = {
          .app = c.mark == wfp::kOwnTrafficMark ? self : "/usr/bin/another",
          .local_addr = *base::IpAddr::Parse(*c.src != '\0' ? c.src
                                             : lo           ? "127.0.0.1"
                                                            : "192.0.2.2"),
          .remote_addr = *base::IpAddr::Parse(c.dst),
          .remote_port = c.port,
          .protocol = 17,
          .loopback = lo,
          .interface = c.link,
      };
      auto d = (*model)->Decide(wfp::Layer::kAleAuthConnectV4, flow);
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      const bool passes = !guarded || c.passes;
      EXPECT_EQ(d->action == wfp::Action::kPermit, passes);
      const uint64_t before = platform::wfp::netns::TxPackets(c.link);
      const int err = platform::wfp::netns::SendUdp(c.src, c.dst, c.port, c.mark);
      EXPECT_EQ(err, passes ? 0 : EPERM) << std::strerror(err);
      EXPECT_EQ(platform::wfp::netns::TxPackets(c.link) - before, passes ? 1u : 0u);
    };
    for (const Case& c : cases)
      check(c, true);

    // The tunnel's routes not in force (not yet, or no more): the same flows follow the physical
    // route, and nothing of the tunnel's own passes there, its DNS server's permit included.
    Shell("ip route del 10.7.0.53/32 dev Zivo");
    const Case gap[] = {
        {"DNS to the tunnel's server, no tunnel route", "", "10.7.0.53", 53, 0, "phys0", false},
        {"DNS from the tunnel address, no tunnel route", "10.7.0.2", "10.7.0.53", 53, 0, "phys0",
         false},
        {"the service itself", "", "10.7.0.53", 51820, wfp::kOwnTrafficMark, "phys0", true},
    };
    for (const Case& c : gap)
      check(c, true);
    Shell("ip route add 10.7.0.53/32 dev Zivo");
    fw.Off();
    EXPECT_EQ(Shell("nft list tables"), "");
    for (const Case& c : cases)
      check(c, false);
    close(sink);
  });
}

}  // namespace
}  // namespace zivo::firewall
