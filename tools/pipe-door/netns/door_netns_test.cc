// The service's pipe against other local accounts, with the real zivo-svc in a network namespace
// of the test's own. The admitted program is a set-group-id copy of zivo-call, made as `install`
// and the lab make `Zivo`; the other accounts are uids no one uses here, taken with setpriv (no
// account is added). Needs root; skipped with the reason otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/build_tree.h"
#include "platform/iphlp/netns/netns.h"
#include "platform/pipe/pipe.h"

namespace zivo::tools::pipe_door {
namespace {

using platform::iphlp::netns::RunInNewNetns;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kDenied = R"({"id":0,"ok":false,"error":"denied"})";

// Ids no account or group has on this machine: the first free one from `from` on.
uid_t FreeUid(uid_t from) {
  while (getpwuid(from) != nullptr)
    ++from;
  return from;
}
gid_t FreeGid(gid_t from) {
  while (getgrgid(from) != nullptr)
    ++from;
  return from;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// A shell command started in the background, its standard output in a file.
class Spawned {
 public:
  Spawned(const std::string& command, const std::string& out) : out_(out) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDOUT_FILENO);
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~Spawned() { Kill(); }
  bool Running() {
    if (pid_ <= 0)
      return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits (at most `limit`) until the command ended; false when it did not.
  bool Wait(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; Running();) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Waits until the output holds `text`.
  bool WaitOutput(const std::string& text, std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit;
         Output().find(text) == std::string::npos; std::this_thread::sleep_for(20ms)) {
      if (std::chrono::steady_clock::now() > end)
        return false;
    }
    return true;
  }
  std::string Output() const { return Slurp(out_); }
  void Kill() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// zivo-svc debug from a folder of its own that admits bin/Zivo, a set-group-id copy of zivo-call.
class Door {
 public:
  Door() {
    char tmpl[] = "/tmp/zivo-door.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/bin", "/data", "/pipe"})
      std::filesystem::create_directories(dir_ + d);
    chmod((dir_ + "/pipe").c_str(), 0755);
    std::filesystem::copy_file(zivo::build_tree::Program("zivo-svc"), Svc());
    std::filesystem::copy_file(zivo::build_tree::Program("zivo-call"), App());
    std::filesystem::copy_file(zivo::build_tree::Program("pipe-door"), dir_ + "/bin/pipe-door");
    EXPECT_EQ(chown(App().c_str(), 0, kAppGroup), 0);
    EXPECT_EQ(chmod(App().c_str(), 02755), 0);
    setenv("ZIVO_PIPE_DIR", (dir_ + "/pipe").c_str(), 1);
  }
  ~Door() {
    svc_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string App() const { return dir_ + "/bin/Zivo"; }
  std::string Svc() const { return dir_ + "/bin/zivo-svc"; }
  std::string Pipe() const { return dir_ + "/pipe/zivo"; }
  std::string Dir() const { return dir_; }
  pid_t SvcPid() const { return svc_ ? svc_->pid() : -1; }

  // Starts the service behind `wrap` (prlimit, setpriv), admitting `app` (default: bin/Zivo), and
  // waits until the admitted program is served.
  void Start(const std::string& wrap = "", const std::string& app = "") {
    std::string env = "env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ZIVO_PROGRAMDATA=" + dir_ +
                      "/data ZIVO_PIPE_DIR=" + dir_ +
                      "/pipe ZIVO_APP_EXE=" + (app.empty() ? App() : app) +
                      " ZIVO_PROBE_URLS=http://127.0.0.1:9/";
    svc_ = std::make_unique<Spawned>("exec " + wrap + " " + env + " " + Svc() + " debug 2>&1",
                                     dir_ + "/zivo-svc.out");
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (app.empty() ? Genuine("version").status == 0 : Answers())
        return;
    }
    ADD_FAILURE() << "the service does not answer; its output:\n" << Slurp(dir_ + "/zivo-svc.out");
  }
  bool SvcRunning() { return svc_ && svc_->Running(); }
  // This process is answered "version".
  bool Answers() const {
    auto conn = platform::pipe::Conn::Dial(Pipe());
    if (!conn || !(*conn)->Write("{\"id\":1,\"call\":\"version\"}\n"))
      return false;
    char buf[4096];
    auto n = (*conn)->ReadFor(buf, 5s);
    return n && std::string_view(buf, *n).starts_with("{\"id\":1,\"ok\":true");
  }

  struct Ran {
    int status = -1;
    std::string out;
    std::chrono::milliseconds took{};
  };
  // The admitted program, run by an account of its own as a user would run it.
  Ran Genuine(const std::string& call) const {
    return Run(AsUser(kUser) + App() + " " + call + " 2>&1");
  }
  static Ran Run(const std::string& command) {
    Ran r;
    const auto start = std::chrono::steady_clock::now();
    FILE* p = popen(command.c_str(), "r");
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      r.out.append(buf, n);
    r.status = pclose(p);
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return r;
  }
  static std::string AsUser(uid_t uid) {
    return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
           " --clear-groups ";
  }
  // The connect-fork-exec helper's command: `tries` tries, 10 at once, as the account `uid`.
  std::string Intruder(uid_t uid, int tries) const {
    return AsUser(uid) + dir_ + "/bin/pipe-door exec-after-connect --tries " +
           std::to_string(tries) + " --parallel 10 " + Pipe() + " " + App() +
           " --watch --until never --timeout 1";
  }
  std::string Holder(uid_t uid, int n) const {
    return AsUser(uid) + dir_ + "/bin/pipe-door hold " + std::to_string(n) + " " + Pipe();
  }
  // The service's log lines, through the admitted program.
  std::vector<std::string> Log() const {
    const Ran r = Genuine("logs");
    const Json j = Json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j["result"].is_array()) {
      ADD_FAILURE() << "logs: " << r.out;
      return {};
    }
    return j["result"].get<std::vector<std::string>>();
  }
  static size_t CountWith(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<size_t>(std::ranges::count_if(
        lines, [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  static inline const gid_t kAppGroup = FreeGid(64500);
  static inline const uid_t kUser = FreeUid(64510);
  static inline const uid_t kIntruder = FreeUid(kUser + 1);
  static inline const uid_t kHolder = FreeUid(kIntruder + 1);
  // The service's account under a thread limit is this process's alone: RLIMIT_NPROC counts an
  // account's threads on the whole machine, so a second run beside this one (another checkout's)
  // would otherwise spend the limit.
  static inline const uid_t kServiceUser = FreeUid(100000 + static_cast<uid_t>(getpid()));

 private:
  std::string dir_;
  std::unique_ptr<Spawned> svc_;
};

// Every try of another account answered "denied", `count` of them.
void ExpectAllDenied(const std::string& output, size_t count) {
  const auto lines = Lines(output);
  EXPECT_EQ(lines.size(), count);
  EXPECT_EQ(static_cast<size_t>(std::ranges::count(lines, std::string(kDenied))), count)
      << output.substr(0, 2000);
}

// One call of the admitted program, answered within 2 s.
void ExpectServed(const Door& door) {
  const auto r = door.Genuine("getPublicKey");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_LT(r.took, 2s);
}

// Calls the admitted program until `busy` ended. Returns the calls.
int ServedThroughout(const Door& door, Spawned& busy) {
  int calls = 0;
  do {
    ExpectServed(door);
    ++calls;
  } while (busy.Running());
  return calls;
}

TEST(DoorNetns, ConnectingThenExecingTheProgramIsDeniedAlsoUnderAFlood) {
  RunInNewNetns(
      [] {
        Door door;
        door.Start();
        {
          Spawned intruder(door.Intruder(Door::kIntruder, 200), door.Dir() + "/intruder.out");
          EXPECT_GE(ServedThroughout(door, intruder), 1);
          ExpectAllDenied(intruder.Output(), 200);
        }
        Spawned holder(door.Holder(Door::kHolder, 2000), door.Dir() + "/holder.out");
        ASSERT_TRUE(holder.WaitOutput("holding 2000", 60s)) << holder.Output();
        {
          Spawned intruder(door.Intruder(Door::kIntruder, 200), door.Dir() + "/intruder.out");
          EXPECT_GE(ServedThroughout(door, intruder), 1);
          ExpectAllDenied(intruder.Output(), 200);
        }
        EXPECT_TRUE(holder.Running());
        holder.Kill();
        EXPECT_TRUE(door.SvcRunning());
        // Thousands of refusals; a run of them is one line with its count.
        const auto log = door.Log();
        EXPECT_LE(Door::CountWith(log, "pipe: refused"), 6u);
        EXPECT_GE(Door::CountWith(log, "pipe: refused"), 1u);
      },
      300);
}

// The descriptor limit lowered to 256, soft and hard: the flood's 2000 connections still cost the
// service no more than it has.
TEST(DoorNetns, ALowDescriptorLimitHoldsUnderAFloodOfAnotherAccount) {
  RunInNewNetns(
      [] {
        Door door;
        door.Start("prlimit --nofile=256:256");
        Spawned holder(door.Holder(Door::kHolder, 2000), door.Dir() + "/holder.out");
        ASSERT_TRUE(holder.WaitOutput("holding 2000", 60s)) << holder.Output();
        for (int i = 0; i < 20; ++i)
          ExpectServed(door);
        EXPECT_TRUE(door.SvcRunning());
        EXPECT_TRUE(holder.Running());
        const auto log = door.Log();
        EXPECT_LE(Door::CountWith(log, "pipe: refused"), 4u);
        EXPECT_EQ(Door::CountWith(log, "pipe accept"), 0u);
      },
      300);
}

// The service under a thread limit, as an account of its own with the capabilities it needs
// (root is never held to RLIMIT_NPROC): admitted connections beyond the threads left fail alone.
TEST(DoorNetns, ALowThreadLimitFailsOnlyTheConnectionsWithoutAThread) {
  RunInNewNetns(
      [] {
        Door door;
        for (const auto& d : {door.Dir() + "/data", door.Dir() + "/pipe"})
          ASSERT_EQ(chown(d.c_str(), Door::kServiceUser, Door::kServiceUser), 0);
        const std::string as_service =
            "setpriv --reuid=" + std::to_string(Door::kServiceUser) +
            " --regid=" + std::to_string(Door::kServiceUser) +
            " --clear-groups --inh-caps=+chown,+dac_override,+fowner,+net_admin,+sys_ptrace,+kill"
            " --ambient-caps=+chown,+dac_override,+fowner,+net_admin,+sys_ptrace,+kill ";
        // What the idle service runs on, then a limit a few threads above it.
        door.Start(as_service);
        const std::string status = Slurp("/proc/" + std::to_string(door.SvcPid()) + "/status");
        const size_t at = status.find("Threads:");
        ASSERT_NE(at, std::string::npos);
        const int idle = std::atoi(status.c_str() + at + 8);
        ASSERT_GT(idle, 0);
        door.Start("prlimit --nproc=" + std::to_string(idle + 6) + " " + as_service);

        Spawned holder(door.Holder(Door::kHolder, 2000), door.Dir() + "/holder.out");
        ASSERT_TRUE(holder.WaitOutput("holding 2000", 60s)) << holder.Output();
        // Admitted clients that stay: each takes two threads, so the last ones find none.
        std::vector<std::unique_ptr<Spawned>> watchers;
        for (int i = 0; i < 8; ++i) {
          watchers.push_back(std::make_unique<Spawned>(
              Door::AsUser(Door::kUser) + door.App() + " --watch --until never --timeout 3 2>&1",
              door.Dir() + "/watch" + std::to_string(i) + ".out"));
        }
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(door.SvcRunning());
        int closed = 0;
        for (auto& w : watchers) {
          EXPECT_TRUE(w->Wait(30s));
          closed += w->Output().find("connection closed") != std::string::npos;
        }
        watchers.clear();
        // Some found no thread: their connections were closed, and nothing else was.
        EXPECT_GE(closed, 1);
        for (int i = 0; i < 10; ++i)
          ExpectServed(door);
        EXPECT_TRUE(door.SvcRunning());
        const auto log = door.Log();
        EXPECT_LE(Door::CountWith(log, "pipe: refused"), 6u);
      },
      300);
}

long RssKb(pid_t pid) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A thousand connect requests, each with an unknown key of a megabyte: each is refused with the
// key quoted in part, the log keeps short lines, and the service's memory stays where it was.
TEST(DoorNetns, MegabyteKeysLeaveShortLinesAndNoGrowth) {
  RunInNewNetns(
      [] {
        Door door;
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self);
        ASSERT_GT(n, 0);
        // This test speaks for the admitted program: its file is root's, as this process is.
        door.Start("", std::string(self, static_cast<size_t>(n)));
        // One request at a time on each of four connections, so that the service's workers
        // share the work.
        const std::string key(1 << 20, 'k');
        const auto ask = [](platform::pipe::Conn& conn, const std::string& line) {
          std::string answer;
          if (!conn.Write(line))
            return answer;
          char buf[65536];
          while (answer.find('\n') == std::string::npos) {
            auto got = conn.ReadFor(buf, 30s);
            if (!got || *got == 0)
              return std::string("<none>");
            answer.append(buf, *got);
          }
          return answer.substr(0, answer.find('\n'));
        };
        const long before = RssKb(door.SvcPid());
        constexpr int kConns = 4;
        constexpr int kRequests = 1000;
        std::vector<std::string> last(kConns);
        std::vector<std::thread> threads;
        for (int c = 0; c < kConns; ++c) {
          threads.emplace_back([&, c] {
            auto conn = platform::pipe::Conn::Dial(door.Pipe());
            if (!conn)
              return;
            for (int id = c + 1; id <= kRequests; id += kConns) {
              last[c] = ask(**conn, R"({"id":)" + std::to_string(id) +
                                        R"(,"call":"connect","args":{")" + key + R"(":1}})" + "\n");
            }
          });
        }
        for (auto& t : threads)
          t.join();
        const long after = RssKb(door.SvcPid());
        std::printf("service RSS %ld kB before, %ld kB after\n", before, after);
        EXPECT_LT(after - before, 10 * 1024) << before << " kB before, " << after << " after";
        const std::string reply = last[0];
        const Json j = Json::parse(reply);
        EXPECT_EQ(j["ok"], false);
        EXPECT_TRUE(j["error"].get<std::string>().starts_with(
            "bad connect args: json: unknown field \"kkkk"));
        EXPECT_LE(j["error"].get<std::string>().size(), 1100u);
        auto conn = platform::pipe::Conn::Dial(door.Pipe());
        ASSERT_TRUE(conn);
        const Json logs = Json::parse(ask(**conn, "{\"id\":9999,\"call\":\"logs\"}\n"));
        ASSERT_TRUE(logs["ok"].get<bool>());
        EXPECT_GT(logs["result"].size(), static_cast<size_t>(kRequests));
        for (const auto& line : logs["result"])
          EXPECT_LE(line.get<std::string>().size(), 4200u);
      },
      800);
}

}  // namespace
}  // namespace zivo::tools::pipe_door
