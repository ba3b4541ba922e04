// The address of a CDN host: an IP literal as it stands, a name through the system resolver.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "base/sync/context.h"

namespace zivo::engine {

using namespace std::chrono_literals;

// A blocking name look-up (getaddrinfo): the addresses of `host` in the resolver's order, only
// IPv4 ones when `ipv4_only`. It cannot be interrupted; resolveCDN runs it on a worker of its own
// that may outlive the call, so a resolver owns (or shares) whatever it uses.
using Resolver =
    std::function<base::Result<std::vector<base::IpAddr>>(const std::string& host, bool ipv4_only)>;

// The system's resolver.
base::Result<std::vector<base::IpAddr>> SystemResolver(const std::string& host, bool ipv4_only);

struct ResolveOptions {
  base::Duration limit = 5s;  // for both look-ups together
  Resolver resolver = SystemResolver;
};

// An IP literal answers itself; a name is looked up for IPv4 only, then for any family, and the
// first address of the first look-up with a result answers. IPv4-mapped addresses come back as
// plain IPv4. Fails with "can't resolve %q" when both found nothing, or when the limit passed or
// `ctx` was cancelled first (the look-up is then abandoned, not waited for).
base::Result<base::IpAddr> resolveCDN(const base::Context& ctx, const std::string& host,
                                      const ResolveOptions& options = {});

}  // namespace zivo::engine
