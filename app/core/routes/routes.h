// Which addresses the tunnel carries: the smart-routing list of the user's country (fetched from
// the account API and cached for a day in the key-value store) and the split tunnelling of sites
// (only the chosen sites, or everything but them), as one text of CIDR blocks. Runs on the UI
// thread; name lookups go through the Resolver given.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/net/net.h"

namespace zivo::app {

inline constexpr std::int64_t kRouteCacheMs = 86'400'000;
// What the service takes in one allowed-IPs list.
inline constexpr std::size_t kServiceBlockLimit = 20000;

// The country itself, upper-cased, when it has its own list; else "RU".
std::string routesCountry(std::string_view country);
// "/routes" for RU, else "/routes?cc=" + the country.
std::string routesPath(std::string_view routesCountry);
// The store's keys of a routes country: the list and the time of its fetch.
struct RouteKeys {
  std::string list;
  std::string time;
};
RouteKeys routeKeys(std::string_view routesCountry);

// The two names that tell whether the network reaches the internet, added in only-sites mode:
// ZIVO_CONNECTIVITY_HOSTS (comma-separated) when set, read once.
const std::vector<std::string>& connectivityHosts();

// The account API's "allowedIps" for the routes country; none without an answer, for a status
// other than 200 or a body of another shape.
Task<std::optional<std::vector<std::string>>> fetchCountryRoutes(AppController& c,
                                                                 std::string baseUrl,
                                                                 std::optional<std::string> token,
                                                                 std::string routesCountry);

// The smart-routing list of the user's country, none when smart routing is off. A list a day
// old or more is served at once and refreshed without waiting; the refresh reaches the
// controller only while it lives.
Task<std::optional<std::string>> allowedIpsForCountry(AppController& c, bool forceRefresh = false);

// Both families, 3 s at most; empty on failure or time-out.
Task<std::vector<base::IpAddr>> lookupWithTimeout(Resolver& resolver, std::string host);

// The allowed-IPs text of a connect. Parts that do not parse or resolve are skipped.
Task<std::optional<std::string>> siteRoutes(Resolver& resolver,
                                            std::optional<std::string> countryRoutes,
                                            std::vector<std::string> customSites,
                                            std::vector<std::string> dnsAddresses, bool sitesOnly,
                                            std::set<std::string> enabledSites);

}  // namespace zivo::app
