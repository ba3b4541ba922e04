#include "service/engine/route_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "base/fileio/fileio.h"
#include "base/format/format.h"
#include "base/json/json.h"

namespace zivo::engine {
namespace {

using base::Fail;
using base::Result;

struct JRoute {
  std::string dest;
  std::string next;  // empty: on-link
  uint64_t luid = 0;
};
constexpr auto JsonFields(base::json::Tag<JRoute>) {
  using base::json::Field;
  return base::json::Fields(Field("dest", &JRoute::dest), Field("next", &JRoute::next),
                            Field("luid", &JRoute::luid));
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

}  // namespace

Result<void> RouteRecord::Added(const hostRoute& route) {
  std::lock_guard lock(mu_);
  if (std::none_of(routes_.begin(), routes_.end(),
                   [&route](const hostRoute& r) { return Same(r, route); }))
    routes_.push_back(route);
  return WriteLocked();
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
    rec.routes.push_back(
        {.dest = r.dest.ToString(), .next = r.next ? r.next->ToString() : "", .luid = r.luid});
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
  JRecord rec;
  const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
  // A record that does not read names nothing that could be deleted safely: it goes.
  auto read = base::json::Read(text, rec);
  std::vector<hostRoute> deleted;
  std::vector<base::Error> errors;
  if (!read)
    errors.push_back(base::Wrap(read.error(), path_));
  for (const JRoute& j : rec.routes) {
    auto dest = base::IpPrefix::Parse(j.dest);
    auto next =
        j.next.empty() ? base::Result<base::IpAddr>(base::IpAddr()) : base::IpAddr::Parse(j.next);
    if (!dest || !next) {
      errors.push_back(base::Error(
          fmt::format("{}: bad route {} via {}", path_, base::Quote(j.dest), base::Quote(j.next))));
      continue;
    }
    const hostRoute r{.luid = j.luid,
                      .dest = *dest,
                      .next = j.next.empty() ? std::nullopt : std::optional(*next)};
    auto gone = ip.DeleteRoute(
        platform::iphlp::Route{.destination = r.dest, .next_hop = r.next, .luid = r.luid});
    if (!gone && gone.error().Code() != platform::iphlp::kErrorNotFound) {
      errors.push_back(base::Wrap(gone.error(), "delete route " + r.dest.ToString()));
      routes_.push_back(r);  // tried again at the next start
      continue;
    }
    if (gone)
      deleted.push_back(r);
  }
  if (auto kept = WriteLocked(); !kept)
    errors.push_back(kept.error());
  if (!errors.empty())
    return Fail(base::Join(std::move(errors)));
  return deleted;
}

}  // namespace zivo::engine
