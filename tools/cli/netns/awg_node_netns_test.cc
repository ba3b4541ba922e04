// awg-node in a network namespace of the test's own: a configuration the device refuses ends it
// with status 1 and the error before any link was made; a good one makes its link and reports it.
// Needs root; skipped with the reason otherwise.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "tools/cli/run.h"

namespace zivo::tools::cli {
namespace {

// The links made since the socket was opened, from the kernel's RTM_NEWLINK messages.
class LinkWatch {
 public:
  LinkWatch() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl addr{.nl_family = AF_NETLINK, .nl_groups = RTMGRP_LINK};
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~LinkWatch() { close(fd_); }

  int NewLinks() {
    int count = 0;
    alignas(nlmsghdr) char buf[16384];
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, 0)) > 0;) {
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n))
        count += h->nlmsg_type == RTM_NEWLINK;
    }
    return count;
  }

 private:
  int fd_ = -1;
};

constexpr char kKey[] =
    "private_key=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n";

TEST(AwgNodeNetns, ABadConfigurationMakesNoLink) {
  struct Case {
    std::string name;
    std::string config;
    std::string err;  // empty: it comes up
  };
  const Case cases[] = {
      {"unknown key", "foo=bar\n",
       "awg-node: configuration: IPC error -22: invalid UAPI device key: foo\n"},
      {"bad private key", "private_key=zz\n",
       "awg-node: configuration: IPC error -22: failed to set private_key: invalid hex digit at "
       "offset 0\n"},
      {"line without =", std::string(kKey) + "listen_port\n",
       "awg-node: configuration: IPC error -71: failed to parse line \"listen_port\"\n"},
      // Found only when the collected settings merge, after the last line.
      {"overlapping headers", std::string(kKey) + "h1=100-200\nh2=150\n",
       "awg-node: configuration: IPC error -22: failed to merge with device: headers must not "
       "overlap\n"},
      {"bad peer line",
       std::string(kKey) +
           "public_key=0000000000000000000000000000000000000000000000000000000000000001\n"
           "allowed_ip=10.0.0.300/32\n",
       "awg-node: configuration: IPC error -22: failed to set allowed ip: "
       "ParsePrefix(\"10.0.0.300/32\"): ParseAddr(\"10.0.0.300\"): IPv4 field has value >255\n"},
      {"good", std::string(kKey) + "listen_port=0\n", ""},
  };
  platform::iphlp::netns::RunInNewNetns([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      LinkWatch watch;
      const Ran r = RunProgram({zivo::build_tree::Program("awg-node"), "--config", "-"}, c.config,
                               {}, "ready ");
      const int made = watch.NewLinks();
      if (c.err.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("ready awg0 ")) << r.out;
        EXPECT_GE(made, 1) << "the watch saw no link: it would miss one made by mistake too";
        continue;
      }
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(made, 0);
    }
  });
}

}  // namespace
}  // namespace zivo::tools::cli
