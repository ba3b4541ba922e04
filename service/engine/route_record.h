// The server host routes that the transports added, kept in a file of the service's data folder
// until each is deleted again. A service that dies while connected leaves its host route in the
// machine's table (the tunnel's own routes go with the adapter, this one is on the uplink), and
// the policy rules that keep the tunnel's own datagrams off its adapter; the next start, and the
// clean-up, delete what the file names and those rules.
//
// Safe from any thread; the transports of one service share one record.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/iphlp/iphlp.h"
#include "service/engine/route_plan.h"

namespace zivo::engine {

// The policy rules of the kill switch's mark (KeepMarkOff) that the AmneziaWG tunnel's orderly
// close removes, found by their mark: removed unless `tunnel_up` says a tunnel of ours is up,
// whose rules they are. True when they were (none there counts).
base::Result<bool> ReleaseLeftRules(platform::iphlp::IpHelper& ip,
                                    const std::function<bool()>& tunnel_up);
// Whether the AmneziaWG tunnel's adapter "Zivo", the one the rules are for, is in this network
// namespace: a tunnel of ours is up. (It goes with the process that holds it.)
bool AwgAdapterThere();

class RouteRecord {
 public:
  explicit RouteRecord(std::string path) : path_(std::move(path)) {}

  // The file follows each change, replaced whole. A failed write leaves a route of a later crash
  // behind, as without a record; its error is the result.
  base::Result<void> Added(const hostRoute& route);
  base::Result<void> Deleted(const hostRoute& route);
  // Whether the record holds `route` (its destination, interface and next hop): placed by this
  // run, or left by an earlier one that the start could not delete.
  bool Names(const hostRoute& route);

  // At start, before any transport runs, and at clean-up: deletes every route the file names,
  // then the file. Only a route of the table that is the named one (its destination, interface
  // and next hop) goes; one that is gone already counts as deleted. A file that does not read
  // whole, or names anything but host routes (/32, /128), deletes nothing: its error is the
  // result, and it goes. A route that the file does not mark as placed by this service (a record
  // of a service before the mark, which also named routes that were there before it) stays. The
  // routes it deleted.
  base::Result<std::vector<hostRoute>> DeleteLeft(platform::iphlp::IpHelper& ip);

 private:
  base::Result<void> WriteLocked();

  const std::string path_;
  std::mutex mu_;
  std::vector<hostRoute> routes_;  // guarded by mu_; what the file holds
};

}  // namespace zivo::engine
