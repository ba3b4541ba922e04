#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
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
using zivo::platform::wfp::netns::StoreDir;

const Guid kProvider = *Guid::Parse("7a69766f-7670-6e01-9a41-2f5c830de110");
const Guid kSubLayer = *Guid::Parse("7a69766f-7670-6e02-9a41-2f5c830de120");

constexpr char kRefusal[] = "refusing to change the host's firewall: set ZIVO_HOST_NETWORK=1";

std::string OwnApp() {
  return fs::canonical("/proc/self/exe").string();
}

V4AddrMask V4(const char* text, int bits) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return {.addr = ntohl(a.s_addr), .mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits)};
}

Filter Make(std::string name, uint8_t weight, Action action, std::vector<Condition> conds = {}) {
  return {.display = {"Zivo: " + name, ""},
          .provider_key = kProvider,
          .sublayer_key = kSubLayer,
          .layer = Layer::kAleAuthConnectV4,
          .weight = weight,
          .conditions = std::move(conds),
          .action = action};
}

// A session on a store that holds the persistent provider and sublayer.
std::unique_ptr<Engine> OpenWithBase(const Options& options, bool dynamic) {
  {
    auto base = Engine::Open({.name = "Zivo"}, options);
    EXPECT_TRUE(base.has_value()) << base.error().Text();
    if (!base)
      return nullptr;
    EXPECT_TRUE((*base)->AddProvider({.key = kProvider, .persistent = true}));
    EXPECT_TRUE(
        (*base)->AddSubLayer({.key = kSubLayer, .persistent = true, .provider_key = kProvider}));
  }
  auto opened = Engine::Open({.dynamic = dynamic, .name = "Zivo"}, options);
  EXPECT_TRUE(opened.has_value()) << opened.error().Text();
  return opened ? std::move(*opened) : nullptr;
}

// The lines a watch logs, from its thread, and whether the table holds the block filter.
class WatchLog {
 public:
  WatchHooks Hooks() {
    return {.logf = [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    }};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool BlockInForce() {
  return Shell("nft list ruleset").find("\"Zivo: block\"") != std::string::npos;
}

// Runs `change` (its output returned) while an open transaction keeps the watch from putting the
// set back, so that the answer in between is seen: not in force, the traffic passing. Then the
// set is back within a second and drops it again.
std::string ChangeAndPutBack(const Options& options, TableWatch& watch, const std::string& change) {
  std::string out;
  {
    auto holder = Engine::Open({.name = "test"}, options);
    EXPECT_TRUE(holder.has_value());
    EXPECT_TRUE(holder && (*holder)->Begin());
    out = Shell(change);
    EXPECT_FALSE(watch.InForce());
    EXPECT_EQ(netns::SendUdp("", "192.0.2.9", 9), 0) << "the change took the rules away";
    EXPECT_TRUE(holder && (*holder)->Abort());
  }
  const auto start = std::chrono::steady_clock::now();
  while (!watch.InForce() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(BlockInForce()) << Shell("nft list ruleset");
  EXPECT_EQ(netns::SendUdp("", "192.0.2.9", 9), EPERM);
  return out;
}

TEST(NftNetns, RefusesTheMachinesOwnNamespace) {
  RunInNewNetns([] {
    // This namespace stands in for the machine's own.
    auto renderer = NftRenderer({.machine_netns = "/proc/self/ns/net"});
    auto applied = renderer->Apply({});
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().Text(), kRefusal);
    auto opened = Engine::Open({}, {.dir = StoreDir(), .renderer = renderer});
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), kRefusal);
    EXPECT_EQ(Shell("nft list tables"), "");
    // With the setting it acts.
    auto allowed = NftRenderer({.host_network = true, .machine_netns = "/proc/self/ns/net"});
    ASSERT_TRUE(allowed->Apply(std::vector<Filter>{Make("block", 0, Action::kBlock)}));
    EXPECT_EQ(Shell("nft list tables"), "table inet zivo\n");
  });
}

TEST(NftNetns, TableDropsWhatTheModelBlocksAndGoesWithTheSession) {
  RunInNewNetns([] {
    netns::MakePhys();
    Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
    auto e = OpenWithBase(options, true);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->Begin());
    for (const Filter& f : {
             Make("app", 15, Action::kPermit,
                  {{.field = Field::kAleAppId, .value = ByteBlob{OwnApp()}}}),
             Make("loopback", 13, Action::kPermit,
                  {{.field = Field::kFlags,
                  .match = Match::kFlagsAllSet,
                  .value = kConditionFlagIsLoopback}}),
             Make("dns other", 14, Action::kBlock,
                  {{.field = Field::kIpRemotePort, .value = uint16_t{53}},
                   {.field = Field::kIpProtocol, .value = uint8_t{17}}}),
             Make("lan", 12, Action::kPermit,
                  {{.field = Field::kIpRemoteAddress, .value = V4("10.0.0.0", 8)}}),
             Make("block", 0, Action::kBlock),
         }) {
      ASSERT_TRUE(e->AddFilter(f));
    }
    ASSERT_TRUE(e->Commit());
    const std::string listed = Shell("nft list table inet zivo");
    EXPECT_NE(listed.find("comment \"Zivo: block\""), std::string::npos) << listed;

    struct Case {
      const char* what;
      const char* dst;
      uint16_t port;
      uint32_t mark;
      bool loopback;
      bool leaves;  // counted on phys0
    };
    const Case cases[] = {
        {"outside", "192.0.2.9", 9, 0, false, true},
        {"lan", "10.9.9.9", 9, 0, false, true},
        {"dns to the lan", "10.9.9.9", 53, 0, false, true},
        {"loopback", "127.0.0.1", 9, 0, true, false},
        {"own program", "192.0.2.9", 9, kOwnTrafficMark, false, true},
        {"another mark", "192.0.2.9", 9, 0x1234, false, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Flow flow = {
          .app = c.mark == kOwnTrafficMark ? OwnApp() : "/usr/bin/other",
          .local_addr = *base::IpAddr::Parse(c.loopback ? "127.0.0.1" : "192.0.2.2"),
          .remote_addr = *base::IpAddr::Parse(c.dst),
          .remote_port = c.port,
          .protocol = 17,
          .loopback = c.loopback,
      };
      auto d = e->Decide(Layer::kAleAuthConnectV4, flow);
      ASSERT_TRUE(d.has_value()) << d.error().Text();
      const uint64_t before = netns::TxPackets("phys0");
      const int err = netns::SendUdp("", c.dst, c.port, c.mark);
      EXPECT_EQ(err, d->action == Action::kBlock ? EPERM : 0) << std::strerror(err);
      EXPECT_EQ(netns::TxPackets("phys0") - before, c.leaves && err == 0 ? 1u : 0u);
    }

    ASSERT_TRUE(e->Close());
    EXPECT_EQ(Shell("nft list tables"), "");
    EXPECT_EQ(netns::SendUdp("", "192.0.2.9", 9), 0);
  });
}

// Prefixes that follow each other go into the kernel as one range: the same addresses blocked,
// up to the last one of the last prefix and not one beyond.
TEST(NftNetns, JoinedPrefixesBlockTheirAddressesAndNoOthers) {
  RunInNewNetns([] {
    netns::MakePhys();
    std::vector<Condition> outside;
    for (auto [addr, bits] :
         std::initializer_list<std::pair<const char*, int>>{{"203.0.113.16", 28},
                                                            {"198.51.100.0", 25},
                                                            {"203.0.113.8", 29},
                                                            {"198.51.100.128", 26},
                                                            {"198.18.0.1", 32},
                                                            {"203.0.113.20", 30}})
      outside.push_back({.field = Field::kIpRemoteAddress, .value = V4(addr, bits)});
    // One range alone, which goes bare.
    const std::vector<Filter> filters = {
        Make("outside", 3, Action::kBlock, outside),
        Make("shared", 3, Action::kBlock,
             {{.field = Field::kIpRemoteAddress, .value = V4("100.96.0.0", 11)},
              {.field = Field::kIpRemoteAddress, .value = V4("100.64.0.0", 11)}})};
    auto nft = NftRenderer({});
    ASSERT_TRUE(nft->Apply(filters));
    const std::string listed = Shell("nft list table inet zivo");
    EXPECT_NE(listed.find("203.0.113.8-203.0.113.31"), std::string::npos) << listed;
    EXPECT_NE(listed.find("ip daddr 100.64.0.0-100.127.255.255 drop"), std::string::npos) << listed;

    struct Case {
      const char* dst;
      bool blocked;
    };
    const Case cases[] = {
        {"198.51.100.0", true},    {"198.51.100.191", true}, {"198.51.100.192", false},
        {"203.0.113.7", false},    {"203.0.113.8", true},    {"203.0.113.31", true},
        {"203.0.113.32", false},   {"198.18.0.1", true},     {"198.18.0.2", false},
        {"100.63.255.255", false}, {"100.64.0.0", true},     {"100.127.255.255", true},
        {"100.128.0.0", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.dst);
      const Flow flow = {.local_addr = *base::IpAddr::Parse("192.0.2.2"),
                         .remote_addr = *base::IpAddr::Parse(c.dst),
                         .remote_port = 9,
                         .protocol = 17};
      const Decision d = internal::Decide(filters, Layer::kAleAuthConnectV4, flow);
      EXPECT_EQ(d.filter.has_value() && d.action == Action::kBlock, c.blocked);
      EXPECT_EQ(netns::SendUdp("", c.dst, 9), c.blocked ? EPERM : 0);
    }
    ASSERT_TRUE(nft->Apply({}));
  });
}

// A UDP echo on 192.0.2.9 in a namespace of its own at the far end of phys0.
class EchoPeer {
 public:
  EchoPeer() {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      if (unshare(CLONE_NEWNET) != 0)
        _exit(1);
      (void)!write(ready[1], "n", 1);
      // Wait for phys1 to arrive, then echo.
      for (int i = 0; i < 500 && system("ip link show phys1 >/dev/null 2>&1") != 0; ++i)
        usleep(10000);
      if (system("ip addr add 192.0.2.9/24 dev phys1 && ip link set phys1 up") != 0)
        _exit(1);
      netns::ServeEcho("192.0.2.9", ready[1]);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    Shell(fmt::format("ip link set phys1 netns {}", pid_));
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the echo peer did not start";
    close(ready[0]);
  }
  ~EchoPeer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Sends on a connected socket and waits for the echo; false when the send was refused.
bool RoundTrip(int fd) {
  if (send(fd, "ping", 4, 0) != 4)
    return false;
  char buf[8];
  return recv(fd, buf, sizeof buf, 0) == 4;
}

TEST(NftNetns, OpenFlowsAreJudgedAgainAfterASwap) {
  RunInNewNetns([] {
    netns::MakePhys();
    Shell("ip neigh del 192.0.2.9 dev phys0");
    EchoPeer peer;
    Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
    auto e = OpenWithBase(options, false);
    ASSERT_NE(e, nullptr);
    // A set that lets the flow through, so that it is tracked and established.
    auto open = e->AddFilter(Make("open", 15, Action::kPermit));
    ASSERT_TRUE(open.has_value());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{.tv_sec = 5};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(7)};
    inet_pton(AF_INET, "192.0.2.9", &to.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(RoundTrip(fd));

    // Without the flush the established flow would pass the first rule of the new set.
    ASSERT_TRUE(e->Begin());
    ASSERT_TRUE(e->DeleteFilterByKey(*open));
    ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock)));
    ASSERT_TRUE(e->Commit());
    EXPECT_EQ(send(fd, "ping", 4, 0), -1);
    EXPECT_EQ(errno, EPERM);
    close(fd);
  });
}

// The packets `chain` of table inet probe has counted.
uint64_t Counted(const std::string& chain) {
  const std::string listed = Shell("nft list chain inet probe " + chain);
  const size_t at = listed.find("packets ");
  return at == std::string::npos ? 0 : std::stoull(listed.substr(at + 8));
}

// A connected UDP socket from `src` to `dst` port 9.
int Connected(const char* src, const char* dst) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{.sin_family = AF_INET};
  inet_pton(AF_INET, src, &from.sin_addr);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(9)};
  inet_pton(AF_INET, dst, &to.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << std::strerror(errno);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  return fd;
}

// A flow through the tunnel's adapter keeps its connection tracking entry across changes of the
// rules that still let it through: it is judged with the interface its route takes, not as one
// of no interface, which the tunnel's permit (bound to the adapter) never lets through. Also by a
// renderer that knows nothing of the set before (a new process), which judges every flow. A LAN
// flow whose permit went is cut. The probe table marks each entry at its first packet and counts
// the packets of entries without the mark: one per entry made, so a second count is a flush.
TEST(NftNetns, ARuleChangeKeepsATunnelConnectionsEntry) {
  RunInNewNetns([] {
    netns::MakePhys();
    Shell(
        "ip link add Zivo type veth peer name Zivo-peer && ip link set Zivo-peer up && "
        "ip addr add 10.7.0.2/32 dev Zivo && ip link set Zivo up && "
        "ip route add 198.51.100.0/24 dev Zivo && "
        "ip neigh replace 198.51.100.9 lladdr 02:00:00:00:00:0a dev Zivo nud permanent && "
        "nft add table inet probe && "
        "nft add chain inet probe tunnel '{ type filter hook output priority 100; }' && "
        "nft add rule inet probe tunnel ip saddr 10.7.0.2 ct mark 0 counter ct mark set 1 && "
        "nft add chain inet probe lan '{ type filter hook output priority 100; }' && "
        "nft add rule inet probe lan ip daddr 192.0.2.9 ct mark 0 counter ct mark set 1");
    Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
    auto e = OpenWithBase(options, false);
    ASSERT_NE(e, nullptr);
    const Filter tunnel = Make("tunnel", 12, Action::kPermit,
                               {{.field = Field::kIpLocalAddress, .value = V4("10.7.0.2", 32)},
                                {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}}});
    ASSERT_TRUE(e->Begin());
    ASSERT_TRUE(e->AddFilter(tunnel));
    auto lan =
        e->AddFilter(Make("lan", 12, Action::kPermit,
                          {{.field = Field::kIpRemoteAddress, .value = V4("192.0.2.0", 24)}}));
    ASSERT_TRUE(lan.has_value());
    ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock)));
    ASSERT_TRUE(e->Commit());

    const int through = Connected("10.7.0.2", "198.51.100.9");
    const int local = Connected("192.0.2.2", "192.0.2.9");
    for (int fd : {through, local})
      ASSERT_EQ(send(fd, "x", 1, 0), 1) << std::strerror(errno);
    ASSERT_EQ(Counted("tunnel"), 1u);
    ASSERT_EQ(Counted("lan"), 1u);

    struct Step {
      const char* what;
      std::function<void()> change;
      bool lan_passes;
    };
    const Step steps[] = {
        {"a filter that concerns neither",
         [&] {
           ASSERT_TRUE(
               e->AddFilter(Make("dns other", 14, Action::kBlock,
                                 {{.field = Field::kIpRemotePort, .value = uint16_t{53}}})));
         },
         true},
        {"the LAN's permit gone", [&] { ASSERT_TRUE(e->DeleteFilterByKey(*lan)); }, false},
        {"the set put in force by a renderer of its own",
         [&] { ASSERT_TRUE(Rerender({.dir = options.dir, .renderer = NftRenderer({})})); }, false},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.change();
      EXPECT_EQ(send(through, "x", 1, 0), 1) << std::strerror(errno);
      EXPECT_EQ(Counted("tunnel"), 1u) << "the tunnel's flow was flushed";
      const bool sent = send(local, "x", 1, 0) == 1;
      EXPECT_EQ(sent, step.lan_passes);
    }
    close(through);
    close(local);
  });
}

// What the kernel tracks names both ends of each flow, an address of no interface any more
// among them (a tunnel's, after its adapter went): what still uses an earlier tunnel's address.
TEST(NftNetns, TrackedNamesTheAddressesOfTrackedFlows) {
  RunInNewNetns([] {
    netns::MakePhys();
    Shell(
        "ip link add Zivo type veth peer name Zivo-peer && ip link set Zivo-peer up && "
        "ip addr add 10.7.0.2/32 dev Zivo && ip addr add 10.7.0.3/32 dev Zivo && "
        "ip link set Zivo up && ip route add 198.51.100.0/24 dev Zivo && "
        "ip neigh replace 198.51.100.9 lladdr 02:00:00:00:00:0a dev Zivo nud permanent && "
        "nft add table inet probe && "
        "nft add chain inet probe out '{ type filter hook output priority 100; }' && "
        "nft add rule inet probe out ct state new counter");
    const std::shared_ptr<Renderer> renderer = NftRenderer({});
    const int fd = Connected("10.7.0.2", "198.51.100.9");
    ASSERT_EQ(send(fd, "x", 1, 0), 1) << std::strerror(errno);
    Shell("ip link del Zivo");
    const auto tracked = renderer->Tracked();
    ASSERT_TRUE(tracked);
    auto named = [&tracked](const char* a) {
      return std::find(tracked->begin(), tracked->end(), *base::IpAddr::Parse(a)) != tracked->end();
    };
    EXPECT_TRUE(named("10.7.0.2"));
    EXPECT_TRUE(named("198.51.100.9"));
    EXPECT_FALSE(named("10.7.0.3"));
    close(fd);
  });
}

// The distribution's firewall loaded, stopped or edited by hand: each takes our table away or
// changes it. The watch says so from the moment the change is committed, and puts the stored set
// back once the store can be read (here held by an open transaction until the check is done);
// changes of our own and of other tables leave it alone.
TEST(NftNetns, AWatchPutsBackWhatAnotherProgramRemoved) {
  RunInNewNetns([] {
    netns::MakePhys();
    Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
    auto e = OpenWithBase(options, false);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock)));
    WatchLog log;
    auto watch = TableWatch::Start(options, log.Hooks());
    ASSERT_TRUE(watch.has_value()) << watch.error().Text();

    // Ours, and another table: nothing to do.
    ASSERT_TRUE(
        e->AddFilter(Make("lan", 12, Action::kPermit,
                          {{.field = Field::kIpRemoteAddress, .value = V4("10.0.0.0", 8)}})));
    Shell("nft add table inet other && nft add chain inet other c");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE((*watch)->InForce());
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();

    // A distribution's ruleset, in the test's own folder.
    const std::string conf = fs::path(options.dir).parent_path() / "nftables.conf";
    std::ofstream(conf) << "flush ruleset\ntable inet filter {\n chain input {\n type filter hook "
                           "input priority 0; policy accept;\n }\n}\n";
    const std::string changes[] = {
        "nft flush ruleset",
        "nft -f " + conf,
        "nft delete table inet zivo",
        "nft flush chain inet zivo output",
    };
    for (const std::string& change : changes) {
      SCOPED_TRACE(change);
      ASSERT_TRUE(BlockInForce());
      const size_t before = log.Lines().size();
      ChangeAndPutBack(options, **watch, change);
      const std::vector<std::string> now = log.Lines();
      ASSERT_EQ(now.size(), before + 2) << fmt::format("{}", fmt::join(now, "\n"));
      EXPECT_TRUE(now[before].starts_with(
          "kill switch: the nftables table inet zivo was changed by \"nft\" (pid "))
          << now[before];
      EXPECT_EQ(now[before + 1], "kill switch: rules back in force");
    }
  });
}

// A long address list goes in a named set, which a rule change does not send again while it is
// the same; another program that empties the set (its name kept) has the table put back whole.
TEST(NftNetns, AWatchPutsBackANamedSetAnotherProgramEmptied) {
  RunInNewNetns([] {
    netns::MakePhys();
    Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
    auto e = OpenWithBase(options, false);
    ASSERT_NE(e, nullptr);
    std::vector<Condition> blocked = {
        {.field = Field::kIpRemoteAddress, .value = V4("192.0.2.9", 32)}};
    for (int i = 0; i < 100; ++i) {
      blocked.push_back(
          {.field = Field::kIpRemoteAddress,
           .value = V4(fmt::format("198.18.{}.{}", i / 100, 2 * (i % 100)).c_str(), 32)});
    }
    ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock, blocked)));
    // A change beside it, after which the set is one the renderer knows and does not send.
    ASSERT_TRUE(
        e->AddFilter(Make("lan", 12, Action::kPermit,
                          {{.field = Field::kIpRemoteAddress, .value = V4("10.0.0.0", 8)}})));
    const std::string listed = Shell("nft list sets table inet zivo");
    const size_t at = listed.find("set ");
    ASSERT_NE(at, std::string::npos) << "no named set: " << listed;
    const std::string name = listed.substr(at + 4, listed.find(' ', at + 4) - at - 4);
    ASSERT_EQ(netns::SendUdp("", "192.0.2.9", 9), EPERM);
    WatchLog log;
    auto watch = TableWatch::Start(options, log.Hooks());
    ASSERT_TRUE(watch.has_value()) << watch.error().Text();
    ChangeAndPutBack(options, **watch, "nft flush set inet zivo " + name);
    EXPECT_EQ(netns::SendUdp("", "192.0.2.9", 9), EPERM) << Shell("nft list table inet zivo");
  });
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
TEST(NftNetns, OwnChangesAreOwnInAPidNamespaceOfItsOwn) {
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
      auto e = OpenWithBase(options, false);
      ASSERT_NE(e, nullptr);
      ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock)));

      WatchLog log;
      auto watch = TableWatch::Start(options, log.Hooks());
      ASSERT_TRUE(watch.has_value()) << watch.error().Text();
      // Changes of our own, in this session and in a dynamic one: nothing to put back.
      auto own_changes = [&] {
        const int before = renderer->applies;
        ASSERT_TRUE(
            e->AddFilter(Make("lan", 12, Action::kPermit,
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
      EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();

      // Another program's flush, by a process whose own id the shell tells.
      const std::string nft_pid =
          ChangeAndPutBack(options, **watch, "sh -c 'echo $$; exec nft flush ruleset'");
      const std::vector<std::string> now = log.Lines();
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
      EXPECT_EQ(log.Lines().size(), 2u);
      watch->reset();
      e.reset();
      fs::remove_all(dir);
    });
  });
}

// A process of another account holding a netlink socket bound to our process id, the id the
// kernel gives a socket of ours first: from then on the renderer's sockets get other ids. Held
// before the watch starts or after, it changes nothing: our rule changes are ours (nothing put
// back, the set in force), and another program's flush is still seen and undone.
TEST(NftNetns, AnotherAccountOnOurPortIdMakesNoChangeOfOursAnothers) {
  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "held before the start" : "held after the start");
    RunInNewNetns([before_start] {
      netns::MakePhys();
      const pid_t ours = getpid();
      auto hold = [ours] { return netns::HoldPortId(ours); };
      pid_t holder = before_start ? hold() : -1;

      auto renderer = std::make_shared<Counting>(NftRenderer({}));
      const Options options{.dir = StoreDir(), .renderer = renderer};
      auto e = OpenWithBase(options, false);
      ASSERT_NE(e, nullptr);
      ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock)));
      WatchLog log;
      auto watch = TableWatch::Start(options, log.Hooks());
      ASSERT_TRUE(watch.has_value()) << watch.error().Text();
      if (!before_start)
        holder = hold();

      const int applies = renderer->applies;
      auto lan =
          e->AddFilter(Make("lan", 12, Action::kPermit,
                            {{.field = Field::kIpRemoteAddress, .value = V4("10.0.0.0", 8)}}));
      ASSERT_TRUE(lan.has_value());
      ASSERT_TRUE(e->DeleteFilterByKey(*lan));
      EXPECT_TRUE((*watch)->InForce());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE((*watch)->InForce());
      EXPECT_EQ(renderer->applies - applies, 2) << "the watch put the set back";
      EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();

      ChangeAndPutBack(options, **watch, "nft flush ruleset");
      EXPECT_EQ(log.Lines().size(), 2u) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
      ASSERT_TRUE(
          e->AddFilter(Make("lan", 12, Action::kPermit,
                            {{.field = Field::kIpRemoteAddress, .value = V4("10.0.0.0", 8)}})));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_TRUE((*watch)->InForce());
      EXPECT_EQ(log.Lines().size(), 2u) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    });
  }
}

// A ruleset loaded by another program that flushes the whole ruleset first takes our table away
// until the watch puts it back (here held by an open transaction, so that flows surely begin in
// the gap). A plain program's UDP and TCP flows to the LAN begun then are established by the
// time the rules are back; from then on not one frame of them leaves, with the kill switch's set
// of a disconnected tunnel and of a connected one without LAN access.
TEST(NftNetns, APutBackCutsTheFlowsBegunWhileTheRulesWereAway) {
  const Filter loopback = Make(
      "loopback", 13, Action::kPermit,
      {{.field = Field::kFlags, .match = Match::kFlagsAllSet, .value = kConditionFlagIsLoopback}});
  const Filter tunnel = Make("tunnel", 12, Action::kPermit,
                             {{.field = Field::kIpLocalAddress, .value = V4("10.7.0.2", 32)},
                              {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}}});
  const Filter block = Make("block", 0, Action::kBlock);
  struct Case {
    const char* what;
    std::vector<Filter> set;
  };
  const Case cases[] = {
      {"disconnected", {loopback, block}},
      {"connected without LAN access", {loopback, tunnel, block}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunInNewNetns([&c] {
      netns::MakePhys();
      Shell(
          "ip link add Zivo type veth peer name Zivo-peer && ip link set Zivo-peer up && "
          "ip addr add 10.7.0.2/32 dev Zivo && ip link set Zivo up");
      Shell("ip neigh del 192.0.2.9 dev phys0");
      EchoPeer peer;
      Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
      auto e = OpenWithBase(options, false);
      ASSERT_NE(e, nullptr);
      ASSERT_TRUE(e->Begin());
      for (const Filter& f : c.set)
        ASSERT_TRUE(e->AddFilter(f));
      ASSERT_TRUE(e->Commit());
      WatchLog log;
      auto watch = TableWatch::Start(options, log.Hooks());
      ASSERT_TRUE(watch.has_value()) << watch.error().Text();
      ASSERT_LT(netns::EchoedFlow(SOCK_DGRAM, "192.0.2.9"), 0) << "the set lets the LAN through";

      // A host firewall's usual start, which also keeps connection tracking at work in the gap.
      const std::string conf = fs::path(options.dir).parent_path() / "nftables.conf";
      std::ofstream(conf) << "#!/usr/sbin/nft -f\nflush ruleset\n\ntable inet filter {\n"
                             "\tchain input {\n\t\ttype filter hook input priority filter;\n"
                             "\t\tct state established,related accept\n\t}\n}\n";
      int udp = -1, tcp = -1;
      {
        auto holder = Engine::Open({.name = "test"}, options);
        ASSERT_TRUE(holder.has_value());
        ASSERT_TRUE((*holder)->Begin());
        Shell("nft -f " + conf);
        udp = netns::EchoedFlow(SOCK_DGRAM, "192.0.2.9");
        tcp = netns::EchoedFlow(SOCK_STREAM, "192.0.2.9");
        EXPECT_TRUE((*holder)->Abort());
      }
      ASSERT_GE(udp, 0) << "no UDP flow began in the gap";
      ASSERT_GE(tcp, 0) << "no TCP flow began in the gap";
      const auto start = std::chrono::steady_clock::now();
      while (!(*watch)->InForce() &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE((*watch)->InForce()) << fmt::format("{}", fmt::join(log.Lines(), "\n"));

      // The program goes on sending, a datagram and a segment every 2 ms; TCP retransmits too.
      const uint64_t sent = netns::TxPackets("phys0");
      for (int i = 0; i < 150; ++i) {
        (void)send(udp, "x", 1, MSG_DONTWAIT);
        (void)send(tcp, "y", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(netns::TxPackets("phys0") - sent, 0u) << Shell("conntrack -L 2>&1");
      close(udp);
      close(tcp);
    });
  }
}

// A watch started late (one that could not start with the service) knows nothing of what other
// programs did to the table before: it puts the set back at once, judging every flow, so that a
// flow begun while the table was away is cut, and says "not in force" until the set is back.
TEST(NftNetns, AWatchStartedLatePutsTheSetBackAndCutsWhatBeganMeanwhile) {
  RunInNewNetns([] {
    netns::MakePhys();
    Shell("ip neigh del 192.0.2.9 dev phys0");
    EchoPeer peer;
    Options options{.dir = StoreDir(), .renderer = NftRenderer({})};
    auto e = OpenWithBase(options, false);
    ASSERT_NE(e, nullptr);
    ASSERT_TRUE(e->AddFilter(Make("block", 0, Action::kBlock)));
    ASSERT_LT(netns::EchoedFlow(SOCK_DGRAM, "192.0.2.9"), 0) << "the set lets the LAN through";
    Shell("nft flush ruleset");
    const int udp = netns::EchoedFlow(SOCK_DGRAM, "192.0.2.9");
    ASSERT_GE(udp, 0) << "no flow began while the table was away";

    WatchLog log;
    WatchHooks hooks = log.Hooks();
    hooks.unknown_before = true;
    std::unique_ptr<TableWatch> watch;
    {
      auto holder = Engine::Open({.name = "test"}, options);
      ASSERT_TRUE(holder.has_value());
      ASSERT_TRUE((*holder)->Begin());
      auto started = TableWatch::Start(options, hooks);
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      watch = std::move(*started);
      EXPECT_FALSE(watch->InForce());
      EXPECT_TRUE((*holder)->Abort());
    }
    const auto start = std::chrono::steady_clock::now();
    while (!watch->InForce() && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(watch->InForce()) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_TRUE(BlockInForce()) << Shell("nft list ruleset");
    EXPECT_FALSE(RoundTrip(udp)) << "the flow begun while the table was away goes on";
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{
                  "kill switch: the nftables table inet zivo was changed by an unknown process "
                  "(the table was not watched before); putting the rules back",
                  "kill switch: rules back in force"}));
    close(udp);
  });
}

// A flush that fails part-way, at a deletion or at the route look-up, is done again judging every
// flow, and one that fails again is left to the next set, which judges every flow too: the LAN
// flow whose permit went is cut in the end. A flow through the tunnel's adapter is never judged
// without its interface, which would cut it (the probe counts one packet per entry made).
TEST(NftNetns, AFlushThatFailsIsDoneAgain) {
  struct Case {
    const char* what;
    const char* step;
    int refusals;  // how many times in a row the step is refused
    bool applied;  // the change reports success
  };
  const Case cases[] = {
      {"a deletion refused once", "IPCTNL_MSG_CT_DELETE", 1, true},
      {"every deletion refused", "IPCTNL_MSG_CT_DELETE", 1000, false},
      {"the route look-up refused once", "RTM_GETROUTE", 1, true},
      {"every route look-up refused", "RTM_GETROUTE", 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunInNewNetns([&c] {
      netns::MakePhys();
      Shell(
          "ip link add Zivo type veth peer name Zivo-peer && ip link set Zivo-peer up && "
          "ip addr add 10.7.0.2/32 dev Zivo && ip link set Zivo up && "
          "ip route add 198.51.100.0/24 dev Zivo && "
          "ip neigh replace 198.51.100.9 lladdr 02:00:00:00:00:0a dev Zivo nud permanent && "
          "nft add table inet probe && "
          "nft add chain inet probe tunnel '{ type filter hook output priority 100; }' && "
          "nft add rule inet probe tunnel ip saddr 10.7.0.2 ct mark 0 counter ct mark set 1");
      auto refusals = std::make_shared<std::atomic<int>>(0);
      auto nft = NftRenderer({.fault = [refusals, step = std::string(c.step)](std::string_view s) {
        return s == step && refusals->fetch_sub(1) > 0 ? EIO : 0;
      }});
      const Filter tunnel = Make("tunnel", 12, Action::kPermit,
                                 {{.field = Field::kIpLocalAddress, .value = V4("10.7.0.2", 32)},
                                  {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}}});
      const Filter lan = Make("lan", 12, Action::kPermit,
                              {{.field = Field::kIpRemoteAddress, .value = V4("192.0.2.0", 24)}});
      const Filter block = Make("block", 0, Action::kBlock);
      ASSERT_TRUE(nft->Apply(std::vector<Filter>{tunnel, lan, block}));
      const int through = Connected("10.7.0.2", "198.51.100.9");
      const int local = Connected("192.0.2.2", "192.0.2.9");
      for (int fd : {through, local})
        ASSERT_EQ(send(fd, "x", 1, 0), 1) << std::strerror(errno);

      const std::vector<Filter> without_lan = {tunnel, block};
      *refusals = c.refusals;
      auto applied = nft->Apply(without_lan);
      EXPECT_EQ(applied.has_value(), c.applied) << (applied ? "" : applied.error().Text());
      *refusals = 0;
      if (!applied) {
        ASSERT_TRUE(nft->Apply(without_lan));
      }
      EXPECT_EQ(send(local, "x", 1, 0), -1) << "the LAN flow goes on";
      EXPECT_EQ(send(through, "x", 1, 0), 1) << std::strerror(errno);
      EXPECT_EQ(Counted("tunnel"), 1u) << "the tunnel's flow was flushed";
      close(through);
      close(local);
    });
  }
}

}  // namespace
}  // namespace zivo::platform::wfp
