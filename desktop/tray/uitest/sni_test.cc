#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/tray/tray_icon.h"
#include "toolkit/window/uitest/display_server.h"

namespace zivo::desktop {
namespace {

// tray-watcher as a child whose output lines the test reads while it runs the item's bus.
class WatcherProcess {
 public:
  explicit WatcherProcess(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_ = fork();
    EXPECT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv{const_cast<char*>(ZIVO_TRAY_WATCHER)};
      for (auto& a : args)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~WatcherProcess() {
    // Only our own child, by its pid: kill(-1) would reach every process.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  // Runs the tray's bus until the child ends (five seconds at most); its exit code.
  int Finish(TrayBackend& tray) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      pollfd p = {tray.EventFd(), POLLIN, 0};
      poll(&p, 1, 20);
      tray.Process();
    }
    return -1;
  }

  // Runs the tray's bus until the watcher printed `line`; the lines before it are kept.
  bool WaitFor(TrayBackend& tray, const std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      for (std::size_t i = seen_; i < lines.size(); ++i)
        if (lines[i] == line) {
          seen_ = i + 1;
          return true;
        }
      pollfd p[2] = {{out_, POLLIN, 0}, {tray.EventFd(), POLLIN, 0}};
      poll(p, 2, 50);
      tray.Process();
      char buf[4096];
      ssize_t n;
      while ((n = read(out_, buf, sizeof buf)) > 0) {
        partial_.append(buf, n);
        for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
          lines.push_back(partial_.substr(0, nl));
          partial_.erase(0, nl + 1);
        }
      }
    }
    return false;
  }

  std::vector<std::string> lines;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::size_t seen_ = 0;
};

// Runs `args` of tray-watcher to the end while the tray's bus keeps answering.
int RunTool(TrayBackend& tray, std::vector<std::string> args) {
  WatcherProcess tool(std::move(args));
  return tool.Finish(tray);
}

TEST(StatusNotifierItem, OnTheBusWithAWatcherThatComesLate) {
  auto bus = testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  auto tray = OpenStatusNotifierItem();
  ASSERT_TRUE(tray);
  std::vector<std::string> commands;
  TrayIcon icon(*tray, [&](const std::string& c, int v) { commands.push_back(c + " " + std::to_string(v)); });
  EXPECT_FALSE(icon.added()) << "no watcher yet";

  WatcherProcess watcher({"watch"});
  // The watcher's name gets an owner: the icon is added again at once.
  for (const char* line : {"item Zivo", "tooltip \"Zivo · \"", "menu 1:Zivo:off - 2:Connect - 4:Open Zivo 5:Quit",
                           "icon 16 dot=8a8f98"})
    ASSERT_TRUE(watcher.WaitFor(*tray, line)) << line << "\n" << ::testing::PrintToString(watcher.lines);
  EXPECT_TRUE(icon.added());

  icon.SetTrayStatus("on", "Frankfurt", {{"status", "Connected"}, {"pause15", ""}});
  for (const char* line :
       {"tooltip \"Zivo · Connected · Frankfurt\"",
        "menu 1:Connected · Frankfurt:off - 3:Disconnect 100:Pause 105:5 min 115:15 min 160:1 hour - 4:Open Zivo 5:Quit",
        "icon 16 dot=3dd68c"})
    ASSERT_TRUE(watcher.WaitFor(*tray, line)) << line << "\n" << ::testing::PrintToString(watcher.lines);
  icon.ShowBalloon("T", "B\xff");
  ASSERT_TRUE(watcher.WaitFor(*tray, "notify \"T\" \"B\xef\xbf\xbd\""));

  EXPECT_EQ(RunTool(*tray, {"click", "115"}), 0);
  EXPECT_EQ(RunTool(*tray, {"activate"}), 0);
  EXPECT_EQ(commands, (std::vector<std::string>{"pause 15", "open 0"}));

  icon.RemoveIcon();
  ASSERT_TRUE(watcher.WaitFor(*tray, "gone"));
}

}  // namespace
}  // namespace zivo::desktop
