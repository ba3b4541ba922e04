// "setLanAccess" while a split tunnel whose outside is 20,000 ranges (or the count given as the
// first argument; the flows' as the second) is guarded, with the kill
// switch on, in a network namespace of its own with the nftables renderer in force, and 10,000
// tracked UDP flows through the tunnel's adapter (put in the connection tracking table directly).
// Each change rebuilds both sets and flushes the flows it drops; none of the tunnel's is.
//
// Printed, each measured in this run without the flows and with them (the ratio is what the
// flows cost): the time of a change, and of putting the set in force by a renderer that knows no
// set before (a service that starts again), which judges every flow; and that every flow kept its
// entry. Needs root; says so and does nothing otherwise.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "platform/wfp/nft.h"
#include "service/firewall/firewall.h"
#include "service/svc/bench_flows.h"
#include "service/svc/protect.h"
#include "tools/help/help.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
namespace wfp = platform::wfp;
using Clock = std::chrono::steady_clock;
using bench::Addr;
using bench::Ask;
using bench::Header;
using bench::Spread;

constexpr int kChanges = 2;

bool Run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

// Empties the table (of this namespace).
bool Untrack() {
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
    return false;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  const bool ok = Ask(nl, Header(buf.data(), IPCTNL_MSG_CT_DELETE, 0, 1));
  mnl_socket_close(nl);
  return ok;
}

// The entries of the table.
size_t Tracked() {
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
    return 0;
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = Header(buf.data(), IPCTNL_MSG_CT_GET, NLM_F_DUMP, 1);
  nlh->nlmsg_flags &= ~NLM_F_ACK;
  size_t n = 0;
  Ask(
      nl, nlh,
      [](const nlmsghdr*, void* data) {
        ++*static_cast<size_t*>(data);
        return MNL_CB_OK;
      },
      &n);
  mnl_socket_close(nl);
  return n;
}

// The mean time of `kChanges` changes of the LAN flag, in milliseconds.
double Changes(protect& p, bool& lan) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kChanges; ++i) {
    lan = !lan;
    if (auto set = p.setLanAccess(lan); !set) {
      std::fprintf(stderr, "setLanAccess: %s\n", set.error().Text().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / kChanges;
}

int Main(size_t want_ranges, size_t want_flows) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::printf("skipped: needs root for a network namespace of its own\n");
    return 0;
  }
  // The tunnel's adapter stands in as a veth: the flows' routes lead into it.
  if (!Run("ip link set lo up && "
           "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
           "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
           "ip route add default via 192.0.2.1 && "
           "ip link add Zivo type veth peer name Zivo-peer && ip link set Zivo-peer up && "
           "ip addr add 10.7.0.2/32 dev Zivo && ip link set Zivo up && "
           "ip route add 0.0.0.0/1 dev Zivo && ip route add 128.0.0.0/1 dev Zivo")) {
    std::fprintf(stderr, "the namespace's links could not be made\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("protect-bench-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string store = (dir / "zivo-wfp").string();
  auto p = newProtect(dir.string(), "/nonexistent/Zivo", {},
                      {.dir = store, .renderer = wfp::NftRenderer({})});
  p->start();
  // As many tunnel blocks as make the outside want_ranges ranges.
  std::vector<uint32_t> blocks;
  auto cfg = std::make_shared<engine::AwgConfig>();
  cfg->Ports.push_back({.Port = 51820, .Address = {*base::IpPrefix::Parse("10.7.0.2/32")}});
  for (size_t n = 500;; n += 50) {
    blocks = Spread(n);
    cfg->Allowed.clear();
    for (uint32_t b : blocks)
      cfg->Allowed.push_back(*base::IpPrefix::Make(Addr(b), 24));
    if (firewall::Outside4(cfg->Allowed).size() >= want_ranges)
      break;
  }
  const size_t ranges = firewall::Outside4(cfg->Allowed).size();
  bool lan = true;
  if (!p->setKillSwitch(true) || !p->On(cfg)) {
    std::fprintf(stderr, "the sets could not be put in force\n");
    return 1;
  }
  auto fresh = [&store] {
    const auto t0 = Clock::now();
    if (auto again = wfp::Rerender({.dir = store, .renderer = wfp::NftRenderer({})}); !again) {
      std::fprintf(stderr, "rerender: %s\n", again.error().Text().c_str());
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  // Rounds with the flows and without them in turn, so that a machine busy with other work
  // weighs on both alike.
  double change_empty = 0, change_full = 0, fresh_empty = 0, fresh_full = 0;
  size_t before = 0, after_changes = 0, after_fresh = 0;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    if (!Untrack()) {
      std::fprintf(stderr, "the table could not be emptied\n");
      return 1;
    }
    change_empty += Changes(*p, lan) / kRounds;
    fresh_empty += fresh() / kRounds;
    if (!bench::Track(0x0a070002, blocks, want_flows)) {  // from the tunnel's 10.7.0.2
      std::fprintf(stderr, "the flows could not be tracked\n");
      return 1;
    }
    before = Tracked();
    change_full += Changes(*p, lan) / kRounds;
    after_changes = Tracked();
    fresh_full += fresh() / kRounds;
    after_fresh = Tracked();
    if (after_changes != before || after_fresh != before)
      break;
  }

  std::printf("outside ranges %zu, tunnel blocks %zu, tracked flows %zu\n", ranges, blocks.size(),
              before);
  std::printf("setLanAccess: %.1f ms without the flows, %.1f ms with them; ratio %.2f\n",
              change_empty, change_full, change_full / change_empty);
  std::printf(
      "set put in force by a new renderer (every flow judged): %.1f ms without the "
      "flows, %.1f ms with them; ratio %.2f\n",
      fresh_empty, fresh_full, fresh_full / fresh_empty);
  std::printf("entries kept: %zu of %zu after the changes, %zu after the new renderer\n",
              after_changes, before, after_fresh);
  p->Off();
  (void)p->setKillSwitch(false);
  fs::remove_all(dir);
  return after_changes == before && after_fresh == before ? 0 : 1;
}

}  // namespace
}  // namespace zivo::svc

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: zivo_service_svc_bench [RANGES [FLOWS]]\n"
      "\"setLanAccess\" with a split tunnel of RANGES ranges (20,000) guarded and the kill switch\n"
      "on, in a network namespace of its own, without and with FLOWS (10,000) tracked UDP flows:\n"
      "the time of a change and of a fresh renderer's first set, their ratios, and that every "
      "flow\n"
      "kept its entry. Needs root.\n";
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (!zivo::tools::AllCounts(argc, argv, 2, kUsage))
    return 2;
  const size_t ranges = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const size_t flows = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 10000;
  return zivo::svc::Main(ranges, flows);
}
