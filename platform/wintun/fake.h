// An in-memory wintun driver for tests: the exports of wintun.h over a receive ring that the test
// fills and a send ring that it drains, with every answer a caller must handle (259, 38, 13, 111,
// any other error, a full ring) available on demand.
//
// Thread-safe: the code under test calls in from its threads while the test steers from its own.
// One FakeDriver stands for one adapter at a time; it must outlive what it hands out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wintun/wintun.h"

namespace zivo::platform::wintun {

class FakeDriver final : public Driver {
 public:
  FakeDriver();
  ~FakeDriver() override;

  base::Result<std::unique_ptr<Adapter>> CreateAdapter(
      std::string_view name, std::string_view tunnel_type,
      const std::optional<Guid>& requested_guid) override;
  void SetLogger(Logger logger) override;
  base::Result<void> DeleteDriver() override;

  // The next CreateAdapter, StartSession or SetMTU fails with `err`.
  void FailCreateAdapter(base::Error err);
  void FailStartSession(base::Error err);
  void FailSetMTU(base::Error err);

  // ReceivePacket answers these in order, then kErrorNoMoreItems while nothing is queued. Queuing
  // signals the read-wait event's waiters.
  void QueuePacket(std::vector<std::uint8_t> packet);
  void QueueReceiveError(base::Error err);

  // While full, AllocateSendPacket answers kErrorBufferOverflow.
  void SetSendRingFull(bool full);
  // The AllocateSendPacket after the next `after` successful ones fails with `err`.
  void QueueSendError(base::Error err, int after = 0);
  // The packets sent so far, in order.
  std::vector<std::vector<std::uint8_t>> Sent() const;

  // Blocks until a caller waits on the read-wait event with nothing to receive, so that a test
  // can act while a reader is parked. The count is of waits begun so far; pass how many to expect.
  void AwaitWaiters(int count) const;

  // What the driver saw.
  struct Record {
    std::string name;
    std::string tunnel_type;
    std::optional<Guid> guid;
    int mtu = 0;  // the last SetMTU
    int adapters_open = 0;
    int sessions_open = 0;
    int packets_held = 0;  // received and not yet released
    // Session calls after its adapter closed, an adapter closed before its session ended, and
    // releases or sends of packets the ring never handed out: each one a use after free in the
    // real library. (Calls on a destroyed session are for the address sanitizer to find.)
    int misuses = 0;
  };
  Record Seen() const;
  // The LUID of the adapter CreateAdapter hands out.
  static constexpr Luid kLuid = 0x2a;

 private:
  class FakeAdapter;
  class FakeSession;
  class FakeEvent;
  struct Answer {
    std::vector<std::uint8_t> packet;
    std::optional<base::Error> error;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Record record_;
  std::optional<base::Error> fail_create_;
  std::optional<base::Error> fail_session_;
  std::optional<base::Error> fail_mtu_;
  std::deque<Answer> receive_;
  std::list<std::vector<std::uint8_t>> held_;     // handed out by ReceivePacket, not yet released
  std::list<std::vector<std::uint8_t>> pending_;  // handed out by AllocateSendPacket, not yet sent
  std::optional<base::Error> send_error_;
  int send_error_after_ = 0;
  bool send_full_ = false;
  std::vector<std::vector<std::uint8_t>> sent_;
  bool event_set_ = false;
  int waits_ = 0;
};

}  // namespace zivo::platform::wintun
