/*
 * Rate-limits handshake messages with one token bucket per source, counted in nanoseconds of
 * credit. Allow looks entries up under the shared table lock and inserts under the exclusive one.
 * The first insert into an empty table kicks the cleanup thread, which then sweeps idle entries
 * every second and sleeps again once a sweep leaves the table empty.
 */
#include "awg/ratelimiter/ratelimiter.h"

#include <algorithm>
#include <chrono>

namespace awg::ratelimiter {

using zivo::base::SteadyTime;

namespace {

constexpr auto kCleanupInterval = std::chrono::seconds(1);

std::string Key(const zivo::base::IpAddr& address) {
  auto bytes = address.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

Ratelimiter::Ratelimiter(zivo::base::Clock& clock) : clock_(clock) {}

Ratelimiter::~Ratelimiter() {
  Close();
  if (cleanup_.joinable())
    cleanup_.join();
}

void Ratelimiter::Init() {
  // Ends and joins any earlier cleanup thread first, so no old sweep runs on the new table.
  Close();
  if (cleanup_.joinable())
    cleanup_.join();
  {
    std::unique_lock lock(mu_);
    table_.clear();
  }
  {
    std::lock_guard lock(cleanup_mu_);
    closed_ = false;
    kicked_ = false;
  }
  // Started after closed_ is reset, so the new thread does not exit on the earlier Close.
  cleanup_ = std::thread([this] { Cleanup(); });
}

void Ratelimiter::Close() {
  std::lock_guard lock(cleanup_mu_);
  closed_ = true;
  cleanup_cv_.notify_all();
}

void Ratelimiter::Kick() {
  std::lock_guard lock(cleanup_mu_);
  kicked_ = true;
  cleanup_cv_.notify_all();
}

bool Ratelimiter::Allow(const zivo::base::IpAddr& address) {
  std::string key = Key(address);
  {
    // Held while the entry is used: only the cleanup removes entries, under the write lock.
    std::shared_lock lock(mu_);
    auto it = table_.find(key);
    if (it != table_.end())
      return Take(*it->second);
  }
  std::unique_lock lock(mu_);
  // Another thread may have made it since the look-up above.
  auto [it, inserted] = table_.try_emplace(key);
  if (!inserted)
    return Take(*it->second);
  it->second = std::make_unique<Entry>();
  it->second->lastTime = clock_.Steady();
  // The first message is paid at once: 250 ms of credit less 50 ms leaves enough for four more.
  it->second->tokens = kMaxTokens - kPacketCost;
  if (table_.size() == 1)
    Kick();
  return true;
}

bool Ratelimiter::Take(Entry& entry) {
  std::lock_guard lock(entry.mu);
  SteadyTime now = clock_.Steady();
  entry.tokens +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.lastTime).count();
  entry.lastTime = now;
  entry.tokens = std::min(entry.tokens, kMaxTokens);
  // Strictly greater: a bucket holding exactly one message's 50 ms refuses it, so a full bucket
  // allows four in a row.
  if (entry.tokens > kPacketCost) {
    entry.tokens -= kPacketCost;
    return true;
  }
  return false;
}

size_t Ratelimiter::Size() {
  std::shared_lock lock(mu_);
  return table_.size();
}

bool Ratelimiter::RemoveIdle() {
  std::unique_lock lock(mu_);
  SteadyTime now = clock_.Steady();
  std::erase_if(table_, [&](auto& kv) {
    std::lock_guard entry(kv.second->mu);
    return now - kv.second->lastTime > kCleanupInterval;
  });
  return table_.empty();
}

void Ratelimiter::Cleanup() {
  std::unique_lock lock(cleanup_mu_);
  bool ticking = false;
  SteadyTime next{};
  while (true) {
    if (!ticking) {
      clock_.WaitUntil(lock, cleanup_cv_, SteadyTime::max(), [&] { return closed_ || kicked_; });
      if (closed_)
        return;
      kicked_ = false;
      ticking = true;
      next = clock_.Steady() + kCleanupInterval;
      continue;
    }
    // True means a kick or Close came before the deadline; false means the tick is due.
    bool woken = clock_.WaitUntil(lock, cleanup_cv_, next, [&] { return closed_ || kicked_; });
    if (closed_)
      return;
    if (woken) {
      // A kick while ticking restarts the ticker.
      kicked_ = false;
      next = clock_.Steady() + kCleanupInterval;
      continue;
    }
    // Released around the sweep, which takes the table lock, so a Kick made under the table lock
    // cannot deadlock against it.
    lock.unlock();
    bool empty = RemoveIdle();
    lock.lock();
    // Stepped from the scheduled time rather than from now, which keeps ticks one second apart.
    next += kCleanupInterval;
    if (empty)
      ticking = false;
  }
}

}  // namespace awg::ratelimiter
