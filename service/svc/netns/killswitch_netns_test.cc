// The strict set in force with the tunnel down: which programs still get a packet out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/process/process.h"
#include "platform/wfp/netns/lab.h"
#include "platform/wfp/nft.h"
#include "platform/wfp/wfp.h"
#include "service/firewall/firewall.h"
#include "service/svc/protect.h"

namespace zivo::svc {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
namespace wfp = platform::wfp;
using platform::iphlp::netns::RunInNewNetns;

// What arrived at the far end of the outside link: its received packets in /proc/net/dev of this
// namespace ("phys1: bytes packets ...").
uint64_t Arrived() {
  std::ifstream in("/proc/net/dev");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("phys1") == std::string::npos)
      continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t bytes = 0, packets = 0;
    fields >> bytes >> packets;
    return packets;
  }
  ADD_FAILURE() << "no phys1";
  return 0;
}

constexpr char kSend[] = "echo x > /dev/udp/192.0.2.9/9";

// `argv` in a job of its own, as the service starts xray.exe; its exit code.
int InJob(std::vector<std::string> argv) {
  auto job = process::Native().NewJob();
  auto in = process::Native().NewPipe();
  auto out = process::Native().NewPipe();
  EXPECT_TRUE(job && in && out);
  if (!job || !in || !out)
    return -1;
  auto child = process::Native().Spawn({.path = argv[0],
                                        .argv = argv,
                                        .stdin_read = std::move(in->read),
                                        .output_write = std::move(out->write)},
                                       **job);
  EXPECT_TRUE(child.has_value()) << child.error().Text();
  if (!child)
    return -1;
  auto st = (*child)->Wait(base::Context::Background());
  (*job)->Close();
  return st && st->signal == 0 ? st->code : -1;
}

int Shell(const std::string& command) {
  const int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(KillSwitchNetns, TheStrictSetLetsThroughItsProgramsOnly) {
  if (process::NativeJobForm().base.empty())
    GTEST_SKIP() << "jobs are not cgroups here: " << process::NativeJobForm().why;
  if (getgrnam("nogroup") == nullptr)
    GTEST_SKIP() << "no group \"nogroup\" to stand in for the desktop program's";
  struct statvfs fs_info {};
  if (statvfs(testing::TempDir().c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_NOSUID) != 0)
    GTEST_SKIP() << testing::TempDir() << " ignores the set-group-id bit (nosuid)";
  RunInNewNetns([] {
    platform::wfp::netns::MakePhys();
    const fs::path dir = fs::path(testing::TempDir()) / fmt::format("killswitch-{}", getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The desktop program: a shell set-group-id to the group that stands in for its own.
    const std::string app = (dir / "Zivo").string();
    fs::copy_file("/usr/bin/bash", app);
    ASSERT_EQ(chown(app.c_str(), 0, getgrnam("nogroup")->gr_gid), 0);
    ASSERT_EQ(chmod(app.c_str(), 02755), 0);
    // xray.exe: another shell, which reaches out only from its job.
    const std::string xray = fs::canonical("/usr/bin/bash").string();

    std::vector<std::string> logged;
    wfp::Options platform = killSwitchPlatform(
        app, [&logged](std::string_view l) { logged.emplace_back(l); }, xray, "nogroup");
    platform.dir = (dir / "zivo-wfp").string();
    const std::string self = process::ExecutablePath().value();
    ASSERT_TRUE(firewall::SetStrict(true, {self, xray, app}, false, platform));
    process::OnJobStart([&platform] { EXPECT_TRUE(wfp::Rerender(platform)); });

    struct Case {
      const char* what;
      std::function<int()> send;  // 0: sent
      bool arrives;
    };
    const Case cases[] = {
        {"the service by its mark",
         [] { return platform::wfp::netns::SendUdp("", "192.0.2.9", 9, wfp::kOwnTrafficMark); },
         true},
        {"a plain process", [] { return platform::wfp::netns::SendUdp("", "192.0.2.9", 9); },
         false},
        {"xray.exe in its job",
         [&] {
           return InJob({xray, "-c", kSend});
         },
         true},
        {"the same program outside a job",
         [&] { return Shell(fmt::format("{} -c '{}' 2>/dev/null", xray, kSend)); }, false},
        {"the desktop program by its group",
         [&] { return Shell(fmt::format("{} -p -c '{}' 2>/dev/null", app, kSend)); }, true},
        // Without -p a shell gives up the group it was started with, as every program the
        // desktop program starts must.
        {"a child of it that dropped the group",
         [&] {
           return Shell(fmt::format("{} -p -c \"{} -c '{}' 2>/dev/null\"", app, xray, kSend));
         },
         false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const uint64_t before = Arrived();
      const int sent = c.send();
      EXPECT_EQ(sent == 0, c.arrives) << sent;
      EXPECT_EQ(Arrived() - before, c.arrives ? 1u : 0u);
    }
    process::OnJobStart({});
    EXPECT_TRUE(logged.empty()) << logged.front();
    ASSERT_TRUE(firewall::Cleanup(platform));
    fs::remove_all(dir);
  });
}

}  // namespace
}  // namespace zivo::svc

namespace zivo::svc {
namespace {

// As at boot: the kernel holds nothing, the store the strict set and a dynamic set whose owner
// still runs. The restore brings back the strict set alone.
TEST(KillSwitchNetns, FirewallRestorePutsBackThePersistentFiltersOnly) {
  RunInNewNetns([] {
    const fs::path dir = fs::path(testing::TempDir()) / fmt::format("restore-{}", getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    wfp::Options platform{.dir = (dir / "data/zivo-wfp").string(),
                          .renderer = wfp::NftRenderer({})};
    ASSERT_TRUE(firewall::SetStrict(true, {}, true, platform));
    firewall::Firewall dynamic({}, platform);
    ASSERT_TRUE(dynamic.On({.Tunnel = {*base::IpPrefix::Parse("10.7.0.2/32")},
                            .DNS = {*base::IpAddr::Parse("10.7.0.53")}}));
    const std::string both = platform::iphlp::netns::Shell("nft list table inet zivo");
    ASSERT_NE(both.find("\"Zivo: tunnel\""), std::string::npos) << both;
    platform::iphlp::netns::Shell("nft delete table inet zivo");

    const std::string out = platform::iphlp::netns::Shell(
        fmt::format("ZIVO_PROGRAMDATA={} {} firewall-restore 2>&1", (dir / "data").string(),
                    zivo::build_tree::Program("zivo-svc")));
    EXPECT_EQ(out, "");
    const std::string listed = platform::iphlp::netns::Shell("nft list table inet zivo");
    for (const char* name : {"block", "loopback", "dhcp", "ndp", "lan", "lan dns"})
      EXPECT_NE(listed.find(fmt::format("\"Zivo: {}\"", name)), std::string::npos) << name;
    for (const char* name : {"tunnel", "dns tunnel", "dns other"})
      EXPECT_EQ(listed.find(fmt::format("\"Zivo: {}\"", name)), std::string::npos) << name;
    dynamic.Off();
    fs::remove_all(dir);
  });
}

}  // namespace
}  // namespace zivo::svc

namespace zivo::svc {
namespace {

// Runs `f` on a thread in the named namespace; what it opens stays there.
void InNetns(const std::string& name, const std::function<void()>& f) {
  std::thread t([&] {
    const int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    close(fd);
    f();
  });
  t.join();
}

// Reads exactly `n` bytes; false when they did not all come within the socket's time-out.
bool ReadAll(int fd, size_t n) {
  std::vector<char> buf(n);
  for (size_t got = 0; got < n;) {
    const ssize_t r = read(fd, buf.data() + got, n - got);
    if (r <= 0)
      return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// A container behind pc: its TCP stream to a server leaves through pc's masquerade. A change
// of the kill switch's rules (LAN access off, and on again) must not take the stream's NAT
// mapping: the server's next data, the first packet after the change, still reaches it.
TEST(KillSwitchNetns, AForwardedStreamSurvivesAChangeOfTheRules) {
  RunInNewNetns([] {
    const std::string ctr = fmt::format("zivo-ctr-{}", getpid());
    const std::string srv = fmt::format("zivo-srv-{}", getpid());
    const std::string made = platform::iphlp::netns::Shell(fmt::format(
        "ip netns add {0} && ip netns add {1} && "
        "ip link add ctr0 type veth peer name eth0 netns {0} && "
        "ip link add up0 type veth peer name eth0 netns {1} && "
        "ip addr add 10.200.0.1/24 dev ctr0 && ip link set ctr0 up && "
        "ip addr add 198.18.0.1/24 dev up0 && ip link set up0 up && "
        "ip -n {0} addr add 10.200.0.2/24 dev eth0 && ip -n {0} link set eth0 up && "
        "ip -n {0} route add default via 10.200.0.1 && "
        "ip -n {1} addr add 198.18.0.2/24 dev eth0 && ip -n {1} link set eth0 up && "
        "sysctl -qw net.ipv4.ip_forward=1 && "
        "nft add table ip nat && "
        "nft add chain ip nat post '{{ type nat hook postrouting priority srcnat; }}' && "
        "nft add rule ip nat post oifname up0 masquerade && echo made",
        ctr, srv));
    struct Cleanup {
      std::string ctr, srv;
      ~Cleanup() {
        platform::iphlp::netns::Shell(
            fmt::format("ip netns del {} 2>/dev/null; ip netns del {} 2>/dev/null", ctr, srv));
      }
    } cleanup{ctr, srv};
    ASSERT_EQ(made, "made\n");

    int listener = -1, client = -1;
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = htons(5000)};
    inet_pton(AF_INET, "198.18.0.2", &addr.sin_addr);
    InNetns(srv, [&] {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(listener, 1), 0);
    });
    InNetns(ctr, [&] {
      client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
          << std::strerror(errno);
    });
    ASSERT_GE(client, 0);
    const int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    timeval tv{.tv_sec = 3};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string chunk(1000, 'x');
    ASSERT_EQ(write(server, chunk.data(), chunk.size()), 1000);
    ASSERT_TRUE(ReadAll(client, chunk.size()));

    const fs::path dir = fs::path(testing::TempDir()) / fmt::format("forward-{}", getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto prot = newProtect(dir.string(), "/nonexistent/Zivo", {},
                           {.dir = (dir / "zivo-wfp").string(), .renderer = wfp::NftRenderer({})});
    prot->start();
    ASSERT_TRUE(prot->setKillSwitch(true));
    for (bool lan : {false, true}) {
      SCOPED_TRACE(lan ? "LAN access on" : "LAN access off");
      // The client's acknowledgements are out before the change: the server sends first after it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_TRUE(prot->setLanAccess(lan));
      ASSERT_EQ(write(server, chunk.data(), chunk.size()), 1000);
      EXPECT_TRUE(ReadAll(client, chunk.size())) << "the stream broke";
    }
    ASSERT_TRUE(prot->setKillSwitch(false));
    close(server);
    close(client);
    close(listener);
    fs::remove_all(dir);
  });
}

// A data folder that went read-only (a disk error remounted it): the service's next start still
// puts the stored strict set in force, and only a change fails, saying why.
TEST(KillSwitchNetns, TheStrictSetGoesInForceFromAReadOnlyStore) {
  RunInNewNetns([] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    const fs::path dir = fs::path(testing::TempDir()) / fmt::format("readonly-{}", getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    wfp::Options platform{.dir = (dir / "data/zivo-wfp").string(),
                          .renderer = wfp::NftRenderer({})};
    ASSERT_TRUE(firewall::SetStrict(true, {}, true, platform));
    const std::string state = platform::iphlp::netns::Shell("cat " + platform.dir + "/state.json");
    platform::iphlp::netns::Shell("nft delete table inet zivo");
    const std::string data = (dir / "data").string();
    ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    // A new process, as the service's start after the remount: its first open renders.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      if (!firewall::SetStrict(true, {}, true, platform))
        failed |= 1;
      const std::string listed = platform::iphlp::netns::Shell("nft list table inet zivo");
      if (listed.find("\"Zivo: block\"") == std::string::npos)
        failed |= 2;
      auto off = firewall::SetStrict(false, {}, true, platform);
      if (off || off.error().Text().find("Read-only file system") == std::string::npos)
        failed |= 4;
      if (platform::iphlp::netns::Shell("nft list table inet zivo") != listed)
        failed |= 8;
      _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not put on, 2: not in force, 4: the change did not "
                                         "fail for the read-only store, 8: the failed change "
                                         "changed the table";
    EXPECT_EQ(platform::iphlp::netns::Shell("cat " + platform.dir + "/state.json"), state);
    umount(data.c_str());
    fs::remove_all(dir);
  });
}

}  // namespace
}  // namespace zivo::svc
