#include "service/engine/route_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/iphlp/fake.h"
#include "platform/wfp/wfp.h"

namespace zivo::engine {
namespace {

namespace fs = std::filesystem;
namespace iphlp = platform::iphlp;

hostRoute Host(const char* dest, const char* next, iphlp::Luid luid) {
  return {.luid = luid,
          .dest = *base::IpPrefix::Parse(dest),
          .next = next == nullptr ? std::nullopt : std::optional(*base::IpAddr::Parse(next))};
}

// A fresh folder of the test's own for a record, gone with the object.
class Folder {
 public:
  explicit Folder(const char* name)
      : path_(fs::path(testing::TempDir()) / fmt::format("{}-{}", name, getpid())) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~Folder() { fs::remove_all(path_); }
  std::string File() const { return (path_ / "routes.json").string(); }

 private:
  fs::path path_;
};

iphlp::Route RowOf(const hostRoute& r) {
  return {.destination = r.dest, .next_hop = r.next, .luid = r.luid};
}

// What one run recorded and did not delete, the next one deletes: through a route's own
// interface and next hop, one already gone counting as deleted, and the file goes with them. A
// deletion the system refuses stays recorded for the start after.
TEST(RouteRecord, TheNextStartDeletesWhatARunLeft) {
  const Folder dir("route-record");
  const std::string file = dir.File();
  const hostRoute server = Host("192.0.2.10/32", "192.0.2.1", 2);
  const hostRoute onlink = Host("2001:db8::10/128", nullptr, 3);
  const hostRoute gone = Host("198.51.100.7/32", "192.0.2.1", 2);
  // An IPv4 route through an IPv6 neighbour, as an uplink with link-local next hops has it.
  const hostRoute via6 = Host("192.0.2.12/32", "fe80::1", 2);
  {
    RouteRecord run(file);
    for (const hostRoute& r : {server, onlink, gone, via6, server})
      ASSERT_TRUE(run.Added(r));
    const hostRoute closed = Host("203.0.113.5/32", "192.0.2.1", 2);
    ASSERT_TRUE(run.Added(closed));
    ASSERT_TRUE(run.Deleted(closed));
  }
  iphlp::FakeIpHelper ip;
  ip.routes4 = {RowOf(server), RowOf(Host("192.0.2.0/24", nullptr, 2)), RowOf(via6)};
  ip.routes6 = {RowOf(onlink)};

  ip.write_error = base::Error("netlink refused", 1);
  RouteRecord refused(file);
  EXPECT_FALSE(refused.DeleteLeft(ip));
  EXPECT_TRUE(fs::exists(file));

  ip.write_error.reset();
  RouteRecord next(file);
  auto deleted = next.DeleteLeft(ip);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 3u);
  EXPECT_EQ((*deleted)[0].dest, server.dest);
  EXPECT_EQ((*deleted)[1].dest, onlink.dest);
  EXPECT_EQ((*deleted)[2].dest, via6.dest);
  EXPECT_EQ((*deleted)[2].next, via6.next);
  EXPECT_EQ(ip.routes4.size(), 1u) << "the uplink's own route stays";
  EXPECT_TRUE(ip.routes6.empty());
  EXPECT_FALSE(fs::exists(file));
  auto again = next.DeleteLeft(ip);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

// A record that is not whole, or names more than a host route, deletes nothing: a damaged file
// must not take the machine's default route or its network's. It goes, so the next start is clean.
TEST(RouteRecord, ARecordNotReadWholeOrNamingMoreThanAHostRouteDeletesNothing) {
  const Folder dir("route-record-bad");
  const std::string file = dir.File();
  const std::string server = R"({"dest":"192.0.2.10/32","next":"192.0.2.1","luid":2})";
  const std::string whole = R"({"routes":[)" + server + "," +
                            R"({"dest":"198.51.100.7/32","next":"192.0.2.1","luid":2}]})";
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  const Case cases[] = {
      {"cut half-way", whole.substr(0, whole.size() / 2), "nothing deleted"},
      {"the default route",
       R"({"routes":[)" + server + R"(,{"dest":"0.0.0.0/0","next":"192.0.2.1","luid":2}]})",
       R"("0.0.0.0/0" is not a host route)"},
      {"the network's route",
       R"({"routes":[)" + server + R"(,{"dest":"192.0.2.0/24","next":"","luid":2}]})",
       R"("192.0.2.0/24" is not a host route)"},
      {"the IPv6 default route",
       R"({"routes":[)" + server + R"(,{"dest":"::/0","next":"fe80::1","luid":2}]})",
       R"("::/0" is not a host route)"},
      {"a destination that does not parse",
       R"({"routes":[)" + server + R"(,{"dest":"192.0.2.300/32","luid":2}]})",
       R"(bad route "192.0.2.300/32" via "")"},
      {"an IPv6 route through an IPv4 next hop",
       R"({"routes":[)" + server + R"(,{"dest":"2001:db8::11/128","next":"192.0.2.1"}]})",
       R"(bad route "2001:db8::11/128" via "192.0.2.1")"},
      {"not an object", "[1,2]", "nothing deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << c.text;
    iphlp::FakeIpHelper ip;
    ip.routes4 = {RowOf(Host("192.0.2.10/32", "192.0.2.1", 2)),
                  RowOf(Host("0.0.0.0/0", "192.0.2.1", 2)),
                  RowOf(Host("192.0.2.0/24", nullptr, 2))};
    ip.routes6 = {RowOf(Host("::/0", "fe80::1", 2))};
    const auto routes4 = ip.routes4;
    const auto routes6 = ip.routes6;
    RouteRecord record(file);
    auto deleted = record.DeleteLeft(ip);
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().Text().find(c.says), std::string::npos) << deleted.error().Text();
    EXPECT_EQ(ip.routes4, routes4);
    EXPECT_EQ(ip.routes6, routes6);
    EXPECT_FALSE(fs::exists(file));
  }
}

// Only the route the record names goes: the same destination through another gateway or another
// interface is someone else's.
TEST(RouteRecord, OnlyTheNamedRouteGoes) {
  const Folder dir("route-record-own");
  const std::string file = dir.File();
  const hostRoute ours = Host("192.0.2.10/32", "192.0.2.1", 2);
  {
    RouteRecord run(file);
    ASSERT_TRUE(run.Added(ours));
    ASSERT_TRUE(run.Added(Host("2001:db8::10/128", nullptr, 3)));
  }
  iphlp::FakeIpHelper ip;
  const std::vector<iphlp::Route> others = {RowOf(Host("192.0.2.10/32", "192.0.2.99", 2)),
                                            RowOf(Host("192.0.2.10/32", "192.0.2.1", 4))};
  ip.routes4 = others;
  ip.routes6 = {RowOf(Host("2001:db8::10/128", "fe80::1", 3))};
  const auto routes6 = ip.routes6;
  RouteRecord next(file);
  auto deleted = next.DeleteLeft(ip);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_TRUE(deleted->empty());
  EXPECT_EQ(ip.routes4, others);
  EXPECT_EQ(ip.routes6, routes6);
  EXPECT_FALSE(fs::exists(file));
}

// A record of a service that also named routes that were in the table before it does not say
// which of its routes it placed: each such route stays, and leaves the record; only a route
// marked as placed goes.
TEST(RouteRecord, ARouteNotMarkedAsPlacedStays) {
  const Folder dir("route-record-unmarked");
  const std::string file = dir.File();
  std::ofstream(file) << R"({"routes":[{"dest":"192.0.2.10/32","next":"192.0.2.1","luid":2},)"
                         R"({"dest":"198.51.100.7/32","next":"192.0.2.1","luid":2,"placed":false},)"
                         R"({"dest":"203.0.113.5/32","next":"192.0.2.1","luid":2,"placed":true}]})";
  iphlp::FakeIpHelper ip;
  const iphlp::Route admin = RowOf(Host("192.0.2.10/32", "192.0.2.1", 2));
  const iphlp::Route unmarked = RowOf(Host("198.51.100.7/32", "192.0.2.1", 2));
  ip.routes4 = {admin, unmarked, RowOf(Host("203.0.113.5/32", "192.0.2.1", 2))};
  RouteRecord next(file);
  auto deleted = next.DeleteLeft(ip);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].dest, *base::IpPrefix::Parse("203.0.113.5/32"));
  EXPECT_EQ(ip.routes4, (std::vector<iphlp::Route>{admin, unmarked}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(next.Names(Host("192.0.2.10/32", "192.0.2.1", 2)));
}

// The policy rules of the mark go, found by their mark, unless a tunnel of ours is up.
TEST(RouteRecord, TheMarksRulesGoUnlessATunnelIsUp) {
  iphlp::FakeIpHelper ip;
  ip.marks_kept_off[platform::wfp::kOwnTrafficMark] = 7;
  auto kept = ReleaseLeftRules(ip, [] { return true; });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(ip.marks_kept_off.count(platform::wfp::kOwnTrafficMark), 1u);
  auto released = ReleaseLeftRules(ip, [] { return false; });
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_TRUE(ip.marks_kept_off.empty());
  ip.mark_error = base::Error("netlink refused", 1);
  EXPECT_EQ(ReleaseLeftRules(ip, {}).error().Text(), "netlink refused");
}

}  // namespace
}  // namespace zivo::engine
