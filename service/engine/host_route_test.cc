#include "service/engine/host_route.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/iphlp/fake.h"

namespace zivo::engine {
namespace {

namespace fs = std::filesystem;
namespace iphlp = platform::iphlp;
using namespace std::chrono_literals;

iphlp::Route Row(const char* dest, const char* next, iphlp::Luid luid) {
  return {.destination = *base::IpPrefix::Parse(dest),
          .next_hop = next == nullptr ? std::nullopt : std::optional(*base::IpAddr::Parse(next)),
          .luid = luid};
}

size_t Count(const std::vector<iphlp::Route>& table, const base::IpPrefix& dest) {
  return std::count_if(table.begin(), table.end(),
                       [&dest](const iphlp::Route& r) { return r.destination == dest; });
}

class HostRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) / fmt::format("host-route-{}", getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ip_.routes4 = {Row("0.0.0.0/0", "192.0.2.1", 2), Row("192.0.2.0/24", nullptr, 2)};
    ip_.settings[{2, iphlp::Family::kIPv4}] = {
        .luid = 2, .index = 2, .family = iphlp::Family::kIPv4, .connected = true};
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Record() {
    std::ifstream in(dir_ / "routes.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::shared_ptr<RouteRecord> NewRecord() {
    return std::make_shared<RouteRecord>((dir_ / "routes.json").string());
  }

  fs::path dir_;
  iphlp::FakeIpHelper ip_;
  const base::IpAddr server_ = *base::IpAddr::Parse("203.0.113.7");
  const base::IpPrefix dest_ = HostPrefix(server_);
};

// The keeper's step after each change: the route stays while it is where the physical route
// leads, comes back when it went, follows a new gateway, and waits while there is no way to the
// server; the record follows it.
TEST_F(HostRouteTest, KeepPutsBackAndFollowsThePhysicalRoute) {
  std::vector<std::string> lines;
  HostRoute route(
      ip_, NewRecord(), [&](std::string_view l) { lines.emplace_back(l); }, "server host route",
      true);
  route.Keep(server_, {});
  ASSERT_TRUE(route);
  EXPECT_EQ(ip_.routes4.back(), Row("203.0.113.7/32", "192.0.2.1", 2));
  EXPECT_NE(Record().find(R"("next":"192.0.2.1")"), std::string::npos) << Record();
  EXPECT_EQ(lines, std::vector<std::string>{"host route to 203.0.113.7 put back"});

  lines.clear();
  route.Keep(server_, {});
  EXPECT_TRUE(lines.empty()) << "kept where it is";
  EXPECT_EQ(Count(ip_.routes4, dest_), 1u);

  // The link goes: with it every route through it. Nothing to do until one is back.
  ip_.routes4.clear();
  route.Keep(server_, {});
  EXPECT_TRUE(lines.empty());
  ip_.routes4 = {Row("192.0.2.0/24", nullptr, 2), Row("0.0.0.0/0", "192.0.2.1", 2)};
  route.Keep(server_, {});
  EXPECT_EQ(lines, std::vector<std::string>{"host route to 203.0.113.7 put back"});
  EXPECT_EQ(Count(ip_.routes4, dest_), 1u);

  // A new gateway: the route moves, the old one goes.
  ip_.routes4 = {Row("198.51.100.0/24", nullptr, 2), Row("0.0.0.0/0", "198.51.100.1", 2),
                 Row("203.0.113.7/32", "192.0.2.1", 2)};
  route.Keep(server_, {});
  EXPECT_EQ(Count(ip_.routes4, dest_), 1u);
  EXPECT_EQ(ip_.routes4.back(), Row("203.0.113.7/32", "198.51.100.1", 2));
  EXPECT_NE(Record().find(R"("next":"198.51.100.1")"), std::string::npos) << Record();
  EXPECT_EQ(Record().find(R"("next":"192.0.2.1")"), std::string::npos) << Record();

  route.Remove();
  EXPECT_FALSE(route);
  EXPECT_EQ(Count(ip_.routes4, dest_), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "routes.json"));

  ip_.write_error = base::Error("Access is denied.", 5);
  lines.clear();
  route.Keep(server_, {});
  EXPECT_EQ(lines, std::vector<std::string>{
                       "host route to 203.0.113.7: server host route: Access is denied."});
}

// A route of the destination that is there already is ours only when our record names it (a
// crashed run's that the start could not delete): adopted, recorded and removed with this one.
// Any other (an administrator's pinned route) is left as it was, unrecorded, through the removal
// and the clean-up of the next start, which deletes only a route the record names.
TEST_F(HostRouteTest, AnExistingRouteIsOursOnlyWhenTheRecordNamesIt) {
  struct Case {
    const char* name;
    bool adopt;
    bool named;
    bool ours;
  };
  const Case cases[] = {
      {"an administrator's route", true, false, false},
      {"a crashed run's route the start could not delete", true, true, true},
      {"a transport that adopts none", false, true, false},
      {"a transport that adopts none, unnamed", false, false, false},
  };
  const iphlp::Route existing = Row("203.0.113.7/32", "192.0.2.1", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ip_.routes4.push_back(existing);
    auto record = NewRecord();
    if (c.named) {
      std::ofstream((dir_ / "routes.json").string())
          << R"({"routes":[{"dest":"203.0.113.7/32","next":"192.0.2.1","luid":2,"placed":true}]})";
      ip_.write_error = base::Error("netlink refused", 1);
      EXPECT_FALSE(record->DeleteLeft(ip_));
      ip_.write_error.reset();
    }
    HostRoute route(ip_, record, {}, "server host route", c.adopt);
    auto placed = route.Place(dest_, {.luid = 2, .next = *base::IpAddr::Parse("192.0.2.1")});
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, c.ours);
    EXPECT_EQ(route.route().has_value(), c.ours);
    route.Remove();
    EXPECT_EQ(Count(ip_.routes4, dest_), c.ours ? 0u : 1u);
    auto left = NewRecord()->DeleteLeft(ip_);
    ASSERT_TRUE(left) << left.error().Text();
    // The clean-up deletes only what the record names.
    EXPECT_EQ(Count(ip_.routes4, dest_), c.named ? 0u : 1u);
    std::erase_if(ip_.routes4, [this](const iphlp::Route& r) { return r.destination == dest_; });
    fs::remove(dir_ / "routes.json");
  }
}

// The keeper calls back on its own thread after a change, and ends with the object.
TEST(RouteKeeper, CallsBackAfterAChangeUntilItGoes) {
  iphlp::FakeIpHelper ip;
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  auto keeper = RouteKeeper::Start(ip,
                                   [&] {
                                     std::lock_guard lock(mu);
                                     ++calls;
                                     cv.notify_all();
                                   },
                                   {});
  ASSERT_NE(keeper, nullptr);
  ip.Notify(std::nullopt);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return calls >= 1; }));
  }
  keeper.reset();
  EXPECT_EQ(ip.Registrations(), 0u);
}

}  // namespace
}  // namespace zivo::engine
