/*
 * Places, keeps and removes one host route to a transport's server, and runs a thread that calls
 * back after route changes. Keep finds the physical route, and Place compares it with the
 * remembered route and the table, removing and re-adding as needed. Every change to route_ is
 * mirrored into the record. RouteKeeper's notification only sets pending_ under mu_, and Loop runs
 * the callback with mu_ released.
 */
#include "service/engine/host_route.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/format/format.h"

namespace zivo::engine {
namespace {

namespace iphlp = platform::iphlp;

}  // namespace

base::IpPrefix HostPrefix(const base::IpAddr& address) {
  return base::IpPrefix::Make(address, address.BitLen()).value();
}

HostRoute::HostRoute(iphlp::IpHelper& ip, std::shared_ptr<RouteRecord> record, Logf logf,
                     std::string what, bool adopt)
    : ip_(ip),
      record_(std::move(record)),
      logf_(std::move(logf)),
      what_(std::move(what)),
      adopt_(adopt) {}

bool HostRoute::InTable() const {
  const hostRoute& h = *route_;
  // Only the table of the destination's family is read, and a failed read counts as absent, so
  // Place removes and adds the route again.
  auto table = ip_.RouteTable(h.dest.Addr().Is4() ? iphlp::Family::kIPv4 : iphlp::Family::kIPv6);
  return table && std::any_of(table->begin(), table->end(), [&h](const iphlp::Route& r) {
           return r.destination == h.dest && r.luid == h.luid && r.next_hop == h.next;
         });
}

base::Result<bool> HostRoute::Place(const base::IpPrefix& dest, const PhysicalRoute& found) {
  // Nothing is done when the remembered route matches found and is still in the table; any
  // mismatch or absence falls through.
  if (route_ && route_->dest == dest && route_->luid == found.luid && route_->next == found.next &&
      InTable())
    return false;
  // The old route goes before the new one is created, so a moved gateway leaves one route to the
  // destination, not two.
  Remove();
  auto added = ip_.CreateRoute(
      iphlp::Route{.destination = dest, .next_hop = found.next, .luid = found.luid, .metric = 0});
  const hostRoute placed{.luid = found.luid, .dest = dest, .next = found.next};
  if (!added) {
    // Already-exists is the only error that is not returned.
    if (added.error().Code() != iphlp::kErrorObjectAlreadyExists)
      return base::Fail(base::Wrap(added.error(), what_));
    // Someone else's route (an administrator's pinned route, another program's): it stays theirs,
    // unrecorded, so that Remove and the clean-up leave it alone. Only one that our record names
    // is ours, left by a run the start could not clean up after.
    if (!adopt_ || record_ == nullptr || !record_->Names(placed))
      return false;
  }
  // Reached on a fresh add or an adoption, and both are recorded.
  route_ = placed;
  if (record_ != nullptr) {
    // A failed record write is only logged; the route stays in the table.
    if (auto kept = record_->Added(*route_); !kept && logf_)
      logf_(fmt::format("{} record: {}", what_, kept.error()));
  }
  return true;
}

void HostRoute::Keep(const base::IpAddr& server, std::span<const iphlp::Luid> leave_out) {
  auto found = physicalRoute(ip_, server, leave_out);
  if (!found)
    return;  // no way to the server now; the change that brings one back comes here again
  auto placed = Place(HostPrefix(server), *found);
  if (!logf_)
    return;
  // Only an error or an add is logged; a route kept in place logs nothing.
  if (!placed)
    logf_(fmt::format("host route to {}: {}", server, placed.error()));
  else if (*placed)
    logf_(fmt::format("host route to {} put back", server));
}

void HostRoute::Remove() {
  if (!route_)
    return;
  (void)ip_.DeleteRoute(
      iphlp::Route{.destination = route_->dest, .next_hop = route_->next, .luid = route_->luid});
  // The record entry is dropped even when DeleteRoute fails, since its result is discarded.
  forget();
}

void HostRoute::forget() {
  if (record_ != nullptr) {
    if (auto kept = record_->Deleted(*route_); !kept && logf_)
      logf_(fmt::format("{} record: {}", what_, kept.error()));
  }
  route_.reset();
}

std::unique_ptr<RouteKeeper> RouteKeeper::Start(iphlp::IpHelper& ip, std::function<void()> changed,
                                                const HostRoute::Logf& logf) {
  // The constructor is private, so make_unique cannot be used.
  auto k = std::unique_ptr<RouteKeeper>(new RouteKeeper(std::move(changed)));
  auto unavailable = [&logf](const auto& why) {
    if (logf)
      logf(fmt::format("host route keeper unavailable: {}", why));
  };
  try {
    // The thread holds a raw pointer; the destructor joins it before the object goes.
    k->thread_ = std::thread([raw = k.get()] { raw->Loop(); });
  } catch (const std::system_error& e) {
    unavailable(e.what());
    return nullptr;
  }
  auto watch = ip.NotifyRouteChange([raw = k.get()](const std::optional<iphlp::RouteChange>&) {
    std::lock_guard lock(raw->mu_);
    raw->pending_ = true;
    raw->cv_.notify_one();
  });
  if (!watch) {
    unavailable(watch.error());
    return nullptr;  // the destructor ends the thread
  }
  k->watch_ = std::move(*watch);
  return k;
}

RouteKeeper::~RouteKeeper() {
  if (watch_ != nullptr)
    watch_->Cancel();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_one();
  }
  if (thread_.joinable())
    thread_.join();
}

void RouteKeeper::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Stop wins over a pending change, which is then dropped.
    cv_.wait(lock, [this] { return stop_ || pending_; });
    if (stop_)
      return;
    pending_ = false;
    // mu_ is released while changed_ runs; a change arriving then sets pending_, so the next wait
    // returns at once for one more call.
    lock.unlock();
    changed_();
    lock.lock();
  }
}

}  // namespace zivo::engine
