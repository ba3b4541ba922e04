/*
 * Tests the kill switch rule inputs and the proxy-core executable's path. Ps parses prefix
 * literals, Texts turns prefixes back into strings so lists compare readably, and Config wraps a
 * chosen allowed list in a fixed configuration of two ports and one DNS server.
 */
#include "service/engine/guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "service/engine/xray_exe.h"

namespace zivo::engine {
namespace {

std::vector<base::IpPrefix> Ps(std::initializer_list<const char*> list) {
  std::vector<base::IpPrefix> out;
  // The parse result is dereferenced unchecked, so every literal passed in must be a valid prefix.
  for (const char* s : list)
    out.push_back(*base::IpPrefix::Parse(s));
  return out;
}

std::vector<std::string> Texts(const std::vector<base::IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps)
    out.push_back(p.ToString());
  return out;
}

AwgConfig Config(std::vector<base::IpPrefix> allowed) {
  AwgConfig cfg;
  cfg.Ports.push_back({.Port = 51820, .Address = Ps({"10.7.0.2/32", "fd00::2/128"})});
  cfg.Ports.push_back({.Port = 443, .Address = Ps({"10.9.0.2/32"})});
  cfg.DNS = {*base::IpAddr::Parse("10.7.0.53")};
  cfg.Allowed = std::move(allowed);
  return cfg;
}

TEST(GuardRules, TunnelIsThePortsAddressesThenTheProxyCoreGateways) {
  const std::vector<std::string> want = {"10.7.0.2/32", "fd00::2/128", "10.9.0.2/32",
                                         "172.19.233.1/30", "fdfe:dcba:9876:233::1/126"};
  // A full and a split tunnel must give the same tunnel list, showing that its order does not
  // depend on the allowed prefixes.
  for (const auto& allowed : {Ps({"0.0.0.0/0", "::/0"}), Ps({"10.0.0.0/8"})}) {
    const firewall::Rules r = GuardRules(Config(allowed), {"/a", "/b"}, true);
    EXPECT_EQ(Texts(r.Tunnel), want);
    EXPECT_EQ(r.Apps, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_TRUE(r.LAN);
    // Both tunnel adapters, so that the tunnel's own permits never hold on the physical link.
    EXPECT_EQ(r.Adapters, (std::vector<std::string>{"Zivo", "Zivo X"}));
  }
  // A default configuration with no ports still gets both gateway prefixes.
  AwgConfig none;
  none.Allowed = Ps({"0.0.0.0/0"});
  EXPECT_EQ(Texts(GuardRules(none, {}, false).Tunnel),
            (std::vector<std::string>{"172.19.233.1/30", "fdfe:dcba:9876:233::1/126"}));
}

TEST(GuardRules, WholeIPv4SpacePinsDnsAndASplitTunnelLetsTheRestOut) {
  struct Case {
    const char* what;
    std::vector<base::IpPrefix> allowed;
    bool dns;
    std::vector<std::string> outside;
  };
  const Case cases[] = {
      {"full tunnel", Ps({"0.0.0.0/0", "::/0"}), true, {}},
      {"IPv4 /0 among others", Ps({"10.0.0.0/8", "0.0.0.0/0"}), true, {}},
      {"split tunnel",
       Ps({"10.0.0.0/8"}),
       false,
       {"0.0.0.0/5", "8.0.0.0/7", "11.0.0.0/8", "12.0.0.0/6", "16.0.0.0/4", "32.0.0.0/3",
        "64.0.0.0/2", "128.0.0.0/1"}},
      {"IPv6 only: all of IPv4 is outside", Ps({"::/0"}), false, {"0.0.0.0/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const firewall::Rules r = GuardRules(Config(c.allowed), {}, false);
    // One DNS permit is expected because Config sets exactly one server.
    EXPECT_EQ(r.DNS.size(), c.dns ? 1u : 0u);
    EXPECT_EQ(Texts(r.Outside), c.outside);
  }

  // The split tunnel's set: no DNS rule at all, outside only on the IPv4 layers.
  const std::vector<firewall::Spec> specs =
      GuardRules(Config(Ps({"10.0.0.0/8"})), {}, false).Build();
  for (const firewall::Spec& s : specs) {
    EXPECT_EQ(s.Name.find("dns"), std::string::npos) << s.String();
    if (s.Name == "outside") {
      EXPECT_FALSE(firewall::V6(s.Layer)) << s.String();
    }
  }
}

TEST(XrayExe, BesideTheRunningExecutable) {
  auto exe = XrayExe();
  ASSERT_TRUE(exe.has_value()) << exe.error().Text();
  // The executable is expected beside the test binary, whose path is resolved through
  // /proc/self/exe.
  EXPECT_EQ(*exe,
            (std::filesystem::canonical("/proc/self/exe").parent_path() / "xray.exe").string());
}

}  // namespace
}  // namespace zivo::engine
