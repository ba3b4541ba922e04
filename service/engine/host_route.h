// The host route that keeps a transport's own traffic to its server outside the tunnel, as both
// transports keep it: placed where the physical route to the server is now, written to the route
// record while it is in the table, and planned again after every route change by a keeper thread,
// so that it is back as soon as the physical link is and follows a new address or gateway.
//
// A HostRoute is not safe by itself: its owner guards it with a lock of its own and holds that lock
// across every call. A RouteKeeper calls its owner back on a thread of its own.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "platform/iphlp/iphlp.h"
#include "service/engine/route_plan.h"
#include "service/engine/route_record.h"

namespace zivo::engine {

class HostRoute {
 public:
  using Logf = std::function<void(std::string_view line)>;

  // `ip` must outlive it; `record` may be none. `what` names the route in its lines ("<what>
  // record: %v") and errors ("<what>: %w"). With `adopt`, a route of the destination that is in
  // the table already counts as this one (deleted by Remove) when `record` names it; any other
  // stays whoever's it is, unrecorded.
  HostRoute(platform::iphlp::IpHelper& ip, std::shared_ptr<RouteRecord> record, Logf logf,
            std::string what, bool adopt);
  HostRoute(const HostRoute&) = delete;
  HostRoute& operator=(const HostRoute&) = delete;

  // The route this one added (or adopted); none when there is none.
  const std::optional<hostRoute>& route() const { return route_; }
  explicit operator bool() const { return route_.has_value(); }

  // Puts the route to `dest` where `found` leads: kept when it is there, moved when that route
  // changed, added when it went. True when it added one. A refusal of the system fails with
  // "<what>: %w".
  base::Result<bool> Place(const base::IpPrefix& dest, const PhysicalRoute& found);
  // The keeper's step: the route to `server` planned again through none of `leave_out`, logged
  // as "host route to %s put back" when it came back, "host route to %s: %v" when it cannot be
  // put; nothing while there is no physical route to the server.
  void Keep(const base::IpAddr& server, std::span<const platform::iphlp::Luid> leave_out);
  // Whether the route (there must be one) is in the route table.
  bool InTable() const;
  // Deletes the route (errors ignored) and forgets it; nothing when there is none.
  void Remove();

 private:
  void forget();  // after its deletion

  platform::iphlp::IpHelper& ip_;
  const std::shared_ptr<RouteRecord> record_;
  const Logf logf_;
  const std::string what_;
  const bool adopt_;
  std::optional<hostRoute> route_;
};

// Hears the route changes of both families and calls `changed` after each on a thread of its
// own; changes that come while a call runs are folded into one more call. The route callback only
// raises a flag, so cancelling it never waits for `changed`; the destructor ends and joins the
// thread, so its owner must not hold a lock that `changed` takes when it lets the keeper go.
class RouteKeeper {
 public:
  // None, logged as "host route keeper unavailable: %v", when no thread or no route watch can be
  // had.
  static std::unique_ptr<RouteKeeper> Start(platform::iphlp::IpHelper& ip,
                                            std::function<void()> changed,
                                            const HostRoute::Logf& logf);
  RouteKeeper(const RouteKeeper&) = delete;
  RouteKeeper& operator=(const RouteKeeper&) = delete;
  ~RouteKeeper();

 private:
  explicit RouteKeeper(std::function<void()> changed) : changed_(std::move(changed)) {}
  void Loop();

  const std::function<void()> changed_;
  std::mutex mu_;  // guards pending_ and stop_
  std::condition_variable cv_;
  bool pending_ = false;
  bool stop_ = false;
  std::unique_ptr<platform::iphlp::RouteWatch> watch_;
  std::thread thread_;
};

// The address as a /32 or /128 prefix.
base::IpPrefix HostPrefix(const base::IpAddr& address);

}  // namespace zivo::engine
