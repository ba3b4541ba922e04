/*
 * Builds the allowed-IPs text of a connection. allowedIpsForCountry returns the country's
 * smart-routing list, which it reads from the key-value store or fetches through the controller's
 * accountGet and saves back. siteRoutes then combines that list with the sites' blocks. It
 * resolves the site names through the given Resolver, turns each address into its /24 or /48, and
 * either subtracts these blocks from the country list or keeps only them. The result goes through
 * ranges.h as merged ranges and leaves as CIDR texts joined by ", ".
 */
#include "app/core/routes/routes.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/core/routes/presets.h"
#include "app/core/routes/ranges.h"
#include "base/bounds/bounds.h"
#include "base/format/format.h"
#include "base/setting/setting.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;

// Each range may need several blocks; all blocks of all ranges go into one comma-separated text.
std::string Join(const std::vector<IpRange>& ranges) {
  std::string out;
  for (const IpRange& r : ranges)
    for (const std::string& block : ipRangeToCidrs(r)) {
      if (!out.empty())
        out += ", ";
      out += block;
    }
  return out;
}

// Counts the blocks of a Join text: "a, b" gives 2, and the empty text gives 0, not 1.
std::size_t BlockCount(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
}

}  // namespace

std::string routesCountry(std::string_view country) {
  // The comparison is case-insensitive ("tr" gives "TR"). An empty or unlisted country, such as
  // "DE", falls back to "RU".
  const std::string cc = base::AsciiUpper(country);
  for (const char* own : {"RU", "IR", "TR", "KZ", "UZ", "BY"})
    if (cc == own)
      return cc;
  return "RU";
}

std::string routesPath(std::string_view cc) {
  // RU keeps the plain path and the unsuffixed store keys, while every other country gets its code
  // appended.
  return cc == "RU" ? "/routes" : "/routes?cc=" + std::string(cc);
}

RouteKeys routeKeys(std::string_view cc) {
  if (cc == "RU")
    return {"routes", "routesTime"};
  return {"routes_" + std::string(cc), "routesTime_" + std::string(cc)};
}

const std::vector<std::string>& connectivityHosts() {
  // The function-local static is built once, on first call. Later changes to the setting are not
  // seen.
  static const std::vector<std::string> hosts = [] {
    // A CDN's captive-portal probe and a search provider's static-content host.
    std::vector<std::string> out = {"cp.cloudflare.com", "yastatic.net"};
    if (const std::optional<std::string> set = base::Setting("ZIVO_CONNECTIVITY_HOSTS")) {
      // A set value replaces the defaults entirely. Empty and blank parts are skipped, so a value
      // of only commas leaves no hosts.
      out.clear();
      for (std::string_view part : base::SplitText(*set, ','))
        if (!base::TrimSpace(part).empty())
          out.emplace_back(base::TrimSpace(part));
    }
    return out;
  }();
  return hosts;
}

Task<std::optional<std::vector<std::string>>> fetchCountryRoutes(AppController& c,
                                                                 std::string baseUrl,
                                                                 std::optional<std::string> token,
                                                                 std::string cc) {
  // The frame keeps its own copy: the controller may end while the request runs.
  auto get = c.accountGet;
  const auto answer = co_await get(std::move(baseUrl), std::move(token), routesPath(cc), 15s);
  if (!answer || answer->first != 200)
    co_return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so yields
  // none.
  const nlohmann::json body = nlohmann::json::parse(answer->second, nullptr, false);
  if (!body.is_object() || !body.contains("allowedIps") || !body["allowedIps"].is_array())
    co_return std::nullopt;
  std::vector<std::string> list;
  for (const nlohmann::json& item : body["allowedIps"]) {
    // One item that is not a string rejects the whole list. An empty array gives an empty list.
    if (!item.is_string())
      co_return std::nullopt;
    list.push_back(item.get<std::string>());
  }
  co_return list;
}

Task<std::optional<std::string>> allowedIpsForCountry(AppController& c, bool forceRefresh) {
  if (!c.smartRouting)
    co_return std::nullopt;
  const std::string cc = routesCountry(c.country);
  // Recorded even when the cached list is returned, so the controller always knows which country's
  // list is in use.
  c.routesCountry = cc;
  const RouteKeys keys = routeKeys(cc);
  const std::optional<std::string> cached = c.prefs ? c.prefs->GetString(keys.list) : std::nullopt;
  const std::int64_t age =
      base::AgeSince(c.prefs ? c.prefs->GetInt(keys.time) : std::nullopt, c.nowMs());
  // An age equal to kRouteCacheMs already counts as stale: 86,399,999 ms is fresh and 86,400,000
  // is not.
  if (!forceRefresh && cached && age < kRouteCacheMs)
    co_return cached;
  // A forced call, or one without a cached list, fetches and waits. A stale list instead falls
  // through to the background refresh below.
  if (forceRefresh || !cached) {
    const ServerEntry* account = c.accountServer();
    // Without an account server nothing can be fetched, so the cache (possibly none) is the
    // answer.
    if (!account)
      co_return cached;
    const LifetimeToken alive = c.token();
    const auto list =
        co_await fetchCountryRoutes(c, account->signupUrl.value_or(""), account->signupToken, cc);
    // If the controller ended during the await, c no longer refers to a live object. The function
    // returns before reading its prefs or clock.
    if (!alive)
      co_return cached;
    if (!list)
      co_return cached;
    // The items are joined with ", ", the same form that Join produces. An empty list is stored
    // and returned as "".
    std::string text;
    for (const std::string& item : *list)
      text += (text.empty() ? "" : ", ") + item;
    if (c.prefs) {
      c.prefs->Set(keys.list, text);
      c.prefs->Set(keys.time, c.nowMs());
    }
    co_return text;
  }
  // The forced call goes through the fetch-and-wait path, and its result is dropped. The caller
  // gets the stale list at once.
  spawn([](AppController& c) -> Task<void> { co_await allowedIpsForCountry(c, true); }(c));
  co_return cached;
}

Task<std::vector<base::IpAddr>> lookupWithTimeout(Resolver& resolver, std::string host) {
  co_return co_await resolver.resolve(std::move(host), Family::any, 3s);
}

Task<std::optional<std::string>> siteRoutes(Resolver& resolver,
                                            std::optional<std::string> countryRoutes,
                                            std::vector<std::string> customSites,
                                            std::vector<std::string> dnsAddresses, bool sitesOnly,
                                            std::set<std::string> enabledSites) {
  // Ids without a preset are skipped.
  std::vector<const SitePreset*> presets;
  for (const std::string& id : enabledSites)
    if (const SitePreset* p = sitePreset(id))
      presets.push_back(p);
  std::set<std::string> domains;
  for (const SitePreset* p : presets)
    domains.insert(p->domains.begin(), p->domains.end());
  for (const std::string& site : customSites) {
    domains.insert(site);
    domains.insert("www." + site);
  }
  // The check comes before the connectivity hosts are added, so only-sites mode with no sites
  // returns the country list unchanged.
  if (domains.empty())
    co_return countryRoutes;
  if (sitesOnly)
    domains.insert(connectivityHosts().begin(), connectivityHosts().end());

  std::vector<Task<std::vector<base::IpAddr>>> lookups;
  for (const std::string& d : domains)
    lookups.push_back(lookupWithTimeout(resolver, d));
  // All lookups run together. One that times out yields an empty answer and adds nothing.
  const auto answers = co_await whenAll(std::move(lookups));

  std::vector<IpRange> ranges;
  for (const auto& answer : answers)
    for (const base::IpAddr& a : answer)
      ranges.push_back(addressBlock(a));
  for (const SitePreset* p : presets)
    for (const std::string& text : p->ranges)
      if (auto r = parseCidr(text))
        ranges.push_back(*r);

  std::string text;
  if (!sitesOnly) {
    std::vector<IpRange> base;
    // Without a country list, the base is every address of both families, so the result is
    // everything but the sites.
    const std::string from = countryRoutes.value_or("0.0.0.0/0, ::/0");
    for (std::string_view part : base::SplitText(from, ','))
      if (auto r = parseCidr(part))
        base.push_back(*r);
    // Subtracting can leave nothing; the result is then "", which is not the same as none.
    text = Join(subtractRanges(base, ranges));
  } else {
    for (const std::string& dns : dnsAddresses)
      if (auto r = parseCidr(dns))
        ranges.push_back(*r);
    const std::vector<IpRange> merged = mergeRanges(std::move(ranges));
    // Only when nothing resolved, no preset had ranges and no DNS address parsed; the country list
    // is returned instead.
    if (merged.empty())
      co_return countryRoutes;
    text = Join(merged);
  }
  // Nothing is cut: the service refuses a longer list, and a cut one would route wrongly.
  if (const std::size_t n = BlockCount(text); n > kServiceBlockLimit)
    Log(fmt::format("site routes: {} prefixes, the service takes at most {}", n,
                    kServiceBlockLimit));
  co_return text;
}

}  // namespace zivo::app
