// Where an interface's DNS servers go by default: the resolver daemon on a bus of the test's own
// (resolve1-standin in its place), the namespace's own resolver file bound over /etc/resolv.conf
// in a mount namespace of the test's own, and never the machine's file from another namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/format/format.h"
#include "base/testing/build_tree.h"
#include "platform/iphlp/iphlp.h"
#include "platform/iphlp/netns/netns.h"

namespace zivo::platform::iphlp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::IpAddr;
using netns::RunInNewNetns;
using netns::Shell;

IpAddr Addr(const char* s) {
  return IpAddr::Parse(s).value();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string TempDir() {
  char tmpl[] = "/tmp/iphlp-resolver-XXXXXX";
  EXPECT_NE(mkdtemp(tmpl), nullptr);
  return tmpl;
}

// True once `read` gives `want`, looking every 10 ms up to `limit`.
bool Becomes(const std::function<std::string()>& read, const std::string& want,
             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (read() != want) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    usleep(10'000);
  }
  return true;
}

// A program whose standard output is read line by line and whose standard input takes lines;
// ended by its pid when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    int in[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(fds[0]);
      close(fds[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    close(in[0]);
    out_ = fds[0];
    in_ = in[1];
  }
  Child(Child&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)),
        out_(std::exchange(o.out_, -1)),
        in_(std::exchange(o.in_, -1)),
        buf_(std::move(o.buf_)) {}
  ~Child() {
    if (in_ >= 0)
      close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0)
      close(out_);
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line, or empty after `limit`.
  std::string Line(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return "";
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0)
        return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buf_;
};

// A bus of the test's own at `address`, for the daemon's stand-in; a test fails when it does not
// start.
Child Bus(const std::string& address) {
  Child bus({"dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address"});
  EXPECT_FALSE(bus.Line().empty()) << "dbus-daemon did not start";
  return bus;
}

TEST(IphlpResolverNetns, TheDaemonGetsTheLinksServersAndTheRoutingDomain) {
  RunInNewNetns([] {
    if (Shell("command -v dbus-daemon || true").empty())
      GTEST_SKIP() << "no dbus-daemon";
    const std::string dir = TempDir();
    const std::string address = "unix:path=" + dir + "/bus";
    Child bus = Bus(address);
    Child daemon({zivo::build_tree::Program("resolve1-standin"), "--bus", address});
    ASSERT_EQ(daemon.Line(), "ready");

    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    const std::string i = std::to_string(tun);
    const std::string path = dir + "/resolv.conf";
    const std::string stub = "nameserver 127.0.0.53\noptions edns0\n";
    std::ofstream(path) << stub;
    auto ip = NativeIpHelper({.resolv_conf = path, .resolve1_bus = address});

    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(daemon.Line(), "SetLinkDNS " + i + " 10.8.0.1");
    EXPECT_EQ(daemon.Line(), "SetLinkDomains " + i + " .:route");
    EXPECT_EQ(daemon.Line(), "SetLinkDefaultRoute " + i + " yes");
    // Both families are the link's one list.
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv6, {Addr("fd00::53")}).has_value());
    EXPECT_EQ(daemon.Line(), "SetLinkDNS " + i + " 10.8.0.1 fd00::53");
    EXPECT_EQ(daemon.Line(), "SetLinkDomains " + i + " .:route");
    EXPECT_EQ(daemon.Line(), "SetLinkDefaultRoute " + i + " yes");
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(daemon.Line(), "SetLinkDNS " + i + " fd00::53");
    daemon.Line();
    daemon.Line();
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv6, {}).has_value());
    EXPECT_EQ(daemon.Line(), "RevertLink " + i);
    EXPECT_EQ(Slurp(path), stub) << "the file is the daemon's";

    // Where nobody owns the daemon's name, the file is where the servers go.
    daemon.Stop();
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(Slurp(path), "nameserver 10.8.0.1\n");
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(Slurp(path), stub);
    fs::remove_all(dir);
  });
}

// The daemon drops what it was told of the tunnel's link: an administrator's revert, a restart
// with its saved state wiped. Neither is signalled as a change of the link; both are seen, and
// the link's servers, "." and default route are back within a second. A daemon that keeps
// dropping them gets them back as often as the window allows, then one line says so and the
// servers are not in force until the next connect.
TEST(IphlpResolverNetns, TheLinksSettingsTheDaemonDropsComeBackBounded) {
  RunInNewNetns([] {
    if (Shell("command -v dbus-daemon || true").empty())
      GTEST_SKIP() << "no dbus-daemon";
    const std::string dir = TempDir();
    const std::string address = "unix:path=" + dir + "/bus";
    Child bus = Bus(address);
    auto daemon = std::make_unique<Child>(
        std::vector<std::string>{zivo::build_tree::Program("resolve1-standin"), "--bus", address});
    ASSERT_EQ(daemon->Line(), "ready");
    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const std::string i = std::to_string(if_nametoindex("tun0"));
    const std::string path = dir + "/resolv.conf";
    std::ofstream(path) << "nameserver 127.0.0.53\n";
    base::FakeClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    auto logged = [&] {
      std::lock_guard lock(mu);
      return lines;
    };
    auto ip = NativeIpHelper({.clock = &clock,
                              .resolv_conf = path,
                              .resolve1_bus = address,
                              .logf = [&](std::string_view line) {
                                std::lock_guard lock(mu);
                                lines.emplace_back(line);
                              }});
    const Luid tun = if_nametoindex("tun0");
    const std::vector<std::string> told = {"SetLinkDNS " + i + " 10.8.0.1",
                                           "SetLinkDomains " + i + " .:route",
                                           "SetLinkDefaultRoute " + i + " yes"};
    auto told_again = [&](std::chrono::milliseconds limit) {
      std::vector<std::string> got;
      for (size_t n = 0; n < told.size(); ++n)
        got.push_back(daemon->Line(limit));
      return got;
    };
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    ASSERT_EQ(told_again(1s), told);

    daemon->Send("revert " + i);
    ASSERT_EQ(daemon->Line(), "reverted " + i);
    EXPECT_EQ(told_again(1s), told) << "after a revert";

    daemon = std::make_unique<Child>(
        std::vector<std::string>{zivo::build_tree::Program("resolve1-standin"), "--bus", address});
    ASSERT_EQ(daemon->Line(), "ready");
    EXPECT_EQ(told_again(1s), told) << "after a restart with its state wiped";
    EXPECT_EQ(daemon->Line(600ms), "") << "put back again while the daemon holds them";
    EXPECT_TRUE(DnsInForce());

    // A daemon that keeps dropping them, once the window holds none of the above.
    clock.Advance(10s);
    for (int n = 0; n < 5; ++n) {
      daemon->Send("revert " + i);
      ASSERT_EQ(daemon->Line(), "reverted " + i);
      ASSERT_EQ(told_again(1s), told) << n;
    }
    EXPECT_TRUE(logged().empty());
    daemon->Send("revert " + i);
    ASSERT_EQ(daemon->Line(), "reverted " + i);
    EXPECT_EQ(daemon->Line(1s), "") << "put back past the window's limit";
    ASSERT_EQ(logged(),
              std::vector<std::string>{
                  "resolver daemon: the tunnel link's DNS servers, routing domain \".\" and "
                  "default route put back 5 times in 10s and dropped again; the tunnel's DNS "
                  "servers are not in force until the next connect or network change"});
    EXPECT_FALSE(DnsInForce());

    // A connect: the watch goes on.
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(told_again(1s), told);
    EXPECT_TRUE(DnsInForce());
    daemon->Send("revert " + i);
    ASSERT_EQ(daemon->Line(), "reverted " + i);
    EXPECT_EQ(told_again(1s), told);
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(daemon->Line(), "RevertLink " + i);
    EXPECT_EQ(daemon->Line(600ms), "") << "a link given back is not followed";
    EXPECT_EQ(logged().size(), 1u);
    EXPECT_TRUE(DnsInForce());
    fs::remove_all(dir);
  });
}

// Debian's own resolver daemon, unpacked from its package into the build tree, on a bus of the
// test's own, with /etc and /run of the test's own in a mount namespace of its own (the daemon's
// user added to the test's /etc/passwd, no fallback servers). The tunnel's link and the LAN's are
// veth links to a second namespace where a server of each answers; the LAN serves its own
// domain only, as a split-DNS network does. After an administrator's revert of the tunnel's link
// and after a restart of the daemon with its saved state wiped, the link's server, "~." and
// default route are back within a second; the look-ups of programs meanwhile are answered
// through the tunnel or fail, and the LAN's server hears none. Reverted again and again, the link
// is put back as often as the window allows, then one line says so.
TEST(IphlpResolverNetns, DebiansDaemonGetsTheTunnelsLinkBackAfterARevertAndAWipedRestart) {
  const std::string tree = ZIVO_RESOLVED_TREE;
  const std::string daemon_path = tree + "/lib/systemd/systemd-resolved";
  const std::string resolvectl = tree + "/usr/bin/resolvectl";
  if (!fs::exists(daemon_path))
    GTEST_SKIP() << "no systemd-resolved unpacked in " << tree
                 << " (scripts/bootstrap fetches its package)";
  RunInNewNetns([&] {
    if (Shell("command -v dbus-daemon nsenter >/dev/null && echo yes || true").empty())
      GTEST_SKIP() << "no dbus-daemon or nsenter";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string dir = TempDir();
    // The daemon reaches the bus as its own user.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const std::string address = "unix:path=" + dir + "/bus";
    std::ofstream(dir + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><listen>"
        << address
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/></policy></busconfig>\n";

    for (const char* tree_dir : {"/run", "/etc"})
      ASSERT_EQ(mount("tmpfs", tree_dir, "tmpfs", 0, "mode=0755"), 0) << tree_dir;
    std::ofstream("/etc/passwd") << "root:x:0:0::/root:/bin/sh\n"
                                    "systemd-resolve:x:991:991::/:/usr/sbin/nologin\n";
    std::ofstream("/etc/group") << "root:x:0:\nsystemd-resolve:x:991:\n";
    std::ofstream("/etc/nsswitch.conf") << "passwd: files\ngroup: files\nhosts: dns\n";
    const std::string stub = "nameserver 127.0.0.53\noptions edns0 timeout:1 attempts:1\n";
    std::ofstream("/etc/resolv.conf") << stub;
    fs::create_directories("/etc/systemd");
    std::ofstream("/etc/systemd/resolved.conf")
        << "[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\n";
    fs::create_directories("/run/systemd/resolve");
    ASSERT_EQ(chown("/run/systemd/resolve", 991, 991), 0);

    Child bus({"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address"});
    ASSERT_FALSE(bus.Line().empty()) << "dbus-daemon did not start";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    // The daemon's shared library, where the build unpacked it with the daemon.
    setenv("LD_LIBRARY_PATH", (tree + "/usr/lib/x86_64-linux-gnu/systemd").c_str(), 1);
    setenv("SYSTEMD_LOG_LEVEL", "warning", 1);

    netns::PeerNamespace far;
    ASSERT_TRUE(far.ok());
    const std::string pid = std::to_string(far.pid());
    Shell(
        "ip link add tun0 type veth peer name tun1 && ip link add lan0 type veth peer name lan1 "
        "&& ip link set tun1 netns " +
        pid + " && ip link set lan1 netns " + pid +
        " && ip addr add 10.8.0.2/24 dev tun0 && ip link set tun0 up"
        " && ip addr add 192.0.2.2/24 dev lan0 && ip link set lan0 up");
    far.Shell(
        "ip addr add 10.8.0.1/24 dev tun1 && ip link set tun1 up && "
        "ip addr add 192.0.2.53/24 dev lan1 && ip link set lan1 up");
    auto in_far = [&](std::vector<std::string> argv) {
      argv.insert(argv.begin(), {"nsenter", "-t", pid, "-n"});
      return Child(std::move(argv));
    };
    Child tunnel_dns = in_far({zivo::build_tree::Program("dns-responder"), "--listen",
                               "10.8.0.1:53", "lab.test=203.0.113.7"});
    ASSERT_EQ(tunnel_dns.Line(), "ready dns 10.8.0.1:53");
    Child lan_dns = in_far({zivo::build_tree::Program("dns-responder"), "--listen", "192.0.2.53:53",
                            "lab.test=198.51.100.7"});
    ASSERT_EQ(lan_dns.Line(), "ready dns 192.0.2.53:53");

    auto start = [&] {
      auto d = std::make_unique<Child>(std::vector<std::string>{daemon_path});
      const bool up =
          Becomes([&] { return Shell(resolvectl + " dns lo >/dev/null 2>&1 && echo up || true"); },
                  "up\n", 5s);
      EXPECT_TRUE(up) << "the daemon did not come up";
      return d;
    };
    auto daemon = start();
    Shell(resolvectl + " dns lan0 192.0.2.53 && " + resolvectl + " domain lan0 '~lan' && " +
          resolvectl + " default-route lan0 no");

    // What the daemon holds for the tunnel's link: its servers, domains and default route.
    auto held = [&] {
      std::string all;
      for (const char* what : {"dns", "domain", "default-route"}) {
        std::string line = Shell(resolvectl + " " + what + " tun0 2>/dev/null || true");
        const size_t colon = line.find("):");
        if (colon == std::string::npos)
          return std::string("?");
        line.erase(0, colon + 2);
        all += line.substr(line.find_first_not_of(' '));
      }
      return all;
    };
    const std::string ours = "10.8.0.1\n~.\nyes\n";
    auto look_up = [] {
      return Shell("getent ahostsv4 lab.test | head -n 1 | cut -d ' ' -f 1 || true");
    };

    const Luid tun = if_nametoindex("tun0");
    std::mutex mu;
    std::vector<std::string> lines;
    base::FakeClock clock;
    auto ip = NativeIpHelper({.clock = &clock,
                              .resolv_conf = "/etc/resolv.conf",
                              .resolve1_bus = address,
                              .resolv_saved = dir + "/resolv.saved",
                              .logf = [&](std::string_view line) {
                                std::lock_guard lock(mu);
                                lines.emplace_back(line);
                              }});
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    ASSERT_EQ(held(), ours);
    EXPECT_EQ(Slurp("/etc/resolv.conf"), stub) << "the file is the daemon's";
    EXPECT_EQ(look_up(), "203.0.113.7\n");

    // Until the link is back, every look-up is the tunnel's answer or none.
    auto back_within_a_second = [&](const char* after) {
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<std::string> answers;
      bool back = false;
      while (std::chrono::steady_clock::now() - t0 < 1s) {
        answers.push_back(look_up());
        if (held() == ours) {
          back = true;
          break;
        }
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
      EXPECT_TRUE(back) << after << ": " << held();
      std::printf("link %s %lld ms after %s; %zu look-ups meanwhile, %zu unanswered\n",
                  back ? "back" : "still without them", static_cast<long long>(ms.count()), after,
                  answers.size(),
                  static_cast<size_t>(std::count(answers.begin(), answers.end(), "")));
      for (const std::string& a : answers)
        EXPECT_TRUE(a.empty() || a == "203.0.113.7\n") << after << ": " << a;
      EXPECT_EQ(look_up(), "203.0.113.7\n") << after;
    };

    Shell(resolvectl + " revert tun0");
    back_within_a_second("a revert");

    daemon.reset();
    fs::remove_all("/run/systemd/resolve/netif");
    daemon = std::make_unique<Child>(std::vector<std::string>{daemon_path});
    back_within_a_second("a restart with the state wiped");

    EXPECT_EQ(lan_dns.Line(200ms), "") << "the LAN's server was asked";
    EXPECT_TRUE(DnsInForce());
    auto logged = [&] {
      std::lock_guard lock(mu);
      return lines;
    };
    EXPECT_TRUE(logged().empty());

    // Reverted again and again, once the window holds none of the above: put back as often as
    // the window allows, then left as the daemon holds it, in one line.
    clock.Advance(10s);
    for (int n = 0; n < 5; ++n) {
      Shell(resolvectl + " revert tun0");
      ASSERT_TRUE(Becomes(held, ours, 1s)) << n;
    }
    Shell(resolvectl + " revert tun0");
    EXPECT_TRUE(Becomes([&] { return std::to_string(logged().size()); }, "1", 1s));
    usleep(600'000);  // time for a put-back that would come
    EXPECT_EQ(held(), "\n\nno\n");
    EXPECT_EQ(logged().size(), 1u);
    EXPECT_FALSE(DnsInForce());
    // A connect: in force again.
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(held(), ours);
    EXPECT_TRUE(DnsInForce());
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(held(), "\n\nno\n");
    daemon.reset();
    bus.Stop();
    for (const char* tree_dir : {"/etc", "/run"})
      umount(tree_dir);
    fs::remove_all(dir);
  });
}

// /etc/resolv.conf linked to the daemon's list of its links' servers: programs read that list
// and ask the LAN's server first, whatever the daemon is told, so the tunnel's servers go into
// the file, and a program's look-up asks the tunnel's server. The namespace's /etc and /run are
// the test's own.
TEST(IphlpResolverNetns, TheDaemonsListOfServersGetsTheTunnels) {
  RunInNewNetns([] {
    if (Shell("command -v dbus-daemon || true").empty())
      GTEST_SKIP() << "no dbus-daemon";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string dir = TempDir();
    const std::string address = "unix:path=" + dir + "/bus";
    Child bus = Bus(address);
    Child daemon({zivo::build_tree::Program("resolve1-standin"), "--bus", address});
    ASSERT_EQ(daemon.Line(), "ready");
    Shell("ip addr add 10.8.0.1/32 dev lo && ip addr add 192.0.2.53/32 dev lo");
    Child tunnel_dns({zivo::build_tree::Program("dns-responder"), "--listen", "10.8.0.1:53",
                      "lab.test=203.0.113.7"});
    ASSERT_EQ(tunnel_dns.Line(), "ready dns 10.8.0.1:53");
    Child lan_dns({zivo::build_tree::Program("dns-responder"), "--listen", "192.0.2.53:53",
                   "lab.test=198.51.100.7"});
    ASSERT_EQ(lan_dns.Line(), "ready dns 192.0.2.53:53");

    const std::string uplink = "/run/systemd/resolve/resolv.conf";
    const std::string lan =
        "# This is /run/systemd/resolve/resolv.conf managed by the resolver daemon.\n"
        "nameserver 192.0.2.53\nsearch lan\n";
    for (const char* tree : {"/run", "/etc"})
      ASSERT_EQ(mount("tmpfs", tree, "tmpfs", 0, "mode=0755"), 0) << tree;
    fs::create_directories("/run/systemd/resolve");
    std::ofstream(uplink) << lan;
    fs::create_symlink("../run/systemd/resolve/resolv.conf", "/etc/resolv.conf");
    std::ofstream("/etc/nsswitch.conf") << "hosts: dns\n";

    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    NativeOptions o;
    o.resolve1 = true;
    o.resolve1_bus = address;
    o.resolv_saved = dir + "/resolv.saved";
    // The machine's own file, which this namespace's is not.
    o.machine_root = dir + "/machine";
    fs::create_directories(o.machine_root + "/etc");
    std::ofstream(o.machine_root + "/etc/resolv.conf") << "nameserver 192.0.2.1\n";
    ASSERT_EQ(o.resolv_conf, "/etc/resolv.conf");
    auto ip = NativeIpHelper(o);
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(daemon.Line(200ms), "") << "the daemon is not what programs ask";
    EXPECT_TRUE(fs::is_symlink("/etc/resolv.conf"));
    EXPECT_EQ(Slurp(uplink), "nameserver 10.8.0.1\n");
    EXPECT_EQ(Shell("getent ahostsv4 lab.test | head -n 1 | cut -d ' ' -f 1"), "203.0.113.7\n");
    EXPECT_EQ(tunnel_dns.Line(), "query lab.test 1");
    EXPECT_EQ(lan_dns.Line(200ms), "") << "the LAN's server was asked";

    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(Slurp(uplink), lan);
    EXPECT_TRUE(fs::is_symlink("/etc/resolv.conf"));
    for (const char* tree : {"/etc", "/run"})
      umount(tree);
    fs::remove_all(dir);
  });
}

// The lab's and a container's case: the namespace has a file of its own bound over
// /etc/resolv.conf, which cannot be renamed over. With the layer's defaults it gets the servers,
// a rewrite by the system is undone within a second, and what the system wrote comes back.
TEST(IphlpResolverNetns, TheNamespacesOwnFileByDefault) {
  RunInNewNetns([] {
    // Private first, so that nothing mounted here reaches the machine's mount namespace.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const std::string dir = TempDir();
    const std::string own = dir + "/resolv.conf";
    std::ofstream(own) << "nameserver 192.0.2.53\n";
    ASSERT_EQ(mount(own.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    NativeOptions defaults;
    defaults.resolv_saved = dir + "/resolv.saved";
    ASSERT_EQ(defaults.resolv_conf, "/etc/resolv.conf");
    auto ip = NativeIpHelper(defaults);
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(Slurp("/etc/resolv.conf"), "nameserver 10.8.0.1\n");
    EXPECT_EQ(Slurp(own), "nameserver 10.8.0.1\n");

    // A new network's lease, written in place as a bound file must be.
    const auto written = std::chrono::steady_clock::now();
    std::ofstream("/etc/resolv.conf") << "nameserver 198.51.100.53\n";
    EXPECT_TRUE(Becomes([] { return Slurp("/etc/resolv.conf"); }, "nameserver 10.8.0.1\n", 1s));
    std::printf("servers back after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - written)
                                           .count()));
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(Slurp("/etc/resolv.conf"), "nameserver 198.51.100.53\n");
    EXPECT_FALSE(fs::exists(defaults.resolv_saved));
    umount("/etc/resolv.conf");
    fs::remove_all(dir);
  });
}

// A resolver file bound over a name that holds bytes the mount table does not escape (\r, \v, \f)
// or does (a space) cannot be renamed over: it is found bound and written in place.
TEST(IphlpResolverNetns, AFileBoundOverAnOddNameIsWrittenInPlace) {
  RunInNewNetns([] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    for (const char* name : {"a\rb", "v\vt", "f\ff", "with space", "tab\tand\\"}) {
      SCOPED_TRACE(base::Quote(name));
      const std::string dir = TempDir();
      const std::string own = dir + "/own";
      const std::string path = dir + "/" + name;
      std::ofstream(own) << "nameserver 192.0.2.53\n";
      std::ofstream(path) << "";
      ASSERT_EQ(mount(own.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
      auto ip = NativeIpHelper({.resolv_conf = path, .resolv_saved = dir + "/resolv.saved"});
      auto set = ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")});
      ASSERT_TRUE(set.has_value()) << set.error().Text();
      EXPECT_EQ(Slurp(own), "nameserver 10.8.0.1\n");
      ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
      EXPECT_EQ(Slurp(own), "nameserver 192.0.2.53\n");
      umount(path.c_str());
      fs::remove_all(dir);
    }
  });
}

// A file renamed over the name (how most of the system's writers replace it) is seen through the
// folder.
TEST(IphlpResolverNetns, AFileRenamedOverIsSeen) {
  RunInNewNetns([] {
    const std::string dir = TempDir();
    const std::string path = dir + "/resolv.conf";
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    auto ip = NativeIpHelper({.resolv_conf = path, .resolv_saved = dir + "/resolv.saved"});
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    std::ofstream(path + ".new") << "nameserver 198.51.100.53\n";
    fs::rename(path + ".new", path);
    EXPECT_TRUE(Becomes([&] { return Slurp(path); }, "nameserver 10.8.0.1\n", 1s));
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(Slurp(path), "nameserver 198.51.100.53\n");
    fs::remove_all(dir);
  });
}

// Another program that insists on its own servers (another client's guard of the file) rewrites
// the file whenever it changes. Put-backs spread out over time go on; past five in ten seconds the
// watch lets the file be, says so once, and the tunnel's DNS is reported not in force until the
// next connect or a new network's default route.
TEST(IphlpResolverNetns, ARivalWriterIsGivenUpOnAfterFivePutBacks) {
  RunInNewNetns([] {
    const std::string dir = TempDir();
    const std::string path = dir + "/resolv.conf";
    const std::string before = "nameserver 192.0.2.53\n";
    const std::string ours = "nameserver 10.8.0.1\n";
    const std::string rivals = "nameserver 198.51.100.53\n";
    std::ofstream(path) << before;
    Shell(
        "ip tuntap add mode tun name tun0 && ip link set tun0 up && "
        "ip link add phys0 type veth peer name phys1 && ip link set phys1 up && "
        "ip addr add 192.0.2.2/24 dev phys0 && ip link set phys0 up");
    const Luid tun = if_nametoindex("tun0");
    base::FakeClock clock;
    std::mutex mu;
    std::vector<std::string> lines;
    auto logged = [&] {
      std::lock_guard lock(mu);
      return lines;
    };
    auto ip = NativeIpHelper({.clock = &clock,
                              .resolv_conf = path,
                              .resolv_saved = dir + "/resolv.saved",
                              .logf = [&](std::string_view line) {
                                std::lock_guard lock(mu);
                                lines.emplace_back(line);
                              }});
    auto rewrite = [&] {
      std::ofstream(path + ".new") << rivals;
      fs::rename(path + ".new", path);
    };
    auto read = [&] { return Slurp(path); };
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    ASSERT_EQ(read(), ours);

    // A new lease now and then: every one is put back.
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      rewrite();
      ASSERT_TRUE(Becomes(read, ours, 2s));
      clock.Advance(3s);
    }
    EXPECT_TRUE(logged().empty());
    EXPECT_TRUE(DnsInForce());

    // The rival answers every put-back at once, once the window holds none of the above.
    clock.Advance(10s);
    std::atomic<bool> stop{false};
    std::atomic<int> rewrites{0};
    std::thread rival([&] {
      while (!stop) {
        if (read() != rivals) {
          rewrite();
          ++rewrites;
        }
        usleep(5'000);
      }
    });
    const auto given_up = [&] { return logged().empty() ? std::string() : std::string("one"); };
    EXPECT_TRUE(Becomes(given_up, "one", 10s));
    usleep(500'000);  // time for a watch that would go on
    stop = true;
    rival.join();
    ASSERT_EQ(logged().size(), 1u);
    EXPECT_EQ(logged()[0],
              "resolver file: put back 5 times in 10s and written over again by another program; " +
                  base::Quote(path) +
                  " holds nameserver 198.51.100.53; the tunnel's DNS servers are not in force "
                  "until the next connect or network change");
    EXPECT_EQ(rewrites, 6);
    EXPECT_EQ(read(), rivals);
    EXPECT_FALSE(DnsInForce());
    EXPECT_FALSE(fs::exists(dir + "/resolv.saved")) << "nothing is put back over the rival later";
    EXPECT_EQ(ip->DnsServers(tun, Family::kIPv4), std::vector<IpAddr>{Addr("10.8.0.1")});

    // A new network's default route: the watch goes on.
    Shell("ip route add default via 192.0.2.1 dev phys0");
    EXPECT_TRUE(Becomes(read, ours, 2s));
    EXPECT_TRUE(DnsInForce());

    // Given up on again, then a connect: the watch goes on, and the rival's file is what returns.
    for (int i = 0; i < 6; ++i) {
      rewrite();
      if (i < 5) {
        ASSERT_TRUE(Becomes(read, ours, 2s)) << i;
      }
    }
    EXPECT_TRUE(Becomes([&] { return std::to_string(logged().size()); }, "2", 2s));
    EXPECT_FALSE(DnsInForce());
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(read(), ours);
    EXPECT_TRUE(DnsInForce());
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(read(), rivals);
    EXPECT_TRUE(DnsInForce());
    fs::remove_all(dir);
  });
}

// The machine's own file seen from another network namespace (a test's `unshare -n`, a lab
// without a file of its own) is not that namespace's to change: the servers stay in the model.
// The machine's root is a stand-in whose /etc/resolv.conf is the same file.
TEST(IphlpResolverNetns, TheMachinesFileIsLeftAloneFromAnotherNamespace) {
  RunInNewNetns([] {
    const std::string dir = TempDir();
    const std::string path = dir + "/resolv.conf";
    std::ofstream(path) << "nameserver 192.0.2.53\n";
    fs::create_directories(dir + "/root/etc");
    fs::create_hard_link(path, dir + "/root/etc/resolv.conf");
    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    auto ip = NativeIpHelper({.resolv_conf = path, .machine_root = dir + "/root"});
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(ip->DnsServers(tun, Family::kIPv4), std::vector<IpAddr>{Addr("10.8.0.1")});
    EXPECT_EQ(Slurp(path), "nameserver 192.0.2.53\n");
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    fs::remove_all(dir);
  });
}

}  // namespace
}  // namespace zivo::platform::iphlp
