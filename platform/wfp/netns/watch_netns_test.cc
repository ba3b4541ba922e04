#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/netns/lab.h"
#include "platform/wfp/nft.h"
#include "platform/wfp/watch.h"
#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp {
namespace {

namespace fs = std::filesystem;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::RunInNewPidns;
using zivo::platform::iphlp::netns::Shell;

const Guid kProvider = *Guid::Parse("7a69766f-7670-6e01-9a41-2f5c830de110");
const Guid kSubLayer = *Guid::Parse("7a69766f-7670-6e02-9a41-2f5c830de120");

Filter Make(std::string name, uint8_t weight, Action action, std::vector<Condition> conds = {}) {
  return {.display = {"Zivo: " + name, ""},
          .provider_key = kProvider,
          .sublayer_key = kSubLayer,
          .layer = Layer::kAleAuthConnectV4,
          .weight = weight,
          .conditions = std::move(conds),
          .action = action};
}

// Counts the sets it puts in force, so that a putting back by the watch shows.
class Counting final : public Renderer {
 public:
  explicit Counting(std::shared_ptr<Renderer> inner) : inner_(std::move(inner)) {}
  base::Result<void> Apply(std::span<const Filter> filters) override {
    ++applies;
    return inner_->Apply(filters);
  }
  std::atomic<int> applies{0};

 private:
  std::shared_ptr<Renderer> inner_;
};

// The kernel names the committer of each change by a process id of its initial pid namespace,
// which a service in a namespace of its own never has; what it commits is still its own, told by
// the netlink port id of the committing socket. So its rule changes leave the watch saying the
// set is in force with nothing put back, and a flush by another program is still seen and undone.
TEST(WatchNetns, OwnChangesAreOwnInAPidNamespaceOfItsOwn) {
  RunInNewNetns([] {
    netns::MakePhys();
    RunInNewPidns([] {
      ASSERT_EQ(getpid(), 1);
      const fs::path dir =
          fs::path(testing::TempDir()) /
          fmt::format("wfp-pidns-{}", std::chrono::steady_clock::now().time_since_epoch().count());
      fs::remove_all(dir);
      fs::create_directories(dir);
      // Here /proc/1 is this process, so the namespace made above passes for the machine's, as
      // in a container whose service runs with the installed unit's setting.
      auto renderer = std::make_shared<Counting>(NftRenderer({.host_network = true}));
      const Options options{.dir = (dir / "zivo-wfp").string(), .renderer = renderer};
      auto e = Engine::Open({.name = "Zivo"}, options);
      ASSERT_TRUE(e.has_value()) << e.error().Text();
      ASSERT_TRUE((*e)->AddProvider({.key = kProvider, .persistent = true}));
      ASSERT_TRUE(
          (*e)->AddSubLayer({.key = kSubLayer, .persistent = true, .provider_key = kProvider}));
      ASSERT_TRUE((*e)->AddFilter(Make("block", 0, Action::kBlock)));

      std::mutex mu;
      std::vector<std::string> logged;
      auto watch = TableWatch::Start(options, {.logf = [&](std::string_view l) {
                                       std::lock_guard lock(mu);
                                       logged.emplace_back(l);
                                     }});
      ASSERT_TRUE(watch.has_value()) << watch.error().Text();
      auto lines = [&] {
        std::lock_guard lock(mu);
        return logged;
      };
      auto in_force = [] {
        return Shell("nft list ruleset").find("\"Zivo: block\"") != std::string::npos;
      };
      // Changes of our own, in this session and in a dynamic one: nothing to put back.
      auto own_changes = [&] {
        const int before = renderer->applies;
        ASSERT_TRUE(
            (*e)->AddFilter(Make("lan", 12, Action::kPermit,
                                 {{.field = Field::kIpRemoteAddress,
                                   .value = V4AddrMask{.addr = 0x0a000000, .mask = 0xff000000}}})));
        {
          auto d = Engine::Open({.dynamic = true, .name = "Zivo"}, options);
          ASSERT_TRUE(d.has_value());
          ASSERT_TRUE((*d)->AddFilter(Make("tunnel", 12, Action::kPermit)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE((*watch)->InForce());
        EXPECT_EQ(renderer->applies - before, 3) << "the watch put the set back";
      };
      own_changes();
      EXPECT_TRUE(lines().empty()) << lines().front();

      // Another program's flush, by a process whose own id the shell tells.
      // An open transaction holds the putting back until the answer in between is seen.
      std::string nft_pid;
      {
        auto holder = Engine::Open({.name = "test"}, options);
        ASSERT_TRUE(holder.has_value());
        ASSERT_TRUE((*holder)->Begin());
        nft_pid = Shell("sh -c 'echo $$; exec nft flush ruleset'");
        EXPECT_FALSE((*watch)->InForce());
        ASSERT_TRUE((*holder)->Abort());
      }
      const auto start = std::chrono::steady_clock::now();
      while (!(*watch)->InForce() &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
      EXPECT_TRUE(in_force()) << Shell("nft list ruleset");
      EXPECT_EQ(netns::SendUdp("", "192.0.2.9", 9), EPERM);
      const std::vector<std::string> now = lines();
      ASSERT_EQ(now.size(), 2u) << fmt::format("{}", fmt::join(now, "\n"));
      // The kernel's process id is of the initial namespace; the port id is the one the kernel
      // bound nft's socket to, its process id here.
      const std::string here = nft_pid.substr(0, nft_pid.find('\n'));
      EXPECT_TRUE(now[0].starts_with(
          "kill switch: the nftables table inet zivo was changed by \"nft\" (pid "))
          << now[0];
      EXPECT_NE(now[0].find(fmt::format(", port {});", here)), std::string::npos) << now[0];
      EXPECT_EQ(now[0].find(fmt::format("(pid {},", here)), std::string::npos) << now[0];
      EXPECT_EQ(now[1], "kill switch: rules back in force");

      // And ours are still ours after a putting back.
      own_changes();
      EXPECT_EQ(lines().size(), 2u);
      watch->reset();
      e->reset();
      fs::remove_all(dir);
    });
  });
}

// A socket that holds our port id would take it from the renderer's, whose changes would then
// look like another program's: the watch refuses to start rather than put the set back forever.
TEST(WatchNetns, RefusesToStartWhenOurPortIdIsTaken) {
  RunInNewNetns([] {
    const int held = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    ASSERT_GE(held, 0);
    sockaddr_nl a{.nl_family = AF_NETLINK, .nl_pid = static_cast<uint32_t>(getpid())};
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    auto watch = TableWatch::Start({.dir = "/nonexistent", .renderer = NftRenderer({})});
    ASSERT_FALSE(watch.has_value());
    EXPECT_EQ(watch.error().Text(),
              fmt::format("netlink port id {} is held by another socket: our own nftables "
                          "changes could not be told from others'",
                          getpid()));
    close(held);
    EXPECT_TRUE(TableWatch::Start({.dir = "/nonexistent", .renderer = NftRenderer({})}));
  });
}

}  // namespace
}  // namespace zivo::platform::wfp
