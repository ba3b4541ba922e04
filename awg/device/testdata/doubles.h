// Test doubles of the device's surroundings: an adapter in memory, a bind that captures what is
// sent and whose receive functions block until it closes, a send path that records its calls,
// and the thread count of the process.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "awg/conn/std_net_bind.h"
#include "awg/device/device.h"
#include "awg/tun/tun.h"

namespace awg::device::testing {

// An adapter whose Read blocks until it is closed or the test makes it fail.
class MemoryTun final : public tun::Device {
 public:
  explicit MemoryTun(zivo::base::Result<int> mtu = 1420) : mtu_(std::move(mtu)) {}

  zivo::base::Result<int> Read(std::span<const std::span<uint8_t>>, std::span<int>,
                               size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || failure_; });
    if (failure_)
      return zivo::base::Fail(*failure_);
    return zivo::base::Fail(tun::kErrClosed);
  }
  tun::WriteResult Write(std::span<const std::span<const uint8_t>> buffers, size_t) override {
    return {static_cast<int>(buffers.size()), std::nullopt};
  }
  zivo::base::Result<int> MTU() override { return mtu_; }
  zivo::base::BoundedQueue<tun::Event>& Events() override { return events_; }
  int BatchSize() override { return 1; }
  zivo::base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    closed_ = true;
    events_.Close();
    cv_.notify_all();
    return {};
  }

  // The next Read (and every one after) fails with `err`.
  void FailRead(zivo::base::Error err) {
    std::lock_guard lock(mu_);
    failure_ = std::move(err);
    cv_.notify_all();
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  zivo::base::Result<int> mtu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<zivo::base::Error> failure_;
  int closes_ = 0;
  zivo::base::BoundedQueue<tun::Event> events_{10};
};

// A bind without sockets: Open hands out receive functions ("v4", "v6" by default) that block
// until Close, Send records, and each step can be made to fail.
class CapturingBind final : public conn::Bind {
 public:
  struct Sent {
    std::vector<size_t> sizes;
    std::string to;
  };

  int BatchSize() override { return 1; }
  zivo::base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    open_ = false;
    ++generation_;
    cv_.notify_all();
    return {};
  }
  zivo::base::Result<Opened> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    ++opens_;
    if (open_)
      return zivo::base::Fail(conn::kErrBindAlreadyOpen);
    if (openError)
      return zivo::base::Fail(*openError);
    open_ = true;
    Opened opened;
    opened.port = port != 0 ? port : 40000;
    for (const std::string& name : receiveNames) {
      opened.receive.emplace_back(
          [this, gen = generation_](
              std::span<const std::span<uint8_t>>, std::span<int>,
              std::span<std::shared_ptr<conn::Endpoint>>) -> zivo::base::Result<int> {
            std::unique_lock lock(mu_);
            ++receiving_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return generation_ != gen; });
            --receiving_;
            lock.unlock();
            if (onClosedReceive)
              onClosedReceive();
            return zivo::base::Fail(conn::kErrNetClosed);
          },
          name);
    }
    return opened;
  }
  zivo::base::Result<std::shared_ptr<conn::Endpoint>> ParseEndpoint(
      std::string_view text) override {
    return parser_.ParseEndpoint(text);
  }
  zivo::base::Result<void> Send(std::span<const std::span<const uint8_t>> datagrams,
                                const conn::Endpoint& endpoint) override {
    std::lock_guard lock(mu_);
    if (sendError)
      return zivo::base::Fail(*sendError);
    Sent s{{}, endpoint.DstToString()};
    for (const auto& d : datagrams)
      s.sizes.push_back(d.size());
    sent_.push_back(std::move(s));
    return {};
  }
  zivo::base::Result<void> SetMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    marks_.push_back(mark);
    if (markError)
      return zivo::base::Fail(*markError);
    return {};
  }

  // Blocks until `n` receive functions wait in a receive.
  void AwaitReceiving(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return receiving_ == n; });
  }
  int Receiving() {
    std::lock_guard lock(mu_);
    return receiving_;
  }
  bool IsOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }
  int Opens() {
    std::lock_guard lock(mu_);
    return opens_;
  }
  std::vector<Sent> SentDatagrams() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<uint32_t> Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

  // Set before the call they affect, while the device is not using the bind.
  std::optional<zivo::base::Error> openError;
  std::optional<zivo::base::Error> markError;
  std::optional<zivo::base::Error> sendError;
  std::vector<std::string> receiveNames{"v4", "v6"};
  // Runs on a receive routine woken by Close, before its receive returns: what a routine blocked
  // on a full queue waits for.
  std::function<void()> onClosedReceive;

 private:
  conn::StdNetBind parser_;  // never opened: its endpoints and their texts
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int opens_ = 0;
  int closes_ = 0;
  int receiving_ = 0;
  uint64_t generation_ = 0;
  std::vector<Sent> sent_;
  std::vector<uint32_t> marks_;
};

// Records every send operation as "op peer" ("initiation" and "retry" for the two kinds of
// initiation). With `actAsSendPath` it also does what the send path does for the timers around
// an initiation: a new series resets the attempts, and every initiation arms the retransmission.
class RecordingSendPath final : public SendPath {
 public:
  void SendKeepalive(Peer& peer) override { Add("keepalive", peer); }
  zivo::base::Result<void> SendHandshakeInitiation(Peer& peer, bool isRetry) override {
    Add(isRetry ? "retry" : "initiation", peer);
    if (actAsSendPath) {
      if (!isRetry) {
        peer.timers.handshakeAttempts = 0;
        peer.timers.maxHandshakeAttempts = peer.device->MaxHandshakeAttemps();
      }
      peer.TimersHandshakeInitiated();
    }
    return {};
  }
  void SendStagedPackets(Peer& peer) override { Add("staged", peer); }
  void FlushStagedPackets(Peer& peer) override { Add("flush", peer); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::pair<std::string, zivo::base::SteadyTime>> TimedCalls() {
    std::lock_guard lock(mu_);
    return timed_;
  }
  int Count(std::string_view op) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_)
      n += c.starts_with(std::string(op) + " ");
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    timed_.clear();
  }

  bool actAsSendPath = false;
  // Runs inside every call, after it is recorded.
  std::function<void(Peer&)> onCall;

 private:
  void Add(std::string_view op, Peer& peer) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(op) + " " + peer.String());
      timed_.emplace_back(std::string(op), peer.device->clock.Steady());
    }
    if (onCall)
      onCall(peer);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, zivo::base::SteadyTime>> timed_;
};

// Calls `fn` with the id of each thread of this process.
inline void ForEachThread(const std::function<void(pid_t tid)>& fn) {
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.')
        fn(std::atoi(e->d_name));
    }
    closedir(d);
  }
}

// The threads of this process.
inline int ThreadCount() {
  int n = 0;
  ForEachThread([&](pid_t) { ++n; });
  return n;
}

// The threads of this process that run with scheduling policy `policy`.
inline int ThreadCountWithPolicy(int policy) {
  int n = 0;
  ForEachThread([&](pid_t tid) { n += sched_getscheduler(tid) == policy; });
  return n;
}

// The thread count to compare with once a test has started and ended threads. The process's
// first thread creation may start a sanitizer's own thread, so one is made and joined first;
// the count is taken once that thread has left the task list, which it does a moment after its
// join (on a loaded machine long enough to be counted, and the baseline one too high).
inline int BaselineThreadCount() {
  pid_t tid = 0;
  std::thread([&] { tid = gettid(); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ThreadCount();
}

// Each thread of this process as "tid policy state syscall", for a count that did not come.
inline std::string ThreadList() {
  std::string out;
  ForEachThread([&](pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string stat, syscall;
    std::getline(std::ifstream(task + "/stat"), stat);
    std::getline(std::ifstream(task + "/syscall"), syscall);
    // The state follows the command name, which may hold blanks and parentheses.
    const size_t paren = stat.rfind(')');
    const std::string state =
        paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
    out += "\n  " + std::to_string(tid) + " policy " + std::to_string(sched_getscheduler(tid)) +
           " state " + state + " syscall " + syscall.substr(0, syscall.find(' '));
  });
  return out;
}

// A joined thread leaves the task list a moment after the join returns, so a count is awaited;
// false, with the count last seen, when it does not come within the watchdog.
inline bool AwaitCount(const std::function<int()>& count, int n,
                       std::chrono::seconds watchdog = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + watchdog;
  for (int seen; (seen = count()) != n;) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "awaited a count of " << n << ", still " << seen;
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}
inline bool AwaitThreadCount(int n, std::chrono::seconds watchdog = std::chrono::seconds(20)) {
  if (AwaitCount(ThreadCount, n, watchdog))
    return true;
  ADD_FAILURE() << "the threads:" << ThreadList();
  return false;
}

}  // namespace awg::device::testing
