#include "app/core/net/net.h"

namespace zivo::app {

Task<std::vector<base::IpAddr>> Resolver::resolve(std::string host, Family family,
                                                  std::chrono::nanoseconds limit) {
  if (auto literal = base::IpAddr::Parse(host)) {
    const bool fits = family == Family::any || (family == Family::v4) == literal->Is4();
    co_return fits ? std::vector<base::IpAddr>{*literal} : std::vector<base::IpAddr>{};
  }
  if (host.empty())
    co_return std::vector<base::IpAddr>{};
  co_return co_await Lookup(std::move(host), family, limit);
}

}  // namespace zivo::app
