// The real zivo-svc for tests and benchmarks in a network namespace of their own: started from a
// folder of its own with the proxy-core stand-in as its xray.exe, its probe pointed at a responder
// on loopback, and driven through its pipe as the desktop program would. Failures fail the
// calling test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/build_tree.h"
#include "platform/pipe/pipe.h"

namespace zivo::svc::lab {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWatchdog = std::chrono::seconds(60);

inline std::string SelfExe() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Answers every HTTP request on 127.0.0.1 with 204, the probe's "data flows".
class Responder {
 public:
  Responder() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{.sin_family = AF_INET, .sin_port = 0};
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      ADD_FAILURE() << "responder: " << std::strerror(errno);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0)
          break;
        req.append(buf, static_cast<size_t>(n));
      }
      constexpr std::string_view kAnswer =
          "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!write(c, kAnswer.data(), kAnswer.size());
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// zivo-svc debug, started from a folder of its own with xray.exe beside it.
class Service {
 public:
  // `prepare` gets the data folder ($ZIVO_PROGRAMDATA) before the start.
  // `before_exec` gets the service's process id before it runs.
  explicit Service(const std::string& probe_url, std::vector<std::string> extra_env = {},
                   const std::function<void(const std::string&)>& prepare = {},
                   std::function<void(pid_t)> before_exec = {})
      : before_exec_(std::move(before_exec)) {
    char tmpl[] = "/tmp/zivo-svc-netns.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/bin", "/data", "/pipe"})
      std::filesystem::create_directories(dir_ + d);
    std::filesystem::copy_file(zivo::build_tree::Program("zivo-svc"), dir_ + "/bin/zivo-svc");
    std::filesystem::copy_file(zivo::build_tree::Program("fake-xray"), dir_ + "/bin/xray.exe");
    // Traffic both ways, so the counters grow.
    std::ofstream(dir_ + "/bin/fake-xray.json") << R"({"rx_bps":200000,"tx_bps":100000})";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (!v.starts_with("ZIVO_"))
        env_.emplace_back(v);
    }
    env_.push_back("ZIVO_PROGRAMDATA=" + dir_ + "/data");
    env_.push_back("ZIVO_PIPE_DIR=" + dir_ + "/pipe");
    env_.push_back("ZIVO_APP_EXE=" + SelfExe());
    env_.push_back("ZIVO_PROBE_URLS=" + probe_url);
    for (const std::string& e : extra_env)
      env_.push_back(e);
    if (prepare)
      prepare(dir_ + "/data");
    Launch();
  }
  // zivo-svc debug, again after a Kill.
  void Launch() {
    // Everything the child needs is made before the fork: the test process has threads.
    std::vector<char*> envp;
    for (std::string& e : env_)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = dir_ + "/bin/zivo-svc";
    const char* argv[] = {exe.c_str(), "debug", nullptr};
    const int out =
        open((dir_ + "/zivo-svc.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_GE(out, 0);
    int go[2];
    EXPECT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      char c = 0;
      close(go[1]);
      if (read(go[0], &c, 1) != 1)
        _exit(126);
      dup2(out, STDOUT_FILENO);
      execve(exe.c_str(), const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
    close(go[0]);
    close(out);
    if (before_exec_)
      before_exec_(pid_);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
  }
  // `zivo-svc <word>` with the service's settings, in a mount namespace of its own where the
  // machine's profiles (/home, /root) are empty folders: its exit status, its output in `out`.
  int Run(const std::string& word, std::string& out) {
    std::vector<char*> envp;
    for (std::string& e : env_)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string exe = dir_ + "/bin/zivo-svc";
    const char* argv[] = {exe.c_str(), word.c_str(), nullptr};
    const std::string file = dir_ + "/" + word + ".out";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
          mount("none", "/home", "tmpfs", 0, nullptr) != 0 ||
          mount("none", "/root", "tmpfs", 0, nullptr) != 0)
        _exit(126);
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      execve(exe.c_str(), const_cast<char* const*>(argv), envp.data());
      _exit(127);
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(file);
    out.assign(std::istreambuf_iterator<char>(in), {});
    return status;
  }
  // SIGKILL, as a crash.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string Pipe() const { return dir_ + "/pipe/zivo"; }
  std::string Dir() const { return dir_; }
  pid_t Pid() const { return pid_; }
  std::string XrayExe() const { return dir_ + "/bin/xray.exe"; }
  // SIGINT, and its exit status.
  int Stop() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  std::function<void(pid_t)> before_exec_;
  std::string dir_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// The desktop program's side of the pipe: answers by id, events in the order they came.
class Client {
 public:
  explicit Client(const std::string& path) {
    for (auto end = std::chrono::steady_clock::now() + kWatchdog;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (auto c = platform::pipe::Conn::Dial(path)) {
        conn_ = std::move(*c);
        return;
      }
    }
    ADD_FAILURE() << "no pipe at " << path;
  }

  // The response of one call.
  Json Call(const std::string& call, const std::string& args = "") {
    const int64_t id = ++id_;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"call":")" + call + '"';
    if (!args.empty())
      line += R"(,"args":)" + args;
    line += "}\n";
    EXPECT_TRUE(conn_->Write(line).has_value());
    for (;;) {
      Json j = Next();
      if (j.is_null())
        return j;
      if (j.contains("id") && j["id"] == id)
        return j;
    }
  }
  // Waits for a state event whose value `match` accepts and answers it; none at the watchdog.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& match) {
    for (;;) {
      for (; seen_ < events_.size(); ++seen_) {
        if (match(events_[seen_]))
          return events_[seen_++];
      }
      if (Next().is_null())
        return std::nullopt;
    }
  }
  bool WaitFor(const std::string& value) {
    return WaitFor([&](const std::string& v) { return v == value; }).has_value();
  }
  const std::vector<std::string>& events() const { return events_; }

 private:
  Json Next() {
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        Json j = Json::parse(buf_.substr(0, lf));
        buf_.erase(0, lf + 1);
        if (j.contains("event"))
          events_.push_back(j["value"]);
        return j;
      }
      char chunk[65536];
      auto n =
          conn_->ReadFor(chunk, std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdog));
      if (!n || *n == 0)
        return nullptr;
      buf_.append(chunk, *n);
    }
  }

  std::unique_ptr<platform::pipe::Conn> conn_;
  int64_t id_ = 0;
  std::string buf_;
  std::vector<std::string> events_;
  size_t seen_ = 0;
};

}  // namespace zivo::svc::lab
