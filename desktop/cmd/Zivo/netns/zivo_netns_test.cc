// The installed desktop program is set-group-id to the group the kill switch lets through. Started
// by another account with its settings pointing elsewhere, it reaches none of those places with the
// tunnel down and the kill switch on, and runs no program a bus address names. The same copy
// started by an account that has the group as its own (no secure start: how the lab runs it) shows
// that each setting would lead there.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cmd/Zivo/netns/installed_copy.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/wfp/netns/lab.h"
#include "service/firewall/firewall.h"

namespace {

namespace fs = std::filesystem;
using zivo::platform::iphlp::netns::RunInNewNetns;
using zivo::platform::iphlp::netns::Shell;
using zivo::testing::Slurp;

constexpr gid_t kGroup = zivo::testing::kProgramGroup;

// One caller of the copy: its account and the places its settings name.
struct Caller {
  const char* name;
  uid_t uid;
  gid_t gid;
  std::string addr;  // the host the settings name, with a permanent neighbour on the link
  int port;          // the port they name
  fs::path dir;      // its folder of the files, folders and sockets they name
};

// A listening socket at `path` that anyone may connect to; Reached: whether anything did.
class Listener {
 public:
  explicit Listener(const fs::path& path) {
    fs::remove(path);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{.sun_family = AF_UNIX};
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(chmod(path.c_str(), 0777), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(fd_); }
  // Every connection is closed as it comes, so that no client waits on an answer.
  bool Reached() {
    for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      close(c);
      reached_ = true;
    }
    return reached_;
  }

 private:
  int fd_ = -1;
  bool reached_ = false;
};

// The packets that arrived at the far end of the link for `run`'s host or port.
std::uint64_t OnTheLink(const Caller& run) {
  const std::string listed = Shell(fmt::format("nft list counter netdev zivotest {}", run.name));
  std::smatch m;
  return std::regex_search(listed, m, std::regex("packets ([0-9]+)")) ? std::stoull(m[1]) : 0;
}

// `text` as a JSON string.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

void Stop(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// What shows that a run reached the place a row's settings name.
enum class Sign { link, pipe, bus, ran, none };

TEST(ZivoNetns, AnotherAccountsSettingsTakeTheSetGroupIdProgramNowhere) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  RunInNewNetns(
      [] {
        // A /tmp and a resolver file of this test's own: the copy's folders, and name look-ups
        // that fail at once on loopback instead of waiting on the machine's resolver.
        const fs::path bin = zivo::testing::PrivateTmpWithBuild();
        ASSERT_FALSE(bin.empty());
        std::ofstream("/tmp/resolv.conf") << "nameserver 127.0.0.1\n";
        ASSERT_EQ(mount("/tmp/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        // nobody's home, as the system tells it, is a folder of the test's: its store lies there.
        {
          const std::string passwd = std::regex_replace(
              Slurp("/etc/passwd"), std::regex("(^|\n)(nobody:[^:]*:65534:[^:]*:[^:]*:)[^:]*:"),
              "$1$2/tmp/secure/home:");
          std::ofstream("/tmp/passwd") << passwd;
          ASSERT_EQ(mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
              << std::strerror(errno);
        }
        zivo::platform::wfp::netns::MakePhys();
        Shell(
            "ip neigh replace 192.0.2.77 lladdr 02:00:00:00:00:77 dev phys0 nud permanent && "
            "ip neigh replace 192.0.2.78 lladdr 02:00:00:00:00:78 dev phys0 nud permanent");

        // The installed program: a copy set-group-id to the stand-in group, with its data.
        const fs::path program = zivo::testing::InstallSetGroupIdCopy(bin);
        ASSERT_FALSE(program.empty());
        const fs::path app = program.parent_path();

        // nobody, whose group is not the program's: a secure start. And the lab's way: an account
        // whose own group is the program's, which the kernel does not mark.
        const Caller runs[] = {
            {"secure", 65534, 65533, "192.0.2.77", 7701, "/tmp/secure"},
            {"plain", 65533, kGroup, "192.0.2.78", 7702, "/tmp/plain"},
        };
        const Caller& secure = runs[0];
        const Caller& plain = runs[1];
        std::string counting = "table netdev zivotest {\n";
        for (const Caller& r : runs)
          counting += fmt::format("counter {} {{}}\n", r.name);
        counting += "chain in {\ntype filter hook ingress device \"phys1\" priority 0;\n";
        for (const Caller& r : runs)
          counting += fmt::format(
              "ip daddr {0} counter name \"{2}\"\ntcp dport {1} counter name "
              "\"{2}\"\n",
              r.addr, r.port, r.name);
        counting += "}\n}\n";
        std::ofstream("/tmp/counting.nft") << counting;

        std::map<std::string, std::string> stored_list;
        for (const Caller& r : runs) {
          fs::create_directories(r.dir / "runtime");
          fs::permissions(r.dir / "runtime", fs::perms::owner_all);
          ASSERT_EQ(chown((r.dir / "runtime").c_str(), r.uid, r.gid), 0);
          ASSERT_EQ(chown(r.dir.c_str(), r.uid, r.gid), 0);
          std::ofstream(r.dir / "hosts")
              << r.addr << " api.zivo.test api2.zivo.test api3.zivo.test api4.zivo.test "
              << "v1.zivo.test\n";
          std::ofstream(r.dir / "ca.pem") << "-----BEGIN CERTIFICATE-----\n";
          // Assets whose servers are the run's host.
          fs::copy(app / "data/app_assets", r.dir / "assets", fs::copy_options::recursive);
          const fs::path servers = r.dir / "assets/assets/servers.json";
          const std::string list = std::regex_replace(
              Slurp(servers), std::regex("\"host\": *\"[^\"]*\""), "\"host\":\"" + r.addr + "\"");
          fs::remove(servers);
          std::ofstream(servers) << list;
          // The same list as the store's server list, for the row that writes a store.
          stored_list[r.name] = fmt::format("{{\"serversJson\":{}}}\n", JsonString(list));
        }

        std::vector<std::string> logged;
        const zivo::platform::wfp::Options platform = zivo::testing::KillSwitchOn(program, logged);
        ASSERT_FALSE(platform.dir.empty());
        Shell("nft -f /tmp/counting.nft");

        struct Row {
          const char* what;
          std::vector<std::string> settings;  // {a} the run's host, {p} its port, {d} its folder
          Sign sign;
          bool plain_reaches, secure_reaches;
          std::vector<std::string> ignored;  // what the secure start says it set aside
          bool store = false;  // the caller's store names the run's host as its servers'
          std::string said;    // a line the secure start writes, set aside otherwise
        };
        const Row rows[] = {
            {"host: the API's bases",
             {"ZIVO_API_BASES=https://{a}:8443/api"},
             Sign::link,
             true,
             false,
             {"ZIVO_API_BASES"}},
            {"host: the DNS-over-HTTPS resolvers",
             {"ZIVO_DOH_RESOLVERS=https://{a}/dns-query"},
             Sign::link,
             true,
             false,
             {"ZIVO_DOH_RESOLVERS"}},
            {"port: the servers' ping",
             {"ZIVO_PING_PORT={p}"},
             Sign::link,
             true,
             false,
             {"ZIVO_PING_PORT"}},
            {"file: the names' addresses",
             {"ZIVO_HOSTS_FILE={d}/hosts"},
             Sign::link,
             true,
             false,
             {"ZIVO_HOSTS_FILE"}},
            {"folder: the assets and their servers",
             {"ZIVO_APP_ASSETS={d}/assets"},
             Sign::link,
             true,
             false,
             {"ZIVO_APP_ASSETS"}},
            {"folder: the service's pipe",
             {"ZIVO_PIPE_DIR={d}"},
             Sign::pipe,
             true,
             false,
             {"ZIVO_PIPE_DIR"}},
            {"key: the HTTPS roots",
             {"ZIVO_CA_FILE={d}/ca.pem"},
             Sign::none,
             false,
             false,
             {"ZIVO_CA_FILE"}},
            {"a library's host: curl's proxies, which the app turns off as well",
             {"https_proxy=http://{a}:3128", "HTTPS_PROXY=http://{a}:3128",
              "ALL_PROXY=http://{a}:3128"},
             Sign::link,
             false,
             false,
             {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}},
            {"a library's host: a remote X display",
             {"DISPLAY={a}:0"},
             Sign::link,
             true,
             false,
             {"DISPLAY"}},
            {"the session bus over TCP",
             {"DBUS_SESSION_BUS_ADDRESS=tcp:host={a},port={p}"},
             Sign::link,
             false,
             false,
             {"DBUS_SESSION_BUS_ADDRESS"}},
            {"the session bus by a program it runs",
             {"DBUS_SESSION_BUS_ADDRESS=unixexec:path=/bin/sh,argv0=sh,argv1=-c,"
              "argv2=touch%20{d}/ran"},
             Sign::ran,
             false,
             false,
             {"DBUS_SESSION_BUS_ADDRESS"}},
            {"the session bus at a socket",
             {"DBUS_SESSION_BUS_ADDRESS=unix:path={d}/bus"},
             Sign::bus,
             true,
             true,
             {}},
            {"file: the store's server list",
             {},
             Sign::link,
             true,
             false,
             {},
             true,
             "[app] start-up: the stored server list is not read"},
        };
        for (const Row& row : rows) {
          SCOPED_TRACE(row.what);
          struct Started {
            const Caller* run;
            std::unique_ptr<Listener> pipe, bus;
            std::uint64_t link_before;
            pid_t pid;
          };
          std::vector<Started> started;
          for (const Caller& r : runs) {
            fs::remove(r.dir / "ran");
            // The store where each start keeps it: the plain one's at its ZIVO_CONFIG_HOME, the
            // secure one's in the home the system gives.
            for (const fs::path& config : {r.dir / "config", r.dir / "home/.config"}) {
              const fs::path folder = config / "Welo Solutions/Zivo VPN";
              fs::remove_all(folder);
              if (!row.store)
                continue;
              fs::create_directories(folder);
              std::ofstream(folder / "prefs.json") << stored_list[r.name];
              for (fs::path p = folder; p != r.dir; p = p.parent_path())
                ASSERT_EQ(chown(p.c_str(), r.uid, r.gid), 0);
              ASSERT_EQ(chown((folder / "prefs.json").c_str(), r.uid, r.gid), 0);
            }
            std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                            "HOME=" + (r.dir / "home").string(),
                                            "ZIVO_CONFIG_HOME=" + (r.dir / "config").string(),
                                            "XDG_RUNTIME_DIR=" + (r.dir / "runtime").string()};
            if (row.ignored != std::vector<std::string>{"DISPLAY"})
              env.push_back("ZIVO_HEADLESS=1");
            for (const std::string& s : row.settings)
              env.push_back(fmt::format(fmt::runtime(s), fmt::arg("a", r.addr),
                                        fmt::arg("p", r.port), fmt::arg("d", r.dir.string())));
            started.push_back({&r, std::make_unique<Listener>(r.dir / "zivo"),
                               std::make_unique<Listener>(r.dir / "bus"), OnTheLink(r), 0});
            started.back().pid =
                zivo::testing::StartAs(program, r.uid, r.gid, std::move(env), r.dir / "log");
          }
          const auto reached = [&row](Started& s) {
            switch (row.sign) {
              case Sign::link:
                return OnTheLink(*s.run) > s.link_before;
              case Sign::pipe:
                return s.pipe->Reached();
              case Sign::bus:
                return s.bus->Reached();
              case Sign::ran:
                return fs::exists(s.run->dir / "ran");
              case Sign::none:
                break;
            }
            return false;
          };
          // Until both run their application and the plain start has shown where its settings
          // lead, and a second more (two where they lead nowhere, by when the session bus has
          // been opened and the first requests made): the secure start had as long.
          const auto running = [&runs] {
            return std::all_of(std::begin(runs), std::end(runs), [](const Caller& r) {
              return Slurp(r.dir / "log").find("[app] controller:") != std::string::npos;
            });
          };
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          for (;;) {
            // Both asked each time: a socket's listener also answers its client.
            const bool plain_reached = reached(started[1]), secure_reached = reached(started[0]);
            if (std::chrono::steady_clock::now() >= until ||
                (running() && (plain_reached || !row.plain_reaches) &&
                 (secure_reached || !row.secure_reaches)))
              break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
          std::this_thread::sleep_for(
              std::chrono::seconds(row.plain_reaches || row.secure_reaches ? 1 : 2));
          const bool plain_reached = reached(started[1]);
          const bool secure_reached = reached(started[0]);
          for (Started& s : started)
            Stop(s.pid);
          const std::string secure_log = Slurp(secure.dir / "log");
          EXPECT_EQ(plain_reached, row.plain_reaches) << Slurp(plain.dir / "log");
          EXPECT_EQ(secure_reached, row.secure_reaches) << secure_log;
          EXPECT_NE(secure_log.find("[app] controller:"), std::string::npos)
              << "the secure start did not run its application:\n"
              << secure_log;
          if (!row.said.empty()) {
            EXPECT_NE(secure_log.find(row.said), std::string::npos) << secure_log;
          }
          for (const std::string& name : row.ignored)
            EXPECT_NE(secure_log.find("[zivo] " + name + " is ignored"), std::string::npos)
                << name << "\n"
                << secure_log;
        }
        EXPECT_TRUE(logged.empty()) << logged.front();
        EXPECT_TRUE(zivo::firewall::Cleanup(platform));
      },
      300);
}

}  // namespace
