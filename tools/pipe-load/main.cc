// pipe-load [--clients N] [--rounds R] [--seconds S] [--alone S] [--stops K] [--svc PATH]
//
// Loads the service's pipe the way a hostile or broken desktop program could, and reports what
// the service kept of it. It starts `zivo-svc debug` itself (default: beside this program) with
// private folders under /tmp, admitting this program as the desktop program; run it inside a
// network namespace of its own (`unshare -n`).
//
// A latency probe runs alone for A seconds before each of R rounds of S seconds; each round has N
// clients whose kinds take turns: valid calls one at a time, pipelined bursts, bad lines, 1 MiB
// lines, 10 MiB without a line feed, lines stalled for 30 s, connects and closes (3,000 a round).
// The probe runs beside them. Per round it prints the answers by kind, the failures (an answer
// that is not the one the call must give, or a connection that broke where it must not), the
// probe's p50 and p99 (alone and under load, with the machine's load average), and the service's
// VmRSS, open descriptors and threads once the round's clients are gone. The probe's p99 under
// load is compared with its p99 alone over every window.
// Then K times: a fresh service, load, SIGINT while the load runs, and how long the stop took;
// a stop that passes 5 s has every thread's stack written beside the logs (gdb).
// Exit status 0 when every figure is within its bound.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pipe/pipe.h"
#include "tools/help/help.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace pipe = zivo::platform::pipe;

struct Flags {
  int clients = 64;
  int rounds = 3;
  int seconds = 35;
  int alone = 10;
  int stops = 10;
  int stall = 30;
  int churn = 3000;
  std::string svc;
};

// A connection with a line reader.
class Client {
 public:
  static std::unique_ptr<Client> Dial(const std::string& path) {
    auto c = pipe::Conn::Dial(path);
    if (!c)
      return nullptr;
    return std::unique_ptr<Client>(new Client(std::move(*c)));
  }
  bool Send(std::string_view text) { return conn_->Write(text).has_value(); }
  // The next line; nullopt at the end of input, on an error or when `limit` passed.
  std::optional<std::string> ReadLine(Clock::duration limit = 10s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != buf_.npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      char chunk[65536];
      auto n = conn_->ReadFor(chunk, left);
      if (!n || *n == 0)
        return std::nullopt;
      buf_.append(chunk, *n);
    }
  }
  // Reads at most `n` bytes, waiting up to `limit`; false at the end of input or on an error.
  bool Trickle(size_t n, std::chrono::milliseconds limit) {
    std::string chunk(n, '\0');
    auto got = conn_->ReadFor(chunk, limit);
    return got && *got > 0;
  }
  // True when the service ended the connection within `limit` without sending a line.
  bool EndsSilently(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    char chunk[65536];
    while (Clock::now() < deadline) {
      const auto t0 = Clock::now();
      auto n = conn_->ReadFor(chunk, 100ms);
      if (n && *n > 0) {
        buf_.append(chunk, *n);
        continue;
      }
      // Nothing read: an error, or the end of input when it came before the wait was over.
      if (!n || Clock::now() - t0 < 90ms)
        return buf_.find('\n') == buf_.npos;
    }
    return false;
  }

 private:
  explicit Client(std::unique_ptr<pipe::Conn> c) : conn_(std::move(c)) {}
  std::unique_ptr<pipe::Conn> conn_;
  std::string buf_;
};

enum Kind { kSingle, kPipelined, kBad, kMegabyte, kHuge, kStall, kChurn, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {"single", "pipelined", "bad",  "1MiB",
                                                        "10MiB",  "stalled",   "churn"};

struct Tally {
  std::array<std::atomic<int64_t>, kKinds> answers{};
  std::array<std::atomic<int64_t>, kKinds> failures{};
  std::mutex mu;
  std::vector<std::string> first_failures;  // mu
  void Fail(Kind k, std::string what) {
    failures[k]++;
    std::lock_guard lock(mu);
    if (first_failures.size() < 5)
      first_failures.push_back(fmt::format("{}: {}", kKindNames[k], what));
  }
};

// A call and the answer it must get (the id is filled in); `prefix` only checks the start.
struct Call {
  std::string call;
  std::string answer;  // after {"id":N,
  bool prefix = false;
};
const std::vector<Call>& Calls() {
  static const std::vector<Call> calls = {
      {"getState", R"("ok":true,"result":"disconnected"})"},
      {"transport", R"("ok":true,"result":"awg"})"},
      {"getStats", R"("ok":true,"result":[0,0]})"},
      {"connectedSince", R"("ok":true,"result":0})"},
      {"netInfo", R"("ok":true,"result":{"mccmnc":"")", true},
      {"version", R"("ok":true,"result":")", true},
      {"memInfo", R"("ok":true,"result":{"svcWorkingSetKb":)", true},
      {"getProtect", R"("ok":true,"result":{"killSwitch":)", true},
      {"awgInfo", R"("ok":true,"result":{"checkMs":0,)", true},
      {"updateStatus", R"("ok":true,"result":{"state":)", true},
      {"getPublicKey", R"("ok":true,"result":")", true},
      {"apiSeed", R"("ok":true,"result":")", true},
      {"logs", R"("ok":true,"result":[)", true},
      {"updatePath", R"("ok":false,"error":"engine not ready"})"},
      {"GetState", R"("ok":false,"error":"unknown call"})"},
  };
  return calls;
}

std::string Request(int64_t id, const Call& c, std::string_view pad = {}) {
  if (pad.empty())
    return fmt::format(R"({{"id":{},"call":"{}"}})", id, c.call) + "\n";
  return fmt::format(R"({{"id":{},"call":"{}","args":"{}"}})", id, c.call, pad) + "\n";
}

bool Matches(const std::string& line, int64_t id, const Call& c) {
  const std::string want = fmt::format(R"({{"id":{},)", id) + c.answer;
  return c.prefix ? line.starts_with(want) : line == want;
}

// Bad lines and their answers.
const std::vector<std::pair<std::string, std::string>>& BadLines() {
  static const std::vector<std::pair<std::string, std::string>> lines = {
      {"junk", R"({"id":0,"ok":false,"error":"bad request"})"},
      {"", R"({"id":0,"ok":false,"error":"bad request"})"},
      {R"({"id":5})", R"({"id":5,"ok":false,"error":"bad request"})"},
      {R"({"id":7,"call":""})", R"({"id":7,"ok":false,"error":"bad request"})"},
      {R"({"id":"x","call":"getState"})", R"({"id":0,"ok":false,"error":"bad request"})"},
      {"[1]", R"({"id":0,"ok":false,"error":"bad request"})"},
      {R"({"id":8,"call":"getState"} x)", R"({"id":0,"ok":false,"error":"bad request"})"},
  };
  return lines;
}

class Load {
 public:
  Load(const Flags& f, std::string path, Tally& t, Clock::time_point end)
      : f_(f), path_(std::move(path)), t_(t), end_(end) {}

  void Run(int index) {
    const Kind kind = static_cast<Kind>(index % kKinds);
    int per_kind = 0;
    for (int i = 0; i < f_.clients; ++i)
      per_kind += i % kKinds == kind;
    int64_t id = int64_t{index} << 32;
    while (Clock::now() < end_) {
      auto c = Client::Dial(path_);
      if (!c) {
        if (!stopping_)
          t_.Fail(kind, "connect failed");
        std::this_thread::sleep_for(10ms);
        continue;
      }
      switch (kind) {
        case kSingle:
          Single(*c, id);
          break;
        case kPipelined:
          Pipelined(*c, id);
          break;
        case kBad:
          Bad(*c);
          break;
        case kMegabyte:
          Megabyte(*c, id);
          break;
        case kHuge:
          Huge(*c);
          break;
        case kStall:
          Stall(*c, id);
          break;
        case kChurn:
          Churn(*c, id, per_kind);
          break;
        default:
          break;
      }
    }
  }
  void Stopping() { stopping_ = true; }

 private:
  bool Live() const { return Clock::now() < end_ && !stopping_; }
  void Fail(Kind k, std::string what) {
    if (!stopping_)
      t_.Fail(k, std::move(what));
  }
  // Sends `req` and checks the one answer.
  bool Ask(Client& c, Kind k, int64_t id, const Call& call, std::string_view pad = {}) {
    if (!c.Send(Request(id, call, pad))) {
      Fail(k, "write failed");
      return false;
    }
    auto line = c.ReadLine();
    if (!line) {
      Fail(k, fmt::format("no answer to {}", call.call));
      return false;
    }
    if (!Matches(*line, id, call)) {
      Fail(k, fmt::format("{} answered {}", call.call, line->substr(0, 200)));
      return false;
    }
    t_.answers[k]++;
    return true;
  }

  void Single(Client& c, int64_t& id) {
    // A connection lasts a few hundred calls, one at a time.
    for (int i = 0; i < 300 && Live(); ++i) {
      const auto& calls = Calls();
      ++id;
      if (!Ask(c, kSingle, id, calls[static_cast<size_t>(id) % calls.size()]))
        return;
      std::this_thread::sleep_for(1ms);
    }
  }

  void Pipelined(Client& c, int64_t& id) {
    constexpr int kBurst = 32;
    const auto& calls = Calls();
    for (int round = 0; round < 50 && Live(); ++round) {
      std::string lines;
      std::map<int64_t, const Call*> sent;
      for (int i = 0; i < kBurst; ++i) {
        const Call& call = calls[static_cast<size_t>(++id) % calls.size()];
        lines += Request(id, call);
        sent[id] = &call;
      }
      if (!c.Send(lines)) {
        Fail(kPipelined, "write failed");
        return;
      }
      for (int i = 0; i < kBurst; ++i) {
        auto line = c.ReadLine();
        if (!line) {
          Fail(kPipelined, "no answer");
          return;
        }
        int64_t got = std::strtoll(line->c_str() + 6, nullptr, 10);
        auto it = sent.find(got);
        if (!line->starts_with("{\"id\":") || it == sent.end() ||
            !Matches(*line, got, *it->second)) {
          Fail(kPipelined, "answered " + line->substr(0, 200));
          return;
        }
        sent.erase(it);
        t_.answers[kPipelined]++;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void Bad(Client& c) {
    const auto& bad = BadLines();
    for (size_t i = 0; i < 500 && Live(); ++i) {
      const auto& [line, want] = bad[i % bad.size()];
      if (!c.Send(line + "\n")) {
        Fail(kBad, "write failed");
        return;
      }
      auto got = c.ReadLine();
      if (!got || *got != want) {
        Fail(kBad, fmt::format("{:?} answered {}", line, got.value_or("nothing")));
        return;
      }
      t_.answers[kBad]++;
      std::this_thread::sleep_for(2ms);
    }
  }

  void Megabyte(Client& c, int64_t& id) {
    static const std::string pad(1 << 20, 'x');
    static const Call version{"version", R"("ok":true,"result":")", true};
    for (int i = 0; i < 20 && Live(); ++i) {
      if (i % 2 == 0) {
        if (!Ask(c, kMegabyte, ++id, version, pad))
          return;
      } else {
        if (!c.Send(pad + "\n")) {
          Fail(kMegabyte, "write failed");
          return;
        }
        auto got = c.ReadLine();
        if (!got || *got != R"({"id":0,"ok":false,"error":"bad request"})") {
          Fail(kMegabyte, "1 MiB of junk answered " + got.value_or("nothing").substr(0, 200));
          return;
        }
        t_.answers[kMegabyte]++;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  // 10 MiB without a line feed: the service must end the connection past 4 MiB, answering
  // nothing.
  void Huge(Client& c) {
    static const std::string chunk(256 << 10, 'y');
    for (int i = 0; i < 40; ++i) {
      if (!c.Send(chunk))
        break;
    }
    if (c.EndsSilently(10s)) {
      t_.answers[kHuge]++;
    } else {
      Fail(kHuge, "10 MiB without a line feed: not ended, or answered");
    }
    std::this_thread::sleep_for(200ms);
  }

  void Stall(Client& c, int64_t& id) {
    static const Call state{"getState", R"("ok":true,"result":"disconnected"})"};
    const std::string line = Request(++id, state);
    const size_t half = line.size() / 2;
    if (!c.Send(std::string_view(line).substr(0, half))) {
      Fail(kStall, "write failed");
      return;
    }
    const auto until = std::min(Clock::now() + std::chrono::seconds(f_.stall), end_ - 1s);
    while (Clock::now() < until && !stopping_)
      std::this_thread::sleep_for(50ms);
    if (!Live())
      return;
    if (!c.Send(std::string_view(line).substr(half))) {
      Fail(kStall, "write failed after the stall");
      return;
    }
    auto got = c.ReadLine();
    if (!got || !Matches(*got, id, state)) {
      Fail(kStall, "stalled line answered " + got.value_or("nothing"));
      return;
    }
    t_.answers[kStall]++;
  }

  // Connects and closes at a pace that makes f_.churn a round across the churn clients; every
  // other connection makes one call first.
  void Churn(Client& c, int64_t& id, int clients) {
    static const Call state{"getState", R"("ok":true,"result":"disconnected"})"};
    const auto every = std::chrono::microseconds(int64_t{f_.seconds} * 1'000'000 *
                                                 std::max(clients, 1) / std::max(f_.churn, 1));
    if (++id % 2 == 0)
      Ask(c, kChurn, id, state);
    else
      t_.answers[kChurn]++;
    // On a schedule from the round's start, so that slow connects do not lower the count.
    const auto start = end_ - std::chrono::seconds(f_.seconds);
    const int64_t done = ++churned_;
    std::this_thread::sleep_until(start + every * (done / std::max(clients, 1)));
  }

  const Flags& f_;
  const std::string path_;
  Tally& t_;
  const Clock::time_point end_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int64_t> churned_ = 0;
};

// Round trips of getState, one every 10 ms.
class Probe {
 public:
  explicit Probe(std::string path) : path_(std::move(path)) {}
  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    stop_ = true;
    thread_.join();
  }
  // The samples since the last Take, and the failures.
  std::pair<std::vector<double>, int> Take() {
    std::lock_guard lock(mu_);
    return {std::exchange(ms_, {}), std::exchange(failures_, 0)};
  }

 private:
  void Loop() {
    static const Call state{"getState", R"("ok":true,"result":"disconnected"})"};
    std::unique_ptr<Client> c;
    int64_t id = 0;
    while (!stop_) {
      if (!c)
        c = Client::Dial(path_);
      if (!c) {
        Failed();
        std::this_thread::sleep_for(100ms);
        continue;
      }
      const auto t0 = Clock::now();
      if (!c->Send(Request(++id, state))) {
        Failed();
        c.reset();
        continue;
      }
      auto line = c->ReadLine(2s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!line || !Matches(*line, id, state)) {
        Failed();
        c.reset();
        continue;
      }
      {
        std::lock_guard lock(mu_);
        ms_.push_back(ms);
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void Failed() {
    std::lock_guard lock(mu_);
    ++failures_;
  }

  const std::string path_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<double> ms_;
  int failures_ = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Figures {
  double rss_mib = 0;
  int fds = 0;
  int threads = 0;
};

Figures FiguresOf(pid_t pid) {
  Figures f;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:"))
      f.rss_mib = std::strtod(line.c_str() + 6, nullptr) / 1024;
    if (line.starts_with("Threads:"))
      f.threads = std::atoi(line.c_str() + 8);
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  return f;
}

// The machine's load averages over 1, 5 and 15 minutes.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  in >> one >> five >> fifteen;
  return fmt::format("load average {:.2f}, {:.2f}, {:.2f}", one, five, fifteen);
}

std::string Show(const Figures& f) {
  return fmt::format("VmRSS {:.1f} MiB, {} descriptors, {} threads", f.rss_mib, f.fds, f.threads);
}

// One zivo-svc debug with its folders under `dir`.
class Service {
 public:
  Service(const Flags& f, std::string dir) : dir_(std::move(dir)), pipe_(dir_ + "/pipe/zivo") {
    std::filesystem::create_directories(dir_ + "/pipe");
    std::filesystem::create_directories(dir_ + "/data");
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      if (!kv.starts_with("ZIVO_"))
        env.emplace_back(kv);
    }
    env.push_back("ZIVO_PROGRAMDATA=" + dir_ + "/data");
    env.push_back("ZIVO_PIPE_DIR=" + dir_ + "/pipe");
    env.push_back(std::string("ZIVO_APP_EXE=") + self);
    std::vector<char*> envp;
    for (auto& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = f.svc;
    std::string word = "debug";
    char* argv[] = {exe.data(), word.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/svc.log";
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Service() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  const std::string& pipe() const { return pipe_; }

  // Waits until the pipe answers.
  bool Ready() {
    static const Call state{"getState", R"("ok":true,"result":"disconnected"})"};
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (auto c = Client::Dial(pipe_); c && c->Send(Request(1, state))) {
        if (auto line = c->ReadLine(2s); line && Matches(*line, 1, state))
          return true;
      }
    }
    return false;
  }

  // SIGINT, then the wait for the exit; the stacks of every thread once 5 s have passed.
  struct Stop {
    double ms = 0;
    int status = -1;
    bool socket_gone = false;
    std::string stacks;
  };
  Stop Interrupt(int n) {
    Stop s;
    const auto t0 = Clock::now();
    kill(pid_, SIGINT);
    bool dumped = false;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        s.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (!dumped && Clock::now() - t0 > 5s) {
        dumped = true;
        s.stacks = fmt::format("{}/stacks-{}.txt", dir_, n);
        const std::string cmd =
            fmt::format("gdb -p {} -batch -ex 'thread apply all bt' > {} 2>&1", pid_, s.stacks);
        (void)!std::system(cmd.c_str());
      }
      if (Clock::now() - t0 > 60s) {
        kill(pid_, SIGKILL);
      }
      std::this_thread::sleep_for(1ms);
    }
    s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    pid_ = 0;
    s.socket_gone = !std::filesystem::exists(pipe_);
    return s;
  }

 private:
  const std::string dir_;
  const std::string pipe_;
  pid_t pid_ = 0;
};

// Runs the load clients until `end`; `during` is called on this thread meanwhile.
template <class F>
void WithLoad(const Flags& f, const std::string& path, Tally& t, Clock::time_point end,
              F&& during) {
  Load load(f, path, t, end);
  std::vector<std::thread> clients;
  for (int i = 0; i < f.clients; ++i)
    clients.emplace_back([&load, i] { load.Run(i); });
  during(load);
  for (auto& c : clients)
    c.join();
}

// A client that asks much and reads its answers a trickle at a time (20 KiB/s), so that its
// answers wait in the service; it reads on until the service ends the connection.
void SlowReader(const std::string& path) {
  auto c = Client::Dial(path);
  if (!c)
    return;
  std::string lines;
  for (int i = 1; i <= 20000; ++i)
    lines += fmt::format(R"({{"id":{},"call":"getState"}})", i) + "\n";
  if (!c->Send(lines))
    return;
  while (c->Trickle(2048, 2000ms))
    std::this_thread::sleep_for(100ms);
}

// SIGINT to `svc` `after` into a load with 4 slow readers beside it; prints the stop and says
// whether it was within bounds.
bool StopUnderLoad(const Flags& f, Service& svc, int n, Clock::duration after) {
  Tally t;
  Service::Stop s;
  std::vector<std::thread> slow;
  for (int i = 0; i < 4; ++i)
    slow.emplace_back([&svc] { SlowReader(svc.pipe()); });
  WithLoad(f, svc.pipe(), t, Clock::now() + after + 2s, [&](Load& load) {
    std::this_thread::sleep_for(after);
    load.Stopping();
    s = svc.Interrupt(n);
  });
  for (auto& t : slow)
    t.join();
  const bool ok = s.status == 0 && s.ms <= 5000 && s.socket_gone;
  fmt::print("stop {}: {:.0f} ms, exit {}, socket {} [{}]{}\n", n, s.ms, s.status,
             s.socket_gone ? "removed" : "LEFT", ok ? "ok" : "FAIL",
             s.stacks.empty() ? "" : ", stacks in " + s.stacks);
  return ok;
}

constexpr std::string_view kUsage =
    "usage: pipe-load [--clients N] [--rounds R] [--seconds S] [--alone S] [--stops K] "
    "[--svc PATH]\n";

int Usage(const std::string& why) {
  std::fprintf(stderr, "pipe-load: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a != "--clients" && a != "--rounds" && a != "--seconds" && a != "--alone" &&
        a != "--stops" && a != "--svc")
      return Usage("unknown flag " + std::string(a));
    if (i + 1 >= argc)
      return Usage(std::string(a) + " needs a value");
    const char* v = argv[++i];
    if (a == "--clients")
      f.clients = std::atoi(v);
    else if (a == "--rounds")
      f.rounds = std::atoi(v);
    else if (a == "--seconds")
      f.seconds = std::atoi(v);
    else if (a == "--alone")
      f.alone = std::atoi(v);
    else if (a == "--stops")
      f.stops = std::atoi(v);
    else
      f.svc = v;
  }
  if (f.clients < 1 || f.rounds < 1 || f.seconds < 2 || f.alone < 1 || f.stops < 0)
    return Usage("a value out of range");
  if (f.svc.empty()) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    f.svc = std::filesystem::path(self).parent_path() / "zivo-svc";
  }
  char tmpl[] = "/tmp/pipe-load.XXXXXX";
  if (mkdtemp(tmpl) == nullptr)
    return Usage("no temporary folder");
  const std::string dir = tmpl;
  fmt::print("pipe-load: {} clients, {} rounds of {} s, service {} (folders in {})\n", f.clients,
             f.rounds, f.seconds, f.svc, dir);
  bool good = true;

  double alone_p99 = 0;
  double load_p99 = 0;
  std::vector<Figures> rounds;
  Figures base;
  {
    Service svc(f, dir + "/run");
    if (svc.pid() <= 0 || !svc.Ready()) {
      fmt::print("the service did not start: see {}/run/svc.log\n", dir);
      return 1;
    }
    Probe probe(svc.pipe());
    probe.Start();
    // The probe alone, before each round: on a machine shared with other work the processors
    // free for this run change within it, so the figure alone is taken across the same span as
    // the one under load, and each window is printed with the machine's load average.
    std::vector<double> all_alone;
    double first_alone_p99 = 0;
    const auto alone_window = [&](const std::string& name) {
      (void)probe.Take();
      std::this_thread::sleep_for(std::chrono::seconds(f.alone));
      auto [ms, failed] = probe.Take();
      fmt::print("{}: probe p50 {:.3f} ms, p99 {:.3f} ms ({} calls, {} failures); {}\n", name,
                 Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size(), failed, LoadAverage());
      if (all_alone.empty())
        first_alone_p99 = Percentile(ms, 0.99);
      all_alone.insert(all_alone.end(), ms.begin(), ms.end());
      good &= failed == 0;
    };
    alone_window("alone");
    base = FiguresOf(svc.pid());
    fmt::print("baseline: {}\n", Show(base));

    std::vector<double> all_load;
    for (int r = 1; r <= f.rounds; ++r) {
      if (r > 1)
        alone_window(fmt::format("alone before round {}", r));
      Tally t;
      WithLoad(f, svc.pipe(), t, Clock::now() + std::chrono::seconds(f.seconds), [](Load&) {});
      auto [ms, probe_failed] = probe.Take();
      all_load.insert(all_load.end(), ms.begin(), ms.end());
      std::this_thread::sleep_for(1500ms);  // the service's connections wind down
      Figures fig = FiguresOf(svc.pid());
      rounds.push_back(fig);
      std::string answers;
      int64_t failures = 0;
      for (int k = 0; k < kKinds; ++k) {
        answers += fmt::format("{}{} {}", k ? ", " : "", kKindNames[k], t.answers[k].load());
        failures += t.failures[k].load();
      }
      fmt::print("round {}: answers {}; failures {}\n", r, answers, failures);
      for (const auto& line : t.first_failures)
        fmt::print("  failure {}\n", line);
      fmt::print("round {}: probe p50 {:.3f} ms, p99 {:.3f} ms ({} calls, {} failures); {}; {}\n",
                 r, Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size(), probe_failed, Show(fig),
                 LoadAverage());
      good &= failures == 0 && probe_failed == 0;
      (void)probe.Take();
    }
    load_p99 = Percentile(all_load, 0.99);
    alone_p99 = Percentile(all_alone, 0.99);
    probe.Stop();
    const Figures& first = rounds.front();
    const Figures& last = rounds.back();
    const bool rss_ok = last.rss_mib <= 2 * first.rss_mib && last.rss_mib <= 64;
    const bool back = last.fds == base.fds && last.threads == base.threads;
    const bool ratio_ok = load_p99 <= 5 * alone_p99;
    fmt::print("memory: VmRSS after round {} / after round 1 = {:.2f} ({:.1f} MiB) [{}]\n",
               f.rounds, last.rss_mib / first.rss_mib, last.rss_mib, rss_ok ? "ok" : "FAIL");
    fmt::print("baseline again: descriptors {} -> {}, threads {} -> {} [{}]\n", base.fds, last.fds,
               base.threads, last.threads, back ? "ok" : "FAIL");
    fmt::print(
        "probe: p99 under load {:.3f} ms / alone {:.3f} ms = {:.2f} [{}] (alone in the first "
        "window only: {:.3f} ms, {:.2f})\n",
        load_p99, alone_p99, load_p99 / alone_p99, ratio_ok ? "ok" : "FAIL", first_alone_p99,
        load_p99 / first_alone_p99);
    good &= rss_ok && back && ratio_ok;

    // The first stop is this service's, under the load.
    if (f.stops > 0)
      good &= StopUnderLoad(f, svc, 1, 2s);
  }
  for (int n = 2; n <= f.stops; ++n) {
    Service svc(f, fmt::format("{}/stop-{}", dir, n));
    if (svc.pid() <= 0 || !svc.Ready()) {
      fmt::print("stop {}: the service did not start\n", n);
      good = false;
      continue;
    }
    good &= StopUnderLoad(f, svc, n, 3s);
  }
  fmt::print("{}\n", good ? "pipe-load: every figure within its bound" : "pipe-load: FAIL");
  return good ? 0 : 1;
}
