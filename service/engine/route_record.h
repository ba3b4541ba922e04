// The server host routes that the transports added, kept in a file of the service's data folder
// until each is deleted again. A service that dies while connected leaves its host route in the
// machine's table (the tunnel's own routes go with the adapter, this one is on the uplink); the
// next start deletes what the file names.
//
// Safe from any thread; the transports of one service share one record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/iphlp/iphlp.h"
#include "service/engine/route_plan.h"

namespace zivo::engine {

class RouteRecord {
 public:
  explicit RouteRecord(std::string path) : path_(std::move(path)) {}

  // The file follows each change, replaced whole. A failed write leaves a route of a later crash
  // behind, as without a record; its error is the result.
  base::Result<void> Added(const hostRoute& route);
  base::Result<void> Deleted(const hostRoute& route);

  // At start, before any transport runs: deletes every route the file names (one that is gone
  // already counts as deleted), then the file. The routes it deleted.
  base::Result<std::vector<hostRoute>> DeleteLeft(platform::iphlp::IpHelper& ip);

 private:
  base::Result<void> WriteLocked();

  const std::string path_;
  std::mutex mu_;
  std::vector<hostRoute> routes_;  // guarded by mu_; what the file holds
};

}  // namespace zivo::engine
