/*
 * Checks, as root, that every socket both binds open carries the process mark. It finds the
 * process's UDP sockets on the bound port through /proc/self/fd and reads the SO_MARK of each.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "awg/conn/conn.h"
#include "awg/conn/std_net_bind.h"
#include "awg/conn/win_ring_bind.h"
#include "awg/conn/winrio.h"

namespace awg::conn {
namespace {

// The marks of this process's UDP sockets bound to `port`, found through /proc/self/fd.
std::vector<std::uint32_t> MarksOfSocketsOn(std::uint16_t port) {
  std::vector<std::uint32_t> marks;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
  while (dirent* e = readdir(dir.get())) {
    // Entry names are descriptor numbers; "." and ".." are skipped by the check below before fstat
    // would see atoi's 0.
    const int fd = std::atoi(e->d_name);
    struct stat st;
    if (e->d_name[0] == '.' || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
      continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int type = 0;
    socklen_t type_len = sizeof type;
    // sin_port sits at the same offset in sockaddr_in and sockaddr_in6, so reading it through
    // sockaddr_in serves both families.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
        (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM ||
        ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port) != port)
      continue;
    std::uint32_t mark = 0;
    socklen_t mark_len = sizeof mark;
    getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &mark_len);
    marks.push_back(mark);
  }
  return marks;
}

TEST(ProcessMark, EverySocketOfBothBindsCarriesIt) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root: setting SO_MARK takes CAP_NET_ADMIN";
  constexpr std::uint32_t kMark = 0x5a17;
  SetProcessMark(kMark);
  const std::vector<std::pair<std::string, std::function<std::unique_ptr<Bind>()>>> kinds = {
      {"std", [] { return std::make_unique<StdNetBind>(); }},
      {"ring", [] { return std::make_unique<WinRingBind>(winrio::Real()); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    // The ring bind is tried only where its calls initialize; elsewhere only the standard bind is
    // checked.
    if (name == "ring" && !winrio::Real()->Initialize())
      continue;
    auto bind = make();
    auto opened = bind->Open(0);
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    // Two sockets on the port, one per family, both marked: the mark comes from Open and the
    // process setting, not from the bind's own SetMark.
    EXPECT_EQ(MarksOfSocketsOn(opened->port), (std::vector<std::uint32_t>{kMark, kMark}));
    // SetMark of the bind itself changes nothing.
    ASSERT_TRUE(bind->SetMark(1).has_value());
    EXPECT_EQ(MarksOfSocketsOn(opened->port), (std::vector<std::uint32_t>{kMark, kMark}));
  }
}

}  // namespace
}  // namespace awg::conn
