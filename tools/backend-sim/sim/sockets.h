// Sockets that the roles and the connection faults share. Internal to the package.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "base/error/error.h"

namespace zivo::tools::sim::internal {

sockaddr_in Address(const std::string& host, int port);
// A non-blocking socket of `type` bound to host:port with SO_REUSEADDR only, so a second binder
// of the same address fails.
base::Result<int> Bound(int type, const std::string& host, int port);
// A listener whose backlog is kept full, so later connects never complete; the listener and its
// filler connections go into `owned`.
base::Result<void> Blackhole(const std::string& host, int port, std::vector<int>& owned);

}  // namespace zivo::tools::sim::internal
