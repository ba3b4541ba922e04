// The real zivo-svc in a network namespace of the test's own: copied beside the proxy-core
// stand-in as its xray.exe, its probe pointed at a responder on loopback, driven through its pipe
// as the desktop program would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/wfp/netns/lab.h"
#include "service/svc/netns/service_lab.h"
#include "service/zivocore/records.h"

namespace zivo::svc {
namespace {

using platform::iphlp::netns::PeerNamespace;
using platform::iphlp::netns::RunInNewNetns;
using platform::iphlp::netns::RunInNewPidns;
using platform::iphlp::netns::Shell;
using platform::wfp::netns::EchoedFlow;
using platform::wfp::netns::HoldPortId;
using namespace std::chrono_literals;
using Json = nlohmann::json;

using namespace lab;

// The log ring's lines without their "HH:MM:SS.mmm " stamps, and the stamps in milliseconds of
// the day.
struct Logged {
  std::vector<std::string> lines;
  std::vector<int64_t> ms;
};
Logged Logs(Client& c) {
  Logged out;
  const Json r = c.Call("logs");
  for (const std::string l : r["result"]) {
    int h = 0, m = 0, s = 0, ms = 0;
    std::sscanf(l.c_str(), "%d:%d:%d.%d", &h, &m, &s, &ms);
    out.ms.push_back(((h * 60 + m) * 60 + s) * 1000LL + ms);
    out.lines.push_back(l.substr(l.find(' ') + 1));
  }
  return out;
}
// What "getProtect" says of the kill switch.
bool KillSwitchOn(Client& c) {
  return c.Call("getProtect")["result"]["killSwitch"] == true;
}
// How many times the service has logged putting its rules back after another program's change.
ptrdiff_t PutBacks(Client& c) {
  const Logged logged = Logs(c);
  return std::count_if(logged.lines.begin(), logged.lines.end(), [](const std::string& l) {
    return l.starts_with("kill switch: the nftables table inet zivo was changed by");
  });
}
int64_t LocalMsOfDay(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()) % 1000;
  return ((tm.tm_hour * 60 + tm.tm_min) * 60 + tm.tm_sec) * 1000LL + ms.count();
}

// Running, not a zombie that nobody reaped.
bool Alive(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool XrayRunning(const std::string& exe) {
  for (const auto& p : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(p.path() / "exe", ec) == exe)
      return true;
  }
  return false;
}

constexpr std::string_view kConnect =
    R"({"name":"lab","host":"192.0.2.10","port":51820,)"
    R"("serverPublicKey":"ERERERERERERERERERERERERERERERERERERERERERE=",)"
    R"("clientAddress":"10.7.0.2/32","dns":"10.7.0.53","forceReality":true,)"
    R"("reality":{"port":443,"uuid":"0b6f4a8e-3c1d-4f2a-9e7b-5d8c1a2b3c4d",)"
    R"("publicKey":"-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8","shortId":"abcd",)"
    R"("sni":"www.example.com","fingerprint":"chrome","flow":"xtls-rprx-vision"}})";

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json Ok(int64_t id) {
  return {{"id", id}, {"ok", true}};
}

// A forced-Reality connect, its counters and usage, a change of network, a pause, its early end
// and a disconnect, each as the desktop program sees it; then a stop through SIGINT.
TEST(ServiceNetns, ARealityRunThroughThePipe) {
  RunInNewNetns(
      [] {
        Shell(
            "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
            "ip addr add 192.0.2.2/24 dev phys0 && ip addr add 198.51.100.2/24 dev phys0 && "
            "ip link set phys0 up && ip route add default via 192.0.2.1 && "
            "ip neigh replace 192.0.2.1 lladdr 00:11:22:33:44:55 dev phys0 nud permanent && "
            "ip neigh replace 198.51.100.1 lladdr 00:11:22:33:44:55 dev phys0 nud permanent");
        Responder responder;
        Service svc(responder.URL());
        Client c(svc.Pipe());

        // What a desktop program that just came finds.
        EXPECT_EQ(c.Call("getState")["result"], "disconnected");
        EXPECT_EQ(c.Call("netInfo")["result"],
                  Json::parse(R"({"mccmnc":"","net":"wifi","operator":""})"));
        EXPECT_EQ(c.Call("connectedSince")["result"], 0);

        const int64_t before = UnixMs();
        EXPECT_EQ(c.Call("connect", std::string(kConnect)), Ok(4));
        ASSERT_TRUE(c.WaitFor("connected"));
        EXPECT_EQ(c.events(), (std::vector<std::string>{"connecting", "connected"}));
        EXPECT_EQ(c.Call("transport")["result"], "xray");
        const int64_t since = c.Call("connectedSince")["result"];
        EXPECT_GE(since, before);
        EXPECT_LE(since, UnixMs());
        EXPECT_EQ(c.Call("awgInfo")["result"]["port"], 443);

        // The counters grow, and today's usage holds at least what they say.
        int64_t sum = 0;
        for (auto end = std::chrono::steady_clock::now() + kWatchdog;
             sum == 0 && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms)) {
          const Json stats = c.Call("getStats")["result"];
          sum = stats[0].get<int64_t>() + stats[1].get<int64_t>();
        }
        EXPECT_GT(sum, 0);
        const Json usage = c.Call("getUsage")["result"];
        const std::string today = zivocore::DayKey(std::chrono::system_clock::now());
        ASSERT_TRUE(usage.contains(today)) << usage;
        EXPECT_EQ(usage[today][0], 0);
        EXPECT_GE(usage[today][1].get<int64_t>(), sum);

        // The same link address behind another gateway: another network, and the tunnel is
        // probed once the route table has been quiet for 4 s.
        const int64_t changed = LocalMsOfDay(std::chrono::system_clock::now());
        Shell("ip route replace default via 198.51.100.1 dev phys0");
        const std::string note =
            "network changed (g:6c89b6f0e27bcd8f -> g:4f7e1dc447e54e64): testing the tunnel";
        Logged logged;
        for (auto end = std::chrono::steady_clock::now() + kWatchdog;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
          logged = Logs(c);
          if (std::find(logged.lines.begin(), logged.lines.end(), "network: tunnel OK") !=
              logged.lines.end())
            break;
        }
        const auto at = std::find(logged.lines.begin(), logged.lines.end(), note);
        ASSERT_NE(at, logged.lines.end()) << ::testing::PrintToString(logged.lines);
        EXPECT_EQ(std::count(logged.lines.begin(), logged.lines.end(), note), 1);
        EXPECT_NE(std::find(at, logged.lines.end(), "network: tunnel OK"), logged.lines.end());
        // Not before the debounce after the change (a wrap at midnight aside).
        const int64_t after = logged.ms[at - logged.lines.begin()] - changed;
        if (after > -12 * 3600 * 1000) {
          EXPECT_GE(after, 4000);
        }

        // A minute's pause: the tunnel goes, and "resume" brings it back at once.
        const int64_t pause_from = UnixMs();
        const Json paused = c.Call("pause", R"({"ms":60000})");
        const int64_t pause_to = UnixMs();
        EXPECT_EQ(paused["ok"], true) << paused;
        const auto pause_event =
            c.WaitFor([](const std::string& v) { return v.starts_with("paused:"); });
        ASSERT_TRUE(pause_event);
        const int64_t end_ms = std::stoll(pause_event->substr(7));
        EXPECT_GE(end_ms, pause_from + 60000);
        EXPECT_LE(end_ms, pause_to + 60000);
        EXPECT_EQ(c.Call("getState")["result"], *pause_event);
        EXPECT_FALSE(XrayRunning(svc.XrayExe()));

        EXPECT_EQ(c.Call("resume")["ok"], true);
        ASSERT_TRUE(c.WaitFor("connected"));
        EXPECT_TRUE(XrayRunning(svc.XrayExe()));

        const Json off = c.Call("disconnect");
        EXPECT_EQ(off["ok"], true) << off;
        ASSERT_TRUE(c.WaitFor("disconnected"));
        EXPECT_EQ(c.events(),
                  (std::vector<std::string>{"connecting", "connected", *pause_event, "connecting",
                                            "connected", "disconnected"}));
        EXPECT_EQ(c.Call("getState")["result"], "disconnected");
        EXPECT_EQ(c.Call("connectedSince")["result"], 0);
        EXPECT_FALSE(XrayRunning(svc.XrayExe()));

        const int status = svc.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      },
      180);
}

// The service dies by SIGKILL while connected with the kill switch on: until its next start no
// packet of another program leaves, and that start kills the proxy-core job it left with every
// descendant and deletes the host route to the server it left on the uplink.
TEST(ServiceNetns, AKilledServiceLeavesNoHoleAndItsJobGoesAtTheNextStart) {
  if (platform::process::NativeJobForm().base.empty())
    GTEST_SKIP() << "jobs are not cgroups here: " << platform::process::NativeJobForm().why;
  RunInNewNetns(
      [] {
        Shell(
            "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
            "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up && "
            "ip route add default via 192.0.2.1 && "
            "ip neigh replace 192.0.2.1 lladdr 00:11:22:33:44:55 dev phys0 nud permanent");
        Responder responder;
        Service svc(responder.URL());
        // xray.exe leaves a child of its own behind, which ignores the hang-up.
        const std::string bin = svc.Dir() + "/bin";
        std::filesystem::rename(bin + "/xray.exe", bin + "/fake-xray.real");
        std::ofstream(bin + "/xray.exe")
            << "#!/bin/sh\ntrap '' HUP TERM\n/bin/sleep 1000 </dev/null >/dev/null 2>&1 &\n"
               "exec \"$(dirname \"$0\")/fake-xray.real\" \"$@\"\n";
        std::filesystem::permissions(bin + "/xray.exe", std::filesystem::perms(0755));

        std::vector<int> job_pids;
        std::string job;
        {
          Client c(svc.Pipe());
          EXPECT_EQ(c.Call("setKillSwitch", R"({"on":true})")["ok"], true);
          EXPECT_EQ(c.Call("connect", std::string(kConnect))["ok"], true);
          ASSERT_TRUE(c.WaitFor("connected")) << fmt::format("{}", fmt::join(Logs(c).lines, "\n"));
          const std::string prefix = fmt::format("job-{}-", svc.Pid());
          for (const auto& e :
               std::filesystem::directory_iterator(platform::process::NativeJobForm().base)) {
            if (e.path().filename().string().starts_with(prefix))
              job = e.path().string();
          }
          ASSERT_FALSE(job.empty()) << "no job of the service";
          std::ifstream procs(job + "/cgroup.procs");
          for (int pid; procs >> pid;)
            job_pids.push_back(pid);
          ASSERT_EQ(job_pids.size(), 2u) << "xray.exe and its child";
        }
        // The route that keeps the tunnel's own traffic to the server on the uplink.
        const std::string route = Shell("ip route show 192.0.2.10");
        EXPECT_TRUE(route.starts_with("192.0.2.10 ") &&
                    route.find(" dev phys0 ") != std::string::npos)
            << route;
        svc.Kill();
        EXPECT_EQ(Shell("ip route show 192.0.2.10"), route) << "a crash leaves it behind";

        // The filters outlive the service: nothing of another program leaves.
        const uint64_t sent = platform::wfp::netns::TxPackets("phys0");
        EXPECT_EQ(platform::wfp::netns::SendUdp("", "192.0.2.9", 9), EPERM);
        EXPECT_EQ(platform::wfp::netns::TxPackets("phys0"), sent);
        // xray.exe dies with its owner, a moment later; its child waits in the job.
        std::vector<int> left;
        for (auto end = std::chrono::steady_clock::now() + kWatchdog;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
          left.clear();
          std::ifstream procs(job + "/cgroup.procs");
          for (int pid; procs >> pid;)
            left.push_back(pid);
          if (left.size() < 2)
            break;
        }
        EXPECT_EQ(left.size(), 1u) << "the child of xray.exe waits in the job";

        svc.Launch();
        Client c(svc.Pipe());
        EXPECT_EQ(c.Call("getState")["result"], "disconnected");
        EXPECT_EQ(Shell("ip route show 192.0.2.10"), "") << "the next start deletes it";
        EXPECT_FALSE(std::filesystem::exists(svc.Dir() + "/data/Zivo/routes.json"));
        EXPECT_FALSE(std::filesystem::exists(job));
        for (int pid : left)
          EXPECT_FALSE(Alive(pid)) << pid;
        EXPECT_EQ(c.Call("setKillSwitch", R"({"on":false})")["ok"], true);
        const int status = svc.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      },
      120);
}

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t v : b)
    s += fmt::format("{:02x}", v);
  return s;
}

// pc's phys0 10.250.0.2/30 (default route via the server's end) and the server's phys1
// 10.250.0.1/30, an awg-node there on port 51820 with srv0 10.8.0.1/24 whose one peer is `pc_pub`
// at 10.8.0.2/32. The connect arguments towards it, or none when the node did not start; `pid` is
// the node's.
std::optional<std::string> AwgServer(const PeerNamespace& server, const std::string& dir,
                                     std::span<const uint8_t> pc_pub, pid_t& pid) {
  Shell("ip link add phys0 type veth peer name phys1 netns " + std::to_string(server.pid()));
  Shell(
      "ip addr add 10.250.0.2/30 dev phys0 && ip link set phys0 up && "
      "ip route add default via 10.250.0.1");
  server.Shell("ip addr add 10.250.0.1/30 dev phys1 && ip link set phys1 up");
  const base::Key32 key = base::NewPrivateKey().value();
  const auto pub = base::X25519PublicKey(key).value();
  const std::string config = dir + "/awg-node.conf";
  {
    std::ofstream f(config);
    f << "private_key=" << Hex(key) << "\nlisten_port=51820\npublic_key=" << Hex(pc_pub)
      << "\nallowed_ip=10.8.0.2/32\n";
  }
  chmod(config.c_str(), 0600);
  const std::string node = zivo::build_tree::Program("awg-node");
  pid = std::stoi(server.Shell(fmt::format(
      "{} --config {} --mtu 1280 --name srv0 >{}/awg-node.out 2>&1 </dev/null & echo $!", node,
      config, dir)));
  for (auto end = std::chrono::steady_clock::now() + kWatchdog;;
       std::this_thread::sleep_for(50ms)) {
    std::ifstream out(dir + "/awg-node.out");
    std::string line;
    if (std::getline(out, line) && line.starts_with("ready srv0 "))
      break;
    if (std::chrono::steady_clock::now() > end)
      return std::nullopt;
  }
  server.Shell("ip addr add 10.8.0.1/24 dev srv0 && ip link set srv0 up");
  return fmt::format(R"({{"name":"lab","host":"10.250.0.1","port":51820,"serverPublicKey":"{}",)"
                     R"("clientAddress":"10.8.0.2/32","dns":"10.8.0.1"}})",
                     base::Base64Encode(pub));
}

// The policy rules of the kill switch's mark in both families.
std::string MarkRules() {
  std::string out;
  for (const char* family : {"-4", "-6"}) {
    std::istringstream rules(Shell(std::string("ip ") + family + " rule show"));
    for (std::string line; std::getline(rules, line);) {
      if (line.find("0x7a69766f") != std::string::npos)
        out += line + "\n";
    }
  }
  return out;
}

// The service dies by SIGKILL while an AmneziaWG tunnel is up: the host route to the server and
// the policy rules of its mark outlive it, and `cleanup`, or the next start in its place, removes
// both.
TEST(ServiceNetns, AKilledTunnelsHostRouteAndRulesGoAtCleanupOrTheNextStart) {
  for (const std::string after : {"cleanup", "start"}) {
    SCOPED_TRACE(after);
    RunInNewNetns(
        [&after] {
          PeerNamespace server;
          ASSERT_TRUE(server.ok());
          Responder responder;
          char tmpl[] = "/tmp/zivo-svc-awg.XXXXXX";
          ASSERT_NE(mkdtemp(tmpl), nullptr);
          const std::string scratch = tmpl;
          Service svc(responder.URL(), {"ZIVO_RESOLV_CONF=" + scratch + "/resolv.conf"});
          pid_t node = -1;
          {
            Client c(svc.Pipe());
            const auto pc_pub =
                base::Base64Decode(c.Call("getPublicKey")["result"].get<std::string>()).value();
            const auto connect = AwgServer(server, scratch, pc_pub, node);
            ASSERT_TRUE(connect) << "awg-node did not start";
            EXPECT_EQ(c.Call("connect", *connect)["ok"], true);
            ASSERT_TRUE(c.WaitFor("connected"))
                << fmt::format("{}", fmt::join(Logs(c).lines, "\n"));
            EXPECT_EQ(c.Call("transport")["result"], "awg");
          }
          const std::string route = Shell("ip route show 10.250.0.1");
          EXPECT_TRUE(route.starts_with("10.250.0.1 dev phys0 ")) << route;
          EXPECT_NE(MarkRules(), "");
          svc.Kill();
          EXPECT_EQ(Shell("ip route show 10.250.0.1"), route) << "a crash leaves it behind";
          EXPECT_NE(MarkRules(), "") << "a crash leaves them behind";

          if (after == "cleanup") {
            std::string said;
            const int status = svc.Run("cleanup", said);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << said;
            EXPECT_FALSE(std::filesystem::exists(svc.Dir() + "/data/Zivo/routes.json"));
          } else {
            svc.Launch();
            Client c(svc.Pipe());
            EXPECT_EQ(c.Call("getState")["result"], "disconnected");
          }
          EXPECT_EQ(Shell("ip route show 10.250.0.1"), "");
          EXPECT_EQ(MarkRules(), "");
          EXPECT_NE(Shell("ip route show default"), "") << "the uplink's own route stays";
          if (after == "start") {
            const int status = svc.Stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          }
          kill(node, SIGKILL);
          std::filesystem::remove_all(scratch);
        },
        120);
  }
}

// The rules file damaged before a start with the kill switch on: the start keeps it aside and
// puts the strict set back, and the answer says what the table holds. A rules store that cannot
// be written refuses the kill switch, and the answer says it is off.
TEST(ServiceNetns, ADamagedRulesFileStillGivesTheStrictSetAndTheAnswerAgrees) {
  namespace fs = std::filesystem;
  struct Form {
    const char* what;
    std::function<void(const fs::path&)> damage;
  };
  const Form forms[] = {
      {"truncated", [](const fs::path& f) { std::ofstream(f) << R"({"filters":[)"; }},
      {"random bytes",
       [](const fs::path& f) {
         std::ofstream(f, std::ios::binary) << std::string("\x8f\x00\xc3{\x7f\x01", 6);
       }},
      {"empty", [](const fs::path& f) { std::ofstream(f).flush(); }},
      {"a folder in its place", [](const fs::path& f) { fs::create_directories(f / "x"); }},
  };
  // Files that parse, each with a filter the rules engine refuses to add.
  auto refused = [](std::string_view layer, std::string_view condition) {
    return [layer, condition](const fs::path& f) {
      std::ofstream(f) << fmt::format(
          R"({{"providers":[],"sublayers":[],"filters":[{{"key":"7a69766f-7670-6e03-9a41-2f5c830de100",)"
          R"("name":"Zivo: x","persistent":true,"weight":15,"layer":"{}","action":"block","conditions":[{}]}}]}})",
          layer, condition);
    };
  };
  const Form parsed[] = {
      {"a program given as a number",
       refused("ALE_AUTH_CONNECT_V4",
               R"({"field":"ALE_APP_ID","match":"equal","type":"uint8","uint":1})")},
      {"a port given as a number of another size",
       refused("ALE_AUTH_CONNECT_V4",
               R"({"field":"IP_REMOTE_PORT","match":"equal","type":"uint8","uint":53})")},
      {"a v4 prefix in a v6 layer",
       refused(
           "ALE_AUTH_CONNECT_V6",
           R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4AddrMask","uint":4278190080,"addr":"10.0.0.0"})")},
      {"a mask with holes",
       refused(
           "ALE_AUTH_CONNECT_V4",
           R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4AddrMask","uint":4278190335,"addr":"10.0.0.1"})")},
  };
  std::vector<Form> all(std::begin(forms), std::end(forms));
  all.insert(all.end(), std::begin(parsed), std::end(parsed));
  auto strict_in_force = [] {
    const std::string listed = Shell("nft list ruleset");
    return listed.find("table inet zivo") != std::string::npos &&
           listed.find("\"Zivo: block\"") != std::string::npos;
  };
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const Form& f : all) {
    SCOPED_TRACE(f.what);
    RunInNewNetns(
        [&] {
          std::string before;
          Service svc("http://127.0.0.1:9/", {}, [&](const std::string& data) {
            fs::create_directories(data + "/Zivo");
            fs::create_directories(data + "/zivo-wfp");
            std::ofstream(data + "/Zivo/protect.json") << R"({"killSwitch":true})";
            f.damage(data + "/zivo-wfp/state.json");
            if (fs::is_regular_file(data + "/zivo-wfp/state.json"))
              before = slurp(data + "/zivo-wfp/state.json");
          });
          Client c(svc.Pipe());
          EXPECT_EQ(c.Call("getProtect")["result"],
                    Json::parse(R"({"killSwitch":true,"lanAccess":true})"));
          EXPECT_TRUE(strict_in_force()) << Shell("nft list ruleset");
          EXPECT_TRUE(fs::exists(svc.Dir() + "/data/zivo-wfp/state.json.damaged"));
          if (!before.empty()) {
            EXPECT_EQ(slurp(svc.Dir() + "/data/zivo-wfp/state.json.damaged"), before);
          }
          EXPECT_TRUE(fs::is_regular_file(svc.Dir() + "/data/zivo-wfp/state.json"));
          const Logged logged = Logs(c);
          EXPECT_EQ(std::count_if(
                        logged.lines.begin(), logged.lines.end(),
                        [](const std::string& l) { return l.starts_with("WFP store damaged ("); }),
                    1);
          EXPECT_EQ(c.Call("setKillSwitch", R"({"on":false})")["ok"], true);
          EXPECT_FALSE(strict_in_force());
          const int status = svc.Stop();
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        },
        60);
  }
  SCOPED_TRACE("a rules store that cannot be written");
  RunInNewNetns(
      [&] {
        Service svc("http://127.0.0.1:9/");
        Client c(svc.Pipe());
        EXPECT_EQ(c.Call("getProtect")["result"]["killSwitch"], false);
        fs::create_directories(svc.Dir() + "/data/zivo-wfp/state.json.tmp");
        const Json set = c.Call("setKillSwitch", R"({"on":true})");
        EXPECT_EQ(set["ok"], false) << set;
        EXPECT_NE(set["error"].get<std::string>().find("state.json.tmp"), std::string::npos) << set;
        EXPECT_EQ(c.Call("getProtect")["result"]["killSwitch"], false);
        EXPECT_FALSE(strict_in_force()) << Shell("nft list ruleset");
        const int status = svc.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      },
      60);
}

// The distribution's firewall loaded ("flush ruleset" first) and stopped while the kill switch is
// on: within a second the strict set is in force again and a plain program's packet is dropped,
// the service logs each once, and no answer says the kill switch is on while its rules are not.
TEST(ServiceNetns, AFirewallReloadTakesTheKillSwitchAwayForAMomentOnly) {
  RunInNewNetns(
      [] {
        platform::wfp::netns::MakePhys();
        Service svc("http://127.0.0.1:9/");
        Client c(svc.Pipe());
        auto in_force = [] {
          return Shell("nft list ruleset").find("\"Zivo: block\"") != std::string::npos;
        };
        ASSERT_EQ(c.Call("setKillSwitch", R"({"on":true})")["ok"], true);
        ASSERT_TRUE(in_force());
        const std::string conf = svc.Dir() + "/nftables.conf";
        std::ofstream(conf) << "#!/usr/sbin/nft -f\nflush ruleset\n\ntable inet filter {\n"
                               "\tchain input {\n\t\ttype filter hook input priority filter;\n"
                               "\t}\n}\n";
        const std::string changes[] = {"nft -f " + conf, "nft flush ruleset"};
        for (const std::string& change : changes) {
          SCOPED_TRACE(change);
          Shell(change);
          const auto start = std::chrono::steady_clock::now();
          bool back = false;
          // A plain program's probe, dropped while the strict set is in force: cheap enough to
          // ask before and after every answer.
          auto dropped = [] { return platform::wfp::netns::SendUdp("", "192.0.2.9", 9) == EPERM; };
          while (!back && std::chrono::steady_clock::now() - start < 5s) {
            const bool before = dropped();
            const bool on = c.Call("getProtect")["result"]["killSwitch"] == true;
            const bool after = dropped();
            EXPECT_FALSE(on && !before && !after) << "said on while the rules were away";
            back = on && after;
          }
          EXPECT_TRUE(back);
          EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
          EXPECT_TRUE(in_force()) << Shell("nft list ruleset");
        }
        const Logged logged = Logs(c);
        auto count = [&](std::string_view prefix) {
          return std::count_if(logged.lines.begin(), logged.lines.end(),
                               [&](const std::string& l) { return l.starts_with(prefix); });
        };
        EXPECT_EQ(count("kill switch: the nftables table inet zivo was changed by \"nft\""), 2)
            << fmt::format("{}", fmt::join(logged.lines, "\n"));
        EXPECT_EQ(count("kill switch: rules back in force"), 2);
        EXPECT_EQ(c.Call("setKillSwitch", R"({"on":false})")["ok"], true);
        const int status = svc.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      },
      60);
}

// The service in a pid namespace of its own, as in a system container, where the kernel names
// the committer of each rule change by an id of its initial namespace: the service's own changes
// are still its own (the answer stays on, nothing is put back), and another program's flush is
// seen and undone.
TEST(ServiceNetns, InAPidNamespaceOfItsOwnItsOwnRuleChangesAreItsOwn) {
  RunInNewNetns(
      [] {
        platform::wfp::netns::MakePhys();
        RunInNewPidns([] {
          // /proc/1 is the test here: the namespace made above passes for the machine's.
          Service svc("http://127.0.0.1:9/", {"ZIVO_HOST_NETWORK=1"});
          Client c(svc.Pipe());
          auto in_force = [] {
            return Shell("nft list ruleset").find("\"Zivo: block\"") != std::string::npos;
          };
          auto on = [&] { return KillSwitchOn(c); };
          auto put_back = [&] { return PutBacks(c); };
          ASSERT_EQ(c.Call("setKillSwitch", R"({"on":true})")["ok"], true);
          ASSERT_TRUE(in_force());
          EXPECT_TRUE(on());
          ASSERT_EQ(c.Call("setLanAccess", R"({"on":false})")["ok"], true);
          EXPECT_TRUE(on());
          EXPECT_TRUE(on());
          EXPECT_EQ(put_back(), 0);

          Shell("nft flush ruleset");
          const auto start = std::chrono::steady_clock::now();
          while (!on() && std::chrono::steady_clock::now() - start < 5s)
            std::this_thread::sleep_for(5ms);
          EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
          EXPECT_TRUE(in_force()) << Shell("nft list ruleset");
          EXPECT_EQ(platform::wfp::netns::SendUdp("", "192.0.2.9", 9), EPERM);
          ASSERT_EQ(c.Call("setLanAccess", R"({"on":true})")["ok"], true);
          EXPECT_TRUE(on());
          EXPECT_EQ(put_back(), 1);
          EXPECT_EQ(c.Call("setKillSwitch", R"({"on":false})")["ok"], true);
          const int status = svc.Stop();
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        });
      },
      60);
}

// Another account holds a netlink port id equal to the service's process id, from before the
// service starts or from after: the service's own rule changes are still its own (the answer
// stays on, nothing put back), and a flush of the whole ruleset by another program is seen and
// undone.
TEST(ServiceNetns, AnotherAccountOnTheServicesPortIdMakesNoChangeOfItsAnothers) {
  for (const bool before_start : {true, false}) {
    SCOPED_TRACE(before_start ? "held before the start" : "held after the start");
    RunInNewNetns(
        [before_start] {
          platform::wfp::netns::MakePhys();
          pid_t holder = -1;
          Service svc("http://127.0.0.1:9/", {}, {}, [&](pid_t pid) {
            if (before_start)
              holder = HoldPortId(pid);
          });
          Client c(svc.Pipe());
          if (!before_start)
            holder = HoldPortId(svc.Pid());
          ASSERT_GT(holder, 0);
          auto on = [&] { return KillSwitchOn(c); };
          auto put_back = [&] { return PutBacks(c); };
          ASSERT_EQ(c.Call("setKillSwitch", R"({"on":true})")["ok"], true);
          EXPECT_TRUE(on());
          for (const char* lan : {R"({"on":false})", R"({"on":true})"}) {
            ASSERT_EQ(c.Call("setLanAccess", lan)["ok"], true);
            EXPECT_TRUE(on());
          }
          EXPECT_EQ(put_back(), 0);

          Shell("nft flush ruleset");
          const auto start = std::chrono::steady_clock::now();
          while (!on() && std::chrono::steady_clock::now() - start < 5s)
            std::this_thread::sleep_for(5ms);
          EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
          EXPECT_EQ(platform::wfp::netns::SendUdp("", "192.0.2.9", 9), EPERM);
          ASSERT_EQ(c.Call("setLanAccess", R"({"on":false})")["ok"], true);
          EXPECT_TRUE(on());
          EXPECT_EQ(put_back(), 1);
          EXPECT_EQ(c.Call("setKillSwitch", R"({"on":false})")["ok"], true);
          const int status = svc.Stop();
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          kill(holder, SIGKILL);
          waitpid(holder, nullptr, 0);
        },
        60);
  }
}

// UDP and TCP echo on port 7 of `addr`, in the network namespace of process `netns`, until the
// object goes.
class Echo {
 public:
  Echo(pid_t netns, const char* addr) {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const int ns = open(fmt::format("/proc/{}/ns/net", netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
        _exit(1);
      platform::wfp::netns::ServeEcho(addr, ready[1]);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the echo did not start";
    close(ready[0]);
  }
  ~Echo() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// A ruleset load that starts with "flush ruleset" takes the kill switch's table away until the
// service puts it back; here the put-back waits on the rules store's lock, held by the test, so
// that a plain program's UDP and TCP flows to the LAN surely begin and are answered in the gap.
// From the moment the kill switch is reported on again not one frame of them reaches the LAN
// host, with the kill switch on and LAN access off, disconnected and connected.
TEST(ServiceNetns, AFlowBegunWhileARulesetLoadFlushedEverythingStopsWhenTheRulesAreBack) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "disconnected");
    RunInNewNetns(
        [connected] {
          PeerNamespace lan;
          ASSERT_TRUE(lan.ok());
          Shell(fmt::format(
              "ip link add phys0 type veth peer name phys1 && ip link set phys1 netns {} && "
              "ip addr add 192.0.2.2/24 dev phys0 && ip addr add 192.168.1.2/24 dev phys0 && "
              "ip link set phys0 up && ip route add default via 192.0.2.1 && "
              "ip neigh replace 192.0.2.1 lladdr 00:11:22:33:44:55 dev phys0 nud permanent",
              lan.pid()));
          lan.Shell(
              "ip addr add 192.168.1.9/24 dev phys1 && ip link set phys1 up && "
              "nft add table netdev heard && "
              "nft add chain netdev heard in \"{ type filter hook ingress device phys1 priority "
              "0; }\" && nft add rule netdev heard in ip saddr 192.168.1.2 counter");
          Echo echo(lan.pid(), "192.168.1.9");
          auto heard = [&lan] {
            const std::string listed = lan.Shell("nft list table netdev heard");
            const size_t at = listed.find("packets ");
            return at == std::string::npos ? 0 : std::stoull(listed.substr(at + 8));
          };
          Responder responder;
          Service svc(responder.URL());
          Client c(svc.Pipe());
          auto on = [&] { return KillSwitchOn(c); };
          ASSERT_EQ(c.Call("setKillSwitch", R"({"on":true})")["ok"], true);
          ASSERT_EQ(c.Call("setLanAccess", R"({"on":false})")["ok"], true);
          if (connected) {
            EXPECT_EQ(c.Call("connect", std::string(kConnect))["ok"], true);
            ASSERT_TRUE(c.WaitFor("connected"));
          }
          ASSERT_TRUE(on());
          ASSERT_LT(EchoedFlow(SOCK_DGRAM, "192.168.1.9"), 0) << "the LAN is reached";

          // A host firewall's usual start, which keeps connection tracking at work in the gap.
          const std::string conf = svc.Dir() + "/nftables.conf";
          std::ofstream(conf) << "#!/usr/sbin/nft -f\nflush ruleset\n\ntable inet filter {\n"
                                 "\tchain input {\n\t\ttype filter hook input priority filter;\n"
                                 "\t\tct state established,related accept\n\t}\n}\n";
          const int lock = open((svc.Dir() + "/data/zivo-wfp/lock").c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_GE(lock, 0);
          ASSERT_EQ(flock(lock, LOCK_EX), 0);
          Shell("nft -f " + conf);
          EXPECT_FALSE(on());
          const int udp = EchoedFlow(SOCK_DGRAM, "192.168.1.9");
          const int tcp = EchoedFlow(SOCK_STREAM, "192.168.1.9");
          flock(lock, LOCK_UN);
          close(lock);
          ASSERT_GE(udp, 0) << "no UDP flow began in the gap";
          ASSERT_GE(tcp, 0) << "no TCP flow began in the gap";

          const auto start = std::chrono::steady_clock::now();
          while (!on() && std::chrono::steady_clock::now() - start < 5s)
            std::this_thread::sleep_for(2ms);
          ASSERT_TRUE(on());
          // The program sends on, a datagram and a segment every 2 ms; TCP retransmits too.
          const uint64_t before = heard();
          for (int i = 0; i < 150; ++i) {
            (void)send(udp, "x", 1, MSG_DONTWAIT);
            (void)send(tcp, "y", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            std::this_thread::sleep_for(2ms);
          }
          std::this_thread::sleep_for(300ms);
          EXPECT_EQ(heard() - before, 0u);
          close(udp);
          close(tcp);
          if (connected) {
            EXPECT_EQ(c.Call("disconnect")["ok"], true);
            ASSERT_TRUE(c.WaitFor("disconnected"));
          }
          EXPECT_EQ(c.Call("setKillSwitch", R"({"on":false})")["ok"], true);
          const int status = svc.Stop();
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        },
        60);
  }
}

}  // namespace
}  // namespace zivo::svc
