#include "service/engine/route_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/iphlp/fake.h"

namespace zivo::engine {
namespace {

namespace fs = std::filesystem;
namespace iphlp = platform::iphlp;

hostRoute Host(const char* dest, const char* next, iphlp::Luid luid) {
  return {.luid = luid,
          .dest = *base::IpPrefix::Parse(dest),
          .next = next == nullptr ? std::nullopt : std::optional(*base::IpAddr::Parse(next))};
}

iphlp::Route RowOf(const hostRoute& r) {
  return {.destination = r.dest, .next_hop = r.next, .luid = r.luid};
}

// What one run recorded and did not delete, the next one deletes: through a route's own
// interface and next hop, one already gone counting as deleted, and the file goes with them. A
// deletion the system refuses stays recorded for the start after.
TEST(RouteRecord, TheNextStartDeletesWhatARunLeft) {
  const fs::path dir = fs::path(testing::TempDir()) / fmt::format("route-record-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "routes.json").string();
  const hostRoute server = Host("192.0.2.10/32", "192.0.2.1", 2);
  const hostRoute onlink = Host("2001:db8::10/128", nullptr, 3);
  const hostRoute gone = Host("198.51.100.7/32", "192.0.2.1", 2);
  {
    RouteRecord run(file);
    for (const hostRoute& r : {server, onlink, gone, server})
      ASSERT_TRUE(run.Added(r));
    const hostRoute closed = Host("203.0.113.5/32", "192.0.2.1", 2);
    ASSERT_TRUE(run.Added(closed));
    ASSERT_TRUE(run.Deleted(closed));
  }
  iphlp::FakeIpHelper ip;
  ip.routes4 = {RowOf(server), RowOf(Host("192.0.2.0/24", nullptr, 2))};
  ip.routes6 = {RowOf(onlink)};

  ip.write_error = base::Error("netlink refused", 1);
  RouteRecord refused(file);
  EXPECT_FALSE(refused.DeleteLeft(ip));
  EXPECT_TRUE(fs::exists(file));

  ip.write_error.reset();
  RouteRecord next(file);
  auto deleted = next.DeleteLeft(ip);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  ASSERT_EQ(deleted->size(), 2u);
  EXPECT_EQ((*deleted)[0].dest, server.dest);
  EXPECT_EQ((*deleted)[1].dest, onlink.dest);
  EXPECT_EQ(ip.routes4.size(), 1u) << "the uplink's own route stays";
  EXPECT_TRUE(ip.routes6.empty());
  EXPECT_FALSE(fs::exists(file));
  auto again = next.DeleteLeft(ip);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zivo::engine
