// A token bucket per source address for handshake messages: 20 a second with a burst of 5.
//
// Allow may be called from any thread, also after Close (it then still answers and never
// blocks). Entries idle for more than 1 s are removed by a cleanup thread that ticks every second
// on the injected clock while the table is not empty. Lock order: the table lock, then an
// entry's lock or the cleanup's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/clock/clock.h"
#include "base/netaddr/netaddr.h"

namespace awg::ratelimiter {

inline constexpr int64_t kPacketsPerSecond = 20;
inline constexpr int64_t kPacketsBurstable = 5;
inline constexpr int64_t kPacketCost = 1'000'000'000 / kPacketsPerSecond;  // ns of tokens
inline constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;

class Ratelimiter {
 public:
  explicit Ratelimiter(zivo::base::Clock& clock = zivo::base::RealClock());
  // Closes and waits for the cleanup thread.
  ~Ratelimiter();
  Ratelimiter(const Ratelimiter&) = delete;
  Ratelimiter& operator=(const Ratelimiter&) = delete;

  // Starts over with an empty table and a new cleanup thread (the previous one is ended).
  void Init();
  // Whether a handshake message from `address` (the address alone, without port or zone; an
  // IPv4 address and the same address mapped into IPv6 are different sources) may be processed.
  bool Allow(const zivo::base::IpAddr& address);
  // Ends the cleanup thread. Does not wait for it (the destructor does).
  void Close();

  // The number of sources in the table, for tests and diagnostics.
  size_t Size();

 private:
  struct Entry {
    std::mutex mu;
    zivo::base::SteadyTime lastTime;
    int64_t tokens = 0;  // ns
  };

  // Refills the entry's tokens for the time passed and takes one message's worth if it can.
  bool Take(Entry& entry);
  void Cleanup();
  // Removes entries idle for more than 1 s; true when the table is then empty.
  bool RemoveIdle();
  // Wakes the cleanup thread to start ticking. Never blocks beyond a short lock.
  void Kick();

  zivo::base::Clock& clock_;

  std::shared_mutex mu_;  // the table
  std::unordered_map<std::string, std::unique_ptr<Entry>> table_;

  // In place of a signal channel: a flag and a condition variable, so that waking the cleanup
  // thread never blocks, also once it has ended.
  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  bool kicked_ = false;
  bool closed_ = true;
  std::thread cleanup_;
};

}  // namespace awg::ratelimiter
