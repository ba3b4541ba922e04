#include "service/engine/route_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/fileio/fileio.h"
#include "base/format/format.h"
#include "base/json/json.h"
#include "platform/wfp/wfp.h"
#include "platform/wintun/wintun.h"
#include "service/engine/awg.h"

namespace zivo::engine {
namespace {

using base::Fail;
using base::Result;

struct JRoute {
  std::string dest;
  std::string next;  // empty: on-link
  uint64_t luid = 0;
  // Written on every route: a record of an older service named, without it, also a route that was
  // in the table before it (an administrator's), so such an entry cannot tell whose route it is.
  bool placed = false;
};
constexpr auto JsonFields(base::json::Tag<JRoute>) {
  using base::json::Field;
  return base::json::Fields(Field("dest", &JRoute::dest), Field("next", &JRoute::next),
                            Field("luid", &JRoute::luid), Field("placed", &JRoute::placed));
}

struct JRecord {
  std::vector<JRoute> routes;
};
constexpr auto JsonFields(base::json::Tag<JRecord>) {
  return base::json::Fields(base::json::Field("routes", &JRecord::routes));
}

bool Same(const hostRoute& a, const hostRoute& b) {
  return a.luid == b.luid && a.dest == b.dest && a.next == b.next;
}

// The routes of a record that this service placed, all of them or an error.
Result<void> ReadRecord(std::string_view text, std::vector<hostRoute>& out) {
  JRecord rec;
  ZIVO_TRY(base::json::Read(text, rec));
  for (const JRoute& j : rec.routes) {
    auto dest = base::IpPrefix::Parse(j.dest);
    auto next =
        j.next.empty() ? base::Result<base::IpAddr>(base::IpAddr()) : base::IpAddr::Parse(j.next);
    // An IPv4 route may lead through an IPv6 neighbour; no IPv6 route leads through an IPv4 one.
    if (!dest || !next || (!j.next.empty() && next->Is4() && !dest->Addr().Is4()))
      return Fail("bad route {} via {}", base::Quote(j.dest), base::Quote(j.next));
    if (dest->Bits() != dest->Addr().BitLen() || dest->Addr().IsUnspecified())
      return Fail("{} is not a host route", base::Quote(j.dest));
    if (!j.placed)
      continue;
    out.push_back({.luid = j.luid,
                   .dest = *dest,
                   .next = j.next.empty() ? std::nullopt : std::optional(*next)});
  }
  return {};
}

// Deletes the row of the table that is `r` itself: its destination through its interface and
// next hop (none: on-link), not a route of that destination through another gateway. False when
// there is no such row.
Result<bool> DeleteExact(platform::iphlp::IpHelper& ip, const hostRoute& r) {
  namespace iphlp = platform::iphlp;
  const auto table =
      ZIVO_TRY(ip.RouteTable(r.dest.Addr().Is4() ? iphlp::Family::kIPv4 : iphlp::Family::kIPv6));
  auto onlink_as_none = [](const std::optional<base::IpAddr>& a) {
    return a && a->IsUnspecified() ? std::nullopt : a;
  };
  const auto row = std::find_if(table.begin(), table.end(), [&](const iphlp::Route& t) {
    return t.destination == r.dest && t.luid == r.luid &&
           onlink_as_none(t.next_hop) == onlink_as_none(r.next);
  });
  if (row == table.end())
    return false;
  auto gone = ip.DeleteRoute(*row);
  if (!gone && gone.error().Code() != iphlp::kErrorNotFound)
    return Fail(gone.error());
  return gone.has_value();
}

}  // namespace

bool AwgAdapterThere() {
  return platform::wintun::FindAdapterByAlias(kAwgAdapter).has_value();
}

Result<bool> ReleaseLeftRules(platform::iphlp::IpHelper& ip,
                              const std::function<bool()>& tunnel_up) {
  if (tunnel_up && tunnel_up())
    return false;
  ZIVO_TRY(ip.ReleaseMark(platform::wfp::kOwnTrafficMark));
  return true;
}

Result<void> RouteRecord::Added(const hostRoute& route) {
  std::lock_guard lock(mu_);
  if (std::none_of(routes_.begin(), routes_.end(),
                   [&route](const hostRoute& r) { return Same(r, route); }))
    routes_.push_back(route);
  return WriteLocked();
}

bool RouteRecord::Names(const hostRoute& route) {
  std::lock_guard lock(mu_);
  return std::any_of(routes_.begin(), routes_.end(),
                     [&route](const hostRoute& r) { return Same(r, route); });
}

Result<void> RouteRecord::Deleted(const hostRoute& route) {
  std::lock_guard lock(mu_);
  std::erase_if(routes_, [&route](const hostRoute& r) { return Same(r, route); });
  return WriteLocked();
}

Result<void> RouteRecord::WriteLocked() {
  if (routes_.empty()) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT)
      return Fail(base::FromErrno("unlink " + path_));
    return {};
  }
  JRecord rec;
  for (const hostRoute& r : routes_) {
    rec.routes.push_back({.dest = r.dest.ToString(),
                          .next = r.next ? r.next->ToString() : "",
                          .luid = r.luid,
                          .placed = true});
  }
  const std::string text = ZIVO_TRY(base::json::Write(rec));
  return base::ReplaceFile(
      path_, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600);
}

Result<std::vector<hostRoute>> RouteRecord::DeleteLeft(platform::iphlp::IpHelper& ip) {
  std::lock_guard lock(mu_);
  auto data = base::ReadFile(path_);
  if (!data) {
    if (base::IsNotExist(data.error()))
      return std::vector<hostRoute>{};
    return Fail(data.error());
  }
  // Only a record read whole, each of its routes one this service writes, names what a run left:
  // anything else (a file cut short, a prefix that is not a host route) could name a route of the
  // machine's own, so it deletes nothing, and goes. A route it names without saying that this
  // service placed it stays in the table, and leaves the record.
  std::vector<hostRoute> left;
  auto read =
      ReadRecord(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), left);
  std::vector<base::Error> errors;
  if (!read) {
    errors.push_back(base::Wrap(read.error(), path_ + ": nothing deleted"));
    left.clear();
  }
  std::vector<hostRoute> deleted;
  for (const hostRoute& r : left) {
    auto gone = DeleteExact(ip, r);
    if (!gone) {
      errors.push_back(base::Wrap(gone.error(), "delete route " + r.dest.ToString()));
      routes_.push_back(r);  // tried again at the next start
      continue;
    }
    if (*gone)
      deleted.push_back(r);
  }
  if (auto kept = WriteLocked(); !kept)
    errors.push_back(kept.error());
  if (!errors.empty())
    return Fail(base::Join(std::move(errors)));
  return deleted;
}

}  // namespace zivo::engine
