/*
 * Checks XrayConfig in four ways: against whole expected texts for each proxy mode, against the
 * rule that DNS is configured only with the full IPv4 route, and against its three refusals.
 * IndentJson is then checked on its own. Each case is a table row run under SCOPED_TRACE, so a
 * failure names its row. The helpers parse address and prefix literals and build settings holding
 * only a UUID, public key and short ID, leaving every other output field to XrayConfig's defaults.
 */
#include "service/engine/xray_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace zivo::engine {
namespace {

// The expected texts were written from the configuration tables as Python dictionaries and
// printed by Python's json.dumps(indent=1, sort_keys=True), which lays JSON out as Go does.
constexpr std::string_view kRealityFull4 = R"json({
 "inbounds": [
  {
   "port": 0,
   "protocol": "tun",
   "settings": {
    "autoOutboundsInterface": "auto",
    "autoSystemRoutingTable": [
     "0.0.0.0/1",
     "128.0.0.0/1"
    ],
    "autoSystemWfpBlockLeak": [
     "dns"
    ],
    "desc": "Zivo",
    "dns": [
     "10.0.0.1"
    ],
    "gateway": [
     "172.19.233.1/30"
    ],
    "mtu": 1500,
    "name": "Zivo X"
   },
   "sniffing": {
    "destOverride": [
     "http",
     "tls",
     "quic"
    ],
    "enabled": true
   },
   "tag": "tun"
  }
 ],
 "log": {
  "loglevel": "warning"
 },
 "outbounds": [
  {
   "protocol": "vless",
   "settings": {
    "vnext": [
     {
      "address": "203.0.113.7",
      "port": 443,
      "users": [
       {
        "encryption": "none",
        "flow": "xtls-rprx-vision",
        "id": "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d"
       }
      ]
     }
    ]
   },
   "streamSettings": {
    "network": "raw",
    "realitySettings": {
     "fingerprint": "firefox",
     "password": "PUBKEY",
     "serverName": "www.microsoft.com",
     "shortId": "ab12"
    },
    "security": "reality"
   },
   "tag": "proxy"
  },
  {
   "protocol": "freedom",
   "tag": "direct"
  }
 ]
})json";
// Both families are full here, so the IPv6 gateway, both DNS servers and four routes appear. The
// given port, flow, fingerprint and server name replace the defaults.
constexpr std::string_view kRealityDual = R"json({
 "inbounds": [
  {
   "port": 0,
   "protocol": "tun",
   "settings": {
    "autoOutboundsInterface": "auto",
    "autoSystemRoutingTable": [
     "0.0.0.0/1",
     "128.0.0.0/1",
     "::/1",
     "8000::/1"
    ],
    "autoSystemWfpBlockLeak": [
     "dns"
    ],
    "desc": "Zivo",
    "dns": [
     "10.0.0.1",
     "fd00::1"
    ],
    "gateway": [
     "172.19.233.1/30",
     "fdfe:dcba:9876:233::1/126"
    ],
    "mtu": 1500,
    "name": "Zivo X"
   },
   "sniffing": {
    "destOverride": [
     "http",
     "tls",
     "quic"
    ],
    "enabled": true
   },
   "tag": "tun"
  }
 ],
 "log": {
  "loglevel": "warning"
 },
 "outbounds": [
  {
   "protocol": "vless",
   "settings": {
    "vnext": [
     {
      "address": "2001:db8::7",
      "port": 8443,
      "users": [
       {
        "encryption": "none",
        "flow": "xtls-rprx-vision-udp443",
        "id": "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d"
       }
      ]
     }
    ]
   },
   "streamSettings": {
    "network": "raw",
    "realitySettings": {
     "fingerprint": "chrome",
     "password": "PUBKEY",
     "serverName": "www.example.org",
     "shortId": "ab12"
    },
    "security": "reality"
   },
   "tag": "proxy"
  },
  {
   "protocol": "freedom",
   "tag": "direct"
  }
 ]
})json";
// This is a split route, so there is no dns or leak-block key and no flow on the user, and the
// server name comes from the XHTTP record.
constexpr std::string_view kXhttpSplit = R"json({
 "inbounds": [
  {
   "port": 0,
   "protocol": "tun",
   "settings": {
    "autoOutboundsInterface": "auto",
    "autoSystemRoutingTable": [
     "10.0.0.0/8"
    ],
    "desc": "Zivo",
    "gateway": [
     "172.19.233.1/30"
    ],
    "mtu": 1500,
    "name": "Zivo X"
   },
   "sniffing": {
    "destOverride": [
     "http",
     "tls",
     "quic"
    ],
    "enabled": true
   },
   "tag": "tun"
  }
 ],
 "log": {
  "loglevel": "warning"
 },
 "outbounds": [
  {
   "protocol": "vless",
   "settings": {
    "vnext": [
     {
      "address": "203.0.113.7",
      "port": 443,
      "users": [
       {
        "encryption": "none",
        "id": "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d"
       }
      ]
     }
    ]
   },
   "streamSettings": {
    "network": "xhttp",
    "realitySettings": {
     "fingerprint": "firefox",
     "password": "PUBKEY",
     "serverName": "x.example.org",
     "shortId": "ab12"
    },
    "security": "reality",
    "xhttpSettings": {
     "mode": "auto",
     "path": "/up"
    }
   },
   "tag": "proxy"
  },
  {
   "protocol": "freedom",
   "tag": "direct"
  }
 ]
})json";
// The proxy dials the CDN address on port 443, the TLS name falls back to the CDN host, and the
// frag outbound closes the list.
constexpr std::string_view kCdnDefaults = R"json({
 "inbounds": [
  {
   "port": 0,
   "protocol": "tun",
   "settings": {
    "autoOutboundsInterface": "auto",
    "autoSystemRoutingTable": [
     "0.0.0.0/1",
     "128.0.0.0/1"
    ],
    "autoSystemWfpBlockLeak": [
     "dns"
    ],
    "desc": "Zivo",
    "dns": [
     "10.0.0.1"
    ],
    "gateway": [
     "172.19.233.1/30"
    ],
    "mtu": 1500,
    "name": "Zivo X"
   },
   "sniffing": {
    "destOverride": [
     "http",
     "tls",
     "quic"
    ],
    "enabled": true
   },
   "tag": "tun"
  }
 ],
 "log": {
  "loglevel": "warning"
 },
 "outbounds": [
  {
   "protocol": "vless",
   "settings": {
    "vnext": [
     {
      "address": "198.51.100.4",
      "port": 443,
      "users": [
       {
        "encryption": "none",
        "id": "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d"
       }
      ]
     }
    ]
   },
   "streamSettings": {
    "network": "xhttp",
    "security": "tls",
    "sockopt": {
     "dialerProxy": "frag"
    },
    "tlsSettings": {
     "alpn": [
      "h2",
      "http/1.1"
     ],
     "fingerprint": "chrome",
     "serverName": "cdn.example.net"
    },
    "xhttpSettings": {
     "host": "cdn.example.net",
     "mode": "auto",
     "path": "/ws"
    }
   },
   "tag": "proxy"
  },
  {
   "protocol": "freedom",
   "tag": "direct"
  },
  {
   "protocol": "freedom",
   "settings": {
    "fragment": {
     "interval": "5-15",
     "length": "10-30",
     "packets": "tlshello"
    }
   },
   "tag": "frag"
  }
 ]
})json";

// Appears in the id field of every expected text.
constexpr std::string_view kUUID = "0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d";

// Each literal must parse, because these helpers take the value without a check.
base::IpAddr Addr(std::string_view s) {
  return base::IpAddr::Parse(s).value();
}

std::vector<base::IpPrefix> Prefixes(std::vector<std::string_view> texts) {
  std::vector<base::IpPrefix> out;
  for (auto t : texts)
    out.push_back(base::IpPrefix::Parse(t).value());
  return out;
}

std::vector<base::IpAddr> Addrs(std::vector<std::string_view> texts) {
  std::vector<base::IpAddr> out;
  for (auto t : texts)
    out.push_back(Addr(t));
  return out;
}

// Only the UUID, key and short ID are set; the defaults case shows that the remaining fields
// select Reality over raw.
ipc::Reality Settings() {
  ipc::Reality s;
  s.UUID = kUUID;
  s.PublicKey = "PUBKEY";
  s.ShortID = "ab12";
  return s;
}

// Four golden texts, one per mode or mix of address families.
TEST(XrayConfig, GoldenTexts) {
  // Every field is left unset, giving port 443, flow xtls-rprx-vision, fingerprint firefox and
  // server name kDefaultRealityServerName.
  ipc::Reality defaults = Settings();

  ipc::Reality dual = Settings();
  dual.Port = 8443;
  dual.Flow = "xtls-rprx-vision-udp443";
  dual.Fingerprint = "chrome";
  dual.SNI = "www.example.org";

  // Flow and the top-level SNI are set only to show that XHTTP mode leaves them out.
  ipc::Reality xhttp = Settings();
  xhttp.Mode = "xhttp";
  xhttp.Flow = "xtls-rprx-vision";  // not written in this mode
  xhttp.SNI = "ignored.example.org";
  xhttp.XHTTP = ipc::XHTTP{.SNI = "x.example.org", .Path = "/up"};

  // Mode xhttp with no XHTTP record still succeeds, because a CDN address is checked before the
  // mode.
  ipc::Reality cdn = Settings();
  cdn.Mode = "xhttp";  // a CDN address wins over the mode
  cdn.CDN = ipc::CDN{.Host = "cdn.example.net", .Path = "/ws"};

  struct Case {
    std::string name;
    std::string server;
    const ipc::Reality* settings;
    std::vector<std::string_view> dns;
    std::vector<std::string_view> allowed;
    std::optional<base::IpAddr> cdn;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"IPv4 default route, Reality defaults",
       "203.0.113.7",
       &defaults,
       {"10.0.0.1", "fd00::1"},
       {"0.0.0.0/0"},
       std::nullopt,
       kRealityFull4},
      {"both default routes, Reality given",
       "2001:db8::7",
       &dual,
       {"10.0.0.1", "fd00::1"},
       {"0.0.0.0/0", "::/0"},
       std::nullopt,
       kRealityDual},
      {"split 10.0.0.0/8, XHTTP",
       "203.0.113.7",
       &xhttp,
       {"10.0.0.1"},
       {"10.1.2.3/8"},
       std::nullopt,
       kXhttpSplit},
      {"CDN defaults",
       "203.0.113.7",
       &cdn,
       {"10.0.0.1"},
       {"0.0.0.0/0", "0.0.0.0/0"},
       Addr("198.51.100.4"),
       kCdnDefaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dns = Addrs(c.dns);
    const auto allowed = Prefixes(c.allowed);
    // The dns and allowed vectors outlive the call, since XrayConfig takes them as spans.
    auto text = XrayConfig(Addr(c.server), c.settings, dns, allowed, c.cdn);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    // Compared byte for byte, so key order, indentation and the absent final newline all count.
    EXPECT_EQ(*text, c.want);
  }
}

// DNS is given in every row, yet none of these plans may write the dns key.
TEST(XrayConfig, DnsOnlyWithTheIPv4DefaultRoute) {
  const ipc::Reality s = Settings();
  struct Case {
    std::vector<std::string_view> allowed;
    std::vector<std::string_view> dns;
    std::string_view want;  // the part of the text between "autoSystemRoutingTable" and "desc"
  };
  // Ending each expected part at "desc" also proves there is no autoSystemWfpBlockLeak key, which
  // would sort between them.
  const std::vector<Case> cases = {
      // Nothing to route: an empty list, no DNS.
      {{}, {"10.0.0.1"}, R"([],
    "desc")"},
      // IPv6 alone is no full tunnel for DNS.
      {{"::/0"}, {"10.0.0.1"}, R"([
     "::/1",
     "8000::/1"
    ],
    "desc")"},
      // Full IPv4 with only IPv6 servers: nothing left to list, so neither key.
      {{"0.0.0.0/0"}, {"fd00::1"}, R"([
     "0.0.0.0/1",
     "128.0.0.0/1"
    ],
    "desc")"},
  };
  for (const auto& c : cases) {
    // The trace names each row by its first prefix, or by none for the empty row.
    SCOPED_TRACE(c.allowed.empty() ? "none" : c.allowed[0]);
    const auto dns = Addrs(c.dns);
    const auto allowed = Prefixes(c.allowed);
    auto text = XrayConfig(Addr("203.0.113.7"), &s, dns, allowed, std::nullopt);
    ASSERT_TRUE(text.has_value()) << text.error().Text();
    const std::string key = "\"autoSystemRoutingTable\": ";
    const size_t at = text->find(key);
    ASSERT_NE(at, std::string::npos);
    // Only the text right after the key is compared, up to the length of want.
    EXPECT_EQ(text->substr(at + key.size(), c.want.size()), c.want) << *text;
    // The quoted "dns" would also match the element of the leak-block list, so one search rules
    // out both keys.
    EXPECT_EQ(text->find("\"dns\""), std::string::npos) << *text;
  }
}

// Checks each refusal and its exact message; the second row shows the order of checks, since null
// settings win over a CDN address.
TEST(XrayConfig, MissingSettings) {
  const ipc::Reality plain = Settings();
  ipc::Reality xhttp = Settings();
  xhttp.Mode = "xhttp";
  struct Case {
    const ipc::Reality* settings;
    std::optional<base::IpAddr> cdn;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "no reality settings"},
      {nullptr, Addr("198.51.100.4"), "no reality settings"},
      {&plain, Addr("198.51.100.4"), "no cdn settings"},
      {&xhttp, std::nullopt, "no xhttp settings"},
  };
  // A full IPv4 plan with no DNS servers, so only the settings decide success.
  const auto allowed = Prefixes({"0.0.0.0/0"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The empty braces give an empty DNS span.
    auto text = XrayConfig(Addr("203.0.113.7"), c.settings, {}, allowed, c.cdn);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), c.want);
  }
}

// Covers empty containers kept on one line, an escaped quote and structural bytes inside a string,
// a null literal and a non-ASCII character copied as is.
TEST(IndentJson, LaysOutAsGoDoes) {
  // Python's json.dumps(indent=1, sort_keys=True, ensure_ascii=False) of the same value.
  EXPECT_EQ(
      internal::IndentJson(R"({"a":[],"b":{},"c":[1,{"d":"x,y:z\"}[","e":null}],"f":"é"})", " "),
      R"({
 "a": [],
 "b": {},
 "c": [
  1,
  {
   "d": "x,y:z\"}[",
   "e": null
  }
 ],
 "f": "é"
})");
}

}  // namespace
}  // namespace zivo::engine
