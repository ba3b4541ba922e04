// The installed desktop program is set-group-id to the group the kill switch lets through, and any
// account can run an X server of its own with a client on it that announces an input method
// reached over TCP, over a local socket it names on another host (which Xlib looks up by name),
// or over a local socket that refuses. Started by another account on such a server, with the
// tunnel down and the kill switch on, the program sends nothing to the address the input method
// names, runs its application and does not crash. A plain Xlib client asked to open the same
// input method shows that the announcement leads there, or that it ends the client.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/Zivo/netns/installed_copy.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/netns/lab.h"
#include "service/firewall/firewall.h"
#include "toolkit/window/uitest/display_server.h"
// Last: Xlib's macros.
#include "toolkit/window/uitest/xim_announcer.h"

namespace {

namespace fs = std::filesystem;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::Shell;
using zivo::testing::Slurp;

constexpr gid_t kGroup = zivo::testing::kProgramGroup;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNobodysGroup = 65533;  // not the program's: a secure start

// A TCP listener at `addr`:`port` (an address of this namespace), each connection closed as it
// comes.
class TcpListener {
 public:
  TcpListener(const std::string& addr, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() { close(fd_); }
  // Whether anything connected since the last question.
  bool Reached() {
    bool reached = false;
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(c);
      reached = true;
    }
    return reached;
  }

 private:
  int fd_ = -1;
};

// The packets that arrived at the far end of the link for the input method's address.
std::uint64_t OnTheLink() {
  const std::string listed = Shell("nft list counter netdev zivoximtest far");
  std::smatch m;
  return std::regex_search(listed, m, std::regex("packets ([0-9]+)")) ? std::stoull(m[1]) : 0;
}

// Kills and reaps `pid`; true when it was still running.
bool StopRunning(pid_t pid) {
  int status = 0;
  const bool running = waitpid(pid, &status, WNOHANG) == 0;
  if (running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else {
    ADD_FAILURE() << "ended early: "
                  << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited")
                  << (WIFEXITED(status) ? fmt::format(" {}", WEXITSTATUS(status)) : "");
  }
  return running;
}

TEST(ZivoXim, AnInputMethodOverTcpTakesTheSetGroupIdProgramNowhere) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  RunInNewNetns(
      [] {
        // A /tmp of this test's own for the copy, the X server's socket and the callers' folders.
        const fs::path bin = zivo::testing::PrivateTmpWithBuild();
        ASSERT_FALSE(bin.empty());
        zivo::platform::wfp::netns::MakePhys();
        // An address beyond the link that answers nothing: what reaches it is counted there.
        Shell(
            "ip neigh replace 192.0.2.79 lladdr 02:00:00:00:00:79 dev phys0 nud permanent && "
            "nft -f - <<'EOF'\n"
            "table netdev zivoximtest {\ncounter far {}\n"
            "chain in {\ntype filter hook ingress device \"phys1\" priority 0;\n"
            "ip daddr 192.0.2.79 counter name \"far\"\n}\n}\nEOF");
        // Name look-ups go to that address too, so that one is counted there as well.
        std::ofstream("/tmp/resolv.conf") << "nameserver 192.0.2.79\n";
        ASSERT_EQ(mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);

        const fs::path program = zivo::testing::InstallSetGroupIdCopy(bin);
        ASSERT_FALSE(program.empty());
        const fs::path dir = "/tmp/nobody";
        fs::create_directories(dir / "runtime");
        fs::permissions(dir / "runtime", fs::perms::owner_all);
        ASSERT_EQ(chown((dir / "runtime").c_str(), kNobody, kNobodysGroup), 0);
        ASSERT_EQ(chown(dir.c_str(), kNobody, kNobodysGroup), 0);
        // A local socket for the input method, bound but not listening: it refuses.
        const fs::path socket_path = dir / "ximsock";
        const int socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un socket_addr{.sun_family = AF_UNIX};
        std::strncpy(socket_addr.sun_path, socket_path.c_str(), sizeof socket_addr.sun_path - 1);
        ASSERT_EQ(bind(socket_fd, reinterpret_cast<sockaddr*>(&socket_addr), sizeof socket_addr), 0)
            << std::strerror(errno);

        std::vector<std::string> logged;
        const zivo::platform::wfp::Options platform = zivo::testing::KillSwitchOn(program, logged);
        ASSERT_FALSE(platform.dir.empty());

        // The caller's own X server: any local client may use it.
        auto xvfb = zivo::testing::StartXvfb();
        ASSERT_TRUE(xvfb) << "Xvfb did not start";
        const std::string display = std::getenv("DISPLAY");

        struct Row {
          const char* what;
          const char* addr;  // where the input method's transport leads
          int port;
          // Told the program's first question that it is reached over the X connection: Xlib,
          // asking next, hears of TCP and gets the X connection, on which this announcer says
          // nothing, so the window's start waits there.
          bool tells_otherwise;
          // A local socket's host part instead of TCP: Xlib looks that host up, at the resolver.
          const char* socket_host = nullptr;
          // The local socket on this host, which refuses: Xlib's client, its transport failed,
          // ends by a signal rather than reaching anything.
          bool refused = false;
        } rows[] = {
            {"loopback", "127.0.0.1", 7710, false},
            {"a host beyond the link", "192.0.2.79", 7711, false},
            {"a host beyond the link, told otherwise first", "192.0.2.79", 7712, true},
            {"a local socket on another host", "192.0.2.79", 7713, false, "elsewhere.invalid"},
            {"a local socket on another host, told otherwise first", "192.0.2.79", 7714, true,
             "elsewhere.invalid"},
            {"a local socket that refuses", "192.0.2.79", 7715, false, "", true},
            {"a local socket that refuses, told otherwise first", "192.0.2.79", 7716, true, "",
             true},
        };
        for (const Row& row : rows) {
          SCOPED_TRACE(row.what);
          const bool on_loopback = row.addr == std::string("127.0.0.1");
          TcpListener listener(on_loopback ? row.addr : "0.0.0.0", row.port);
          // Whether anything reached the address since the last question.
          std::uint64_t link_seen = OnTheLink();
          const auto reached = [&] {
            const std::uint64_t link = OnTheLink();
            const bool got = listener.Reached() || link > link_seen;
            link_seen = link;
            return got;
          };
          const std::string transport =
              row.socket_host ? fmt::format("local/{}:{}", row.socket_host, socket_path.string())
                              : fmt::format("tcp/{}:{}", row.addr, row.port);
          pid_t announcer = zivo::testing::AnnounceInputMethod(display, "evil", transport);
          ASSERT_GT(announcer, 0);

          // The fixture's own proof: a plain Xlib client with the program's group follows the
          // announcement, past the kill switch.
          const pid_t plain = zivo::testing::OpenInputMethod(display, "@im=evil", kGroup);
          ASSERT_GT(plain, 0);
          bool plain_reached = false, plain_ended = false;
          int plain_status = 0;
          const auto until_plain = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!(plain_reached = reached()) &&
                 !(plain_ended = waitpid(plain, &plain_status, WNOHANG) == plain) &&
                 std::chrono::steady_clock::now() < until_plain)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (!plain_ended) {
            kill(plain, SIGKILL);
            waitpid(plain, nullptr, 0);
          }
          if (row.refused) {
            EXPECT_TRUE(plain_ended && WIFSIGNALED(plain_status))
                << "a plain client survived the refusing socket";
          } else {
            EXPECT_TRUE(plain_reached) << "a plain client did not follow the input method";
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          reached();
          if (row.tells_otherwise) {
            kill(announcer, SIGKILL);
            waitpid(announcer, nullptr, 0);
            announcer = zivo::testing::AnnounceInputMethod(display, "evil", transport, "X/");
            ASSERT_GT(announcer, 0);
          }

          const fs::path log = dir / "log";
          const pid_t zivo = zivo::testing::StartAs(
              program, kNobody, kNobodysGroup,
              {"DISPLAY=" + display, "XMODIFIERS=@im=evil", "HOME=" + (dir / "home").string(),
               "XDG_RUNTIME_DIR=" + (dir / "runtime").string(), "LANG=C.UTF-8",
               // The application's own look-ups and connections stay off the link: what reaches
               // it is the input method's.
               "ZIVO_NET_LOOPBACK_ONLY=1"},
              log);
          const std::string shows =
              row.tells_otherwise ? "[zivo] input method transport " : "[app] controller:";
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (Slurp(log).find(shows) == std::string::npos &&
                 std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          // As long again as a plain client takes to connect.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          const bool zivo_reached = reached();
          const std::string text = Slurp(log);
          EXPECT_TRUE(StopRunning(zivo)) << text;
          EXPECT_FALSE(zivo_reached) << text;
          if (row.tells_otherwise) {
            EXPECT_NE(text.find("[zivo] input method transport " + transport +
                                " is taken as the X connection"),
                      std::string::npos)
                << text;
          } else {
            EXPECT_NE(text.find("[app] controller:"), std::string::npos)
                << "the application did not run:\n"
                << text;
            EXPECT_NE(text.find("[zivo] input method evil is not used"), std::string::npos) << text;
          }
          kill(announcer, SIGKILL);
          waitpid(announcer, nullptr, 0);
        }
        close(socket_fd);
        EXPECT_TRUE(logged.empty()) << logged.front();
        EXPECT_TRUE(zivo::firewall::Cleanup(platform));
      },
      120);
}

}  // namespace
