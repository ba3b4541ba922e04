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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// A program whose standard output is read line by line; ended by its pid when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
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
  std::string buf_;
};

TEST(IphlpResolverNetns, TheDaemonGetsTheLinksServersAndTheRoutingDomain) {
  RunInNewNetns([] {
    if (Shell("command -v dbus-daemon || true").empty())
      GTEST_SKIP() << "no dbus-daemon";
    const std::string dir = TempDir();
    const std::string address = "unix:path=" + dir + "/bus";
    Child bus({"dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address"});
    ASSERT_FALSE(bus.Line().empty()) << "dbus-daemon did not start";
    Child daemon({zivo::build_tree::Program("resolve1-standin"), "--bus", address});
    ASSERT_EQ(daemon.Line(), "ready");

    Shell("ip tuntap add mode tun name tun0 && ip link set tun0 up");
    const Luid tun = if_nametoindex("tun0");
    const std::string i = std::to_string(tun);
    const std::string path = dir + "/resolv.conf";
    std::ofstream(path) << "nameserver 192.0.2.53\n";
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
    EXPECT_EQ(Slurp(path), "nameserver 192.0.2.53\n") << "the file is not the daemon's";

    // Where nobody owns the daemon's name, the file is where the servers go.
    daemon.Stop();
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {Addr("10.8.0.1")}).has_value());
    EXPECT_EQ(Slurp(path), "nameserver 10.8.0.1\n");
    ASSERT_TRUE(ip->SetDnsServers(tun, Family::kIPv4, {}).has_value());
    EXPECT_EQ(Slurp(path), "nameserver 192.0.2.53\n");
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
