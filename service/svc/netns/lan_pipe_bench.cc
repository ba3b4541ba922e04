// "setLanAccess" through the pipe of the real zivo-svc, as the desktop program waits for it: in a
// network namespace of its own, the kill switch on, connected with a split tunnel whose outside is
// N scattered ranges, and M UDP flows from the tunnel's address in the connection tracking table.
// Each change re-renders both sets, commits them and flushes the flows the new set drops.
//
//   lan_pipe_bench [RANGES FLOWS]...   (default: 7000 1000 20000 10000)
//
// Printed per pair: the mean and the slowest answer of a few changes, and their ratio to the
// second a user may wait. Needs root; says so and does nothing otherwise.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/format/format.h"
#include "base/netaddr/netaddr.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/netns/lab.h"
#include "service/firewall/firewall.h"
#include "service/svc/bench_flows.h"
#include "service/svc/netns/service_lab.h"
#include "tools/help/help.h"

namespace zivo::svc {
namespace {

using Clock = std::chrono::steady_clock;
using bench::Addr;
using bench::Spread;
using bench::Track;
constexpr int kChanges = 4;

// One pair, in a namespace of its own.
void Measure(size_t want_ranges, size_t want_flows) {
  platform::iphlp::netns::RunInNewNetns(
      [&] {
        platform::wfp::netns::MakePhys();
        // As many tunnel blocks as make the outside want_ranges ranges.
        std::vector<uint32_t> blocks;
        std::vector<base::IpPrefix> allowed;
        for (size_t n = want_ranges / 13;; n += std::max<size_t>(10, want_ranges / 400)) {
          blocks = Spread(n);
          allowed.clear();
          for (uint32_t b : blocks)
            allowed.push_back(*base::IpPrefix::Make(Addr(b), 24));
          if (firewall::Outside4(allowed).size() >= want_ranges)
            break;
        }
        const size_t ranges = firewall::Outside4(allowed).size();
        std::vector<std::string> texts;
        for (const base::IpPrefix& p : allowed)
          texts.push_back(p.ToString());
        lab::Responder responder;
        lab::Service svc(responder.URL());
        lab::Client c(svc.Pipe());
        ASSERT_EQ(c.Call("setKillSwitch", R"({"on":true})")["ok"], true);
        const std::string connect = fmt::format(
            R"({{"name":"lab","host":"192.0.2.10","port":51820,)"
            R"("serverPublicKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
            R"("clientAddress":"10.7.0.2/32","dns":"10.7.0.53","forceReality":true,)"
            R"("allowedIps":"{}",)"
            R"("reality":{{"port":443,"uuid":"0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d",)"
            R"("publicKey":"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8","shortId":"abcd",)"
            R"("sni":"www.example.com","fingerprint":"chrome","flow":"xtls-rprx-vision"}}}})",
            fmt::join(texts, ","));
        ASSERT_EQ(c.Call("connect", connect)["ok"], true);
        ASSERT_TRUE(c.WaitFor("connected"));
        ASSERT_TRUE(Track(0x0a070002, blocks, want_flows)) << "the flows could not be tracked";
        bool lan = c.Call("getProtect")["result"]["lanAccess"] == true;
        double sum = 0, slowest = 0;
        for (int i = 0; i < kChanges; ++i) {
          lan = !lan;
          const auto t0 = Clock::now();
          const lab::Json answer = c.Call("setLanAccess", fmt::format(R"({{"on":{}}})", lan));
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          ASSERT_EQ(answer["ok"], true) << answer.dump();
          sum += ms;
          slowest = std::max(slowest, ms);
        }
        const double mean = sum / kChanges;
        std::printf(
            "ranges %zu (tunnel blocks %zu), flows %zu: setLanAccess through the pipe %.1f ms "
            "mean, %.1f ms slowest of %d; slowest/1s %.3f\n",
            ranges, blocks.size(), want_flows, mean, slowest, kChanges, slowest / 1000);
        std::fflush(stdout);
        c.Call("disconnect");
        c.Call("setKillSwitch", R"({"on":false})");
        svc.Stop();
      },
      300);
}

}  // namespace
}  // namespace zivo::svc

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "usage: zivo_service_svc_netns_bench [RANGES FLOWS]...\n"
      "\"setLanAccess\" through the real service's pipe, in a network namespace of its own, kill\n"
      "switch on, connected with a split tunnel whose outside has at least RANGES scattered "
      "ranges,\n"
      "with FLOWS tracked flows: the mean and slowest answer of four changes, for each pair given\n"
      "(7000 1000 and 20000 10000 without words). Needs root.\n";
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (!zivo::tools::AllCounts(argc, argv, argc, kUsage))
    return 2;
  if (argc % 2 == 0) {
    std::fprintf(stderr, "zivo_service_svc_netns_bench: RANGES without its FLOWS\n%s",
                 kUsage.data());
    return 2;
  }
  if (geteuid() != 0) {
    std::printf("skipped: needs root for network namespaces of its own\n");
    return 0;
  }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (int i = 1; i + 1 < argc; i += 2)
    pairs.emplace_back(std::strtoul(argv[i], nullptr, 10), std::strtoul(argv[i + 1], nullptr, 10));
  if (pairs.empty())
    pairs = {{7000, 1000}, {20000, 10000}};
  for (const auto& [ranges, flows] : pairs)
    zivo::svc::Measure(ranges, flows);
  return 0;
}
