/*
 * Implements the in-memory driver: FakeDriver keeps all state under one mutex and one condition
 * variable, and every adapter, session and event it hands out holds a reference to it and changes
 * that state directly. The test arms one-shot failures, fills the receive queue and reads back
 * Sent and Seen, while the code under test pops queued answers and keeps handed-out buffers in
 * lists matched by data pointer. The condition variable wakes both readers parked in Wait and a
 * test blocked in AwaitWaiters.
 */
#include "platform/wintun/fake.h"

#include <algorithm>

namespace zivo::platform::wintun {

using base::Error;
using base::Fail;
using base::Result;

class FakeDriver::FakeEvent final : public ReadWaitEvent {
 public:
  explicit FakeEvent(FakeDriver& d) : d_(d) {}

  // A wait is counted only when it would block, and the notify lets AwaitWaiters see it; it
  // returns once a packet or error is queued or Set was called. event_set_ is never cleared here,
  // so after one Set every later Wait returns at once until the session is destroyed.
  Result<void> Wait() override {
    std::unique_lock lock(d_.mu_);
    if (d_.receive_.empty() && !d_.event_set_) {
      ++d_.waits_;
      d_.changed_.notify_all();
    }
    d_.changed_.wait(lock, [this] { return !d_.receive_.empty() || d_.event_set_; });
    return {};
  }

  void Set() override {
    std::lock_guard lock(d_.mu_);
    d_.event_set_ = true;
    d_.changed_.notify_all();
  }

 private:
  FakeDriver& d_;
};

class FakeDriver::FakeSession final : public Session {
 public:
  explicit FakeSession(FakeDriver& d) : d_(d), event_(d) {}
  // Clearing event_set_ lets a later session's waits block again.
  ~FakeSession() override {
    std::lock_guard lock(d_.mu_);
    --d_.record_.sessions_open;
    d_.event_set_ = false;
    d_.changed_.notify_all();
  }

  ReadWaitEvent& GetReadWaitEvent() override { return event_; }

  // An empty queue answers kErrorNoMoreItems, and a queued error is consumed and returned. A
  // packet moves into held_, a std::list, so its span stays valid while other packets are added or
  // released.
  Result<std::span<const std::uint8_t>> ReceivePacket() override {
    std::lock_guard lock(d_.mu_);
    CheckAdapterLocked();
    if (d_.receive_.empty())
      return Fail(WindowsError(kErrorNoMoreItems));
    Answer a = std::move(d_.receive_.front());
    d_.receive_.pop_front();
    if (a.error)
      return Fail(std::move(*a.error));
    auto& held = d_.held_.emplace_back(std::move(a.packet));
    d_.record_.packets_held = static_cast<int>(d_.held_.size());
    return std::span<const std::uint8_t>(held);
  }

  // Release is matched by data pointer; a span the fake never handed out is counted as a misuse
  // and changes nothing.
  void ReleaseReceivePacket(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(d_.mu_);
    CheckAdapterLocked();
    auto it = std::find_if(d_.held_.begin(), d_.held_.end(),
                           [&](const auto& p) { return p.data() == packet.data(); });
    if (it == d_.held_.end()) {
      ++d_.record_.misuses;
      return;
    }
    d_.held_.erase(it);
    d_.record_.packets_held = static_cast<int>(d_.held_.size());
  }

  Result<std::span<std::uint8_t>> AllocateSendPacket(std::uint32_t size) override {
    std::lock_guard lock(d_.mu_);
    CheckAdapterLocked();
    // The post-decrement counts down calls: after QueueSendError(e, 1) the first call sees 1,
    // decrements it to 0 and allocates, and the second sees 0, fails with e and disarms. The armed
    // error is checked before the full-ring flag.
    if (d_.send_error_ && d_.send_error_after_-- == 0) {
      Error err = std::move(*d_.send_error_);
      d_.send_error_.reset();
      return Fail(std::move(err));
    }
    if (d_.send_full_)
      return Fail(WindowsError(kErrorBufferOverflow));
    // The new zero-filled buffer of `size` bytes waits in pending_ until SendPacket moves it to
    // sent_.
    return std::span<std::uint8_t>(d_.pending_.emplace_back(size));
  }

  Result<void> SendPacket(std::span<std::uint8_t> packet) override {
    std::lock_guard lock(d_.mu_);
    CheckAdapterLocked();
    auto it = std::find_if(d_.pending_.begin(), d_.pending_.end(),
                           [&](const auto& p) { return p.data() == packet.data(); });
    if (it == d_.pending_.end()) {
      ++d_.record_.misuses;
      return {};
    }
    d_.sent_.push_back(std::move(*it));
    d_.pending_.erase(it);
    return {};
  }

 private:
  // Only counts the misuse; the call still goes on. The caller must hold mu_.
  void CheckAdapterLocked() {
    if (d_.record_.adapters_open == 0)
      ++d_.record_.misuses;
  }

  FakeDriver& d_;
  FakeEvent event_;
};

class FakeDriver::FakeAdapter final : public Adapter {
 public:
  explicit FakeAdapter(FakeDriver& d) : d_(d) {}
  // Closing an adapter while any session is still open counts as a misuse.
  ~FakeAdapter() override {
    std::lock_guard lock(d_.mu_);
    --d_.record_.adapters_open;
    if (d_.record_.sessions_open > 0)
      ++d_.record_.misuses;
  }

  // The ring capacity is ignored, and an armed failure is consumed by one call.
  Result<std::unique_ptr<Session>> StartSession(std::uint32_t) override {
    std::lock_guard lock(d_.mu_);
    if (d_.fail_session_) {
      Error err = std::move(*d_.fail_session_);
      d_.fail_session_.reset();
      return Fail(std::move(err));
    }
    ++d_.record_.sessions_open;
    return std::make_unique<FakeSession>(d_);
  }

  Luid GetAdapterLUID() override {
    std::lock_guard lock(d_.mu_);
    if (d_.record_.adapters_open == 0)
      ++d_.record_.misuses;
    return kLuid;
  }

  // Records the last requested MTU unless an armed failure is consumed first.
  Result<void> SetMTU(int mtu) override {
    std::lock_guard lock(d_.mu_);
    if (d_.fail_mtu_) {
      Error err = std::move(*d_.fail_mtu_);
      d_.fail_mtu_.reset();
      return Fail(std::move(err));
    }
    d_.record_.mtu = mtu;
    return {};
  }

 private:
  FakeDriver& d_;
};

FakeDriver::FakeDriver() = default;
FakeDriver::~FakeDriver() = default;

// An armed failure is consumed without recording the name or opening an adapter.
Result<std::unique_ptr<Adapter>> FakeDriver::CreateAdapter(std::string_view name,
                                                           std::string_view tunnel_type,
                                                           const std::optional<Guid>& guid) {
  std::lock_guard lock(mu_);
  if (fail_create_) {
    Error err = std::move(*fail_create_);
    fail_create_.reset();
    return Fail(std::move(err));
  }
  record_.name = name;
  record_.tunnel_type = tunnel_type;
  record_.guid = guid;
  ++record_.adapters_open;
  return std::make_unique<FakeAdapter>(*this);
}

void FakeDriver::SetLogger(Logger) {}
Result<void> FakeDriver::DeleteDriver() {
  return {};
}

// Each of these replaces any error armed before and not yet consumed.
void FakeDriver::FailCreateAdapter(Error err) {
  std::lock_guard lock(mu_);
  fail_create_ = std::move(err);
}

void FakeDriver::FailStartSession(Error err) {
  std::lock_guard lock(mu_);
  fail_session_ = std::move(err);
}

void FakeDriver::FailSetMTU(Error err) {
  std::lock_guard lock(mu_);
  fail_mtu_ = std::move(err);
}

// The notify wakes readers parked in Wait.
void FakeDriver::QueuePacket(std::vector<std::uint8_t> packet) {
  std::lock_guard lock(mu_);
  receive_.push_back(Answer{.packet = std::move(packet)});
  changed_.notify_all();
}

void FakeDriver::QueueReceiveError(Error err) {
  std::lock_guard lock(mu_);
  receive_.push_back(Answer{.error = std::move(err)});
  changed_.notify_all();
}

void FakeDriver::SetSendRingFull(bool full) {
  std::lock_guard lock(mu_);
  send_full_ = full;
}

// Replaces both the armed error and its countdown.
void FakeDriver::QueueSendError(Error err, int after) {
  std::lock_guard lock(mu_);
  send_error_ = std::move(err);
  send_error_after_ = after;
}

std::vector<std::vector<std::uint8_t>> FakeDriver::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

// waits_ only grows, so a count already reached returns at once.
void FakeDriver::AwaitWaiters(int count) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return waits_ >= count; });
}

FakeDriver::Record FakeDriver::Seen() const {
  std::lock_guard lock(mu_);
  return record_;
}

}  // namespace zivo::platform::wintun
