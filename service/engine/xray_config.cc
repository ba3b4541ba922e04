/*
 * Builds the proxy program's configuration text. XrayConfig validates the settings and turns the
 * allowed prefixes into a route plan. It then joins a log level, one tun inbound that Inbound
 * builds from that plan, and the outbounds that Outbounds builds. Among the outbounds, a CDN
 * address, then the settings' Mode, picks one of three proxy shapes. IndentJson then lays the
 * compact text out with one space per level, and every helper is a pure function of its arguments.
 */
#include "service/engine/xray_config.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/json/json.h"
#include "service/engine/route_plan.h"
#include "service/engine/xray_exe.h"

namespace zivo::engine {
namespace {

using nlohmann::json;

// Port 0 means unset: 0 gives 443, and 8443 stays 8443.
int64_t PortOr443(int64_t port) {
  return port == 0 ? 443 : port;
}

// Only an empty value takes the fallback.
std::string Or(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

json Inbound(const Plan& plan, std::span<const base::IpAddr> dns) {
  json settings = {
      {"name", kXrayAdapterName},
      {"desc", kXrayAdapterDesc},
      {"mtu", kXrayAdapterMTU},
      {"autoOutboundsInterface", "auto"},
  };
  // The IPv6 gateway is listed only when the plan routes all of IPv6.
  settings["gateway"] = json::array({XrayGateway4().ToString()});
  if (plan.Full6)
    settings["gateway"].push_back(XrayGateway6().ToString());
  // Always written, so a plan with no routes gives [] rather than a missing key.
  settings["autoSystemRoutingTable"] = json::array();
  for (const auto& r : plan.Routes)
    settings["autoSystemRoutingTable"].push_back(r.ToString());
  if (plan.Full4) {
    json servers = json::array();
    for (const auto& d : dns) {
      if (d.Is4() || plan.Full6)
        servers.push_back(d.ToString());
    }
    // With no server left, neither dns nor the leak block is written.
    if (!servers.empty()) {
      settings["dns"] = std::move(servers);
      settings["autoSystemWfpBlockLeak"] = json::array({"dns"});
    }
  }
  return {
      {"tag", "tun"},
      {"port", 0},
      {"protocol", "tun"},
      {"settings", std::move(settings)},
      {"sniffing", {{"enabled", true}, {"destOverride", json::array({"http", "tls", "quic"})}}},
  };
}

json Proxy(const std::string& address, int64_t port, json user, json stream) {
  return {
      {"tag", "proxy"},
      {"protocol", "vless"},
      {"settings",
       {{"vnext", json::array({{{"address", address},
                                {"port", port},
                                {"users", json::array({std::move(user)})}}})}}},
      {"streamSettings", std::move(stream)},
  };
}

json User(const ipc::Reality& s) {
  return {{"id", s.UUID}, {"encryption", "none"}};
}

base::Result<json> Outbounds(const base::IpAddr& server, const ipc::Reality& s,
                             const std::optional<base::IpAddr>& cdn) {
  json out = json::array();
  if (cdn) {
    const ipc::CDN& c = *s.CDN;
    // CDN mode dials the CDN address, not the server. The TLS name falls back to the CDN host, and
    // dialing goes through the frag outbound added below.
    out.push_back(Proxy(cdn->ToString(), PortOr443(c.Port), User(s),
                        {{"network", "xhttp"},
                         {"security", "tls"},
                         {"xhttpSettings", {{"path", c.Path}, {"mode", "auto"}, {"host", c.Host}}},
                         {"tlsSettings",
                          {{"serverName", Or(c.SNI, c.Host)},
                           {"fingerprint", Or(c.Fingerprint, "chrome")},
                           {"alpn", json::array({"h2", "http/1.1"})}}},
                         {"sockopt", {{"dialerProxy", "frag"}}}}));
  } else if (s.Mode == "xhttp") {
    // XHTTP takes its port, SNI, path and mode from its own record; the top-level Port, SNI and
    // Flow go unused.
    if (!s.XHTTP)
      return base::Fail("no xhttp settings");
    const ipc::XHTTP& x = *s.XHTTP;
    out.push_back(Proxy(server.ToString(), PortOr443(x.Port), User(s),
                        {{"network", "xhttp"},
                         {"security", "reality"},
                         {"realitySettings",
                          {{"serverName", x.SNI},
                           {"fingerprint", Or(s.Fingerprint, "firefox")},
                           {"password", s.PublicKey},
                           {"shortId", s.ShortID}}},
                         {"xhttpSettings", {{"path", x.Path}, {"mode", Or(x.Mode, "auto")}}}}));
  } else {
    // Any Mode other than xhttp gives Reality over raw, the only mode that writes a flow.
    json user = User(s);
    user["flow"] = Or(s.Flow, "xtls-rprx-vision");
    out.push_back(Proxy(server.ToString(), PortOr443(s.Port), std::move(user),
                        {{"network", "raw"},
                         {"security", "reality"},
                         {"realitySettings",
                          {{"serverName", Or(s.SNI, kDefaultRealityServerName)},
                           {"fingerprint", Or(s.Fingerprint, "firefox")},
                           {"password", s.PublicKey},
                           {"shortId", s.ShortID}}}}));
  }
  out.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  // This is the outbound that CDN's dialerProxy names; it fragments the TLS hello.
  if (cdn) {
    out.push_back(
        {{"tag", "frag"},
         {"protocol", "freedom"},
         {"settings",
          {{"fragment", {{"packets", "tlshello"}, {"length", "10-30"}, {"interval", "5-15"}}}}}});
  }
  return out;
}

}  // namespace

base::Result<std::string> XrayConfig(const base::IpAddr& server, const ipc::Reality* settings,
                                     std::span<const base::IpAddr> dns,
                                     std::span<const base::IpPrefix> allowed,
                                     const std::optional<base::IpAddr>& cdn) {
  // Checked first, so null settings report this error even when a CDN address is given.
  if (settings == nullptr)
    return base::Fail("no reality settings");
  if (cdn && !settings->CDN)
    return base::Fail("no cdn settings");
  const Plan plan = RoutePlan(allowed, server);
  // Apart from the document: a return out of the middle of a braced list would skip the
  // destruction of the elements made so far.
  json outbounds = ZIVO_TRY(Outbounds(server, *settings, cdn));
  // nlohmann's objects keep their keys in byte order, which is the order the text wants.
  json doc = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", json::array({Inbound(plan, dns)})},
      {"outbounds", std::move(outbounds)},
  };
  const std::string compact = ZIVO_TRY(base::json::Write(doc));
  return internal::IndentJson(compact, " ");
}

namespace internal {

// Makes one pass over compact JSON while tracking depth; whitespace between tokens is not expected
// and would be copied as is. With an indent of one space, {"a":[1]} gives the lines {, then "a": [
// at depth 1, 1 at depth 2, ] at depth 1 and } at depth 0.
std::string IndentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i)
      out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      // Copied whole with both quotes, so commas, colons and brackets inside are left alone. A
      // backslash skips the next byte, so an escaped quote does not end the string.
      case '"': {
        const size_t start = i++;
        while (i < compact.size() && compact[i] != '"')
          i += compact[i] == '\\' ? 2 : 1;
        out.append(compact.substr(start, i + 1 - start));
        break;
      }
      case '{':
      case '[':
        out.push_back(c);
        // An empty object or list stays as {} or [] and the depth is not raised.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out.append(": ");
        break;
      // Numbers, literals and non-ASCII bytes pass through unchanged.
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace internal
}  // namespace zivo::engine
