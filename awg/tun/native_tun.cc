/*
 * Presents a wintun adapter and its packet session as a packet device. Read drains the receive
 * ring into caller buffers and Write hands packets to the session, and both feed one rate meter
 * that decides whether an empty Read spins before sleeping on the read event. Each public call
 * enters through a Call guard counted in running_. Close sets the closed bit, wakes a sleeping
 * reader and waits for the count to drain before freeing session and adapter.
 */
#include "awg/tun/native_tun.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace awg::tun {

namespace wintun = zivo::platform::wintun;
using zivo::base::Fail;
using zivo::base::Wrap;

namespace {

constexpr std::uint32_t kRingCapacity = 0x800000;
constexpr int kDefaultMTU = 1420;
constexpr std::uint64_t kSpinRate = 100'000'000;  // bytes per second: 800 Mbit/s
constexpr std::int64_t kSpinTime = 12'500;        // ns
// One second in nanoseconds: spinning only counts as worthwhile while the rate window began no
// longer ago than this.
constexpr std::int64_t kRateFresh = 1'000'000'000;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex tunnel_type_mu;
std::string& tunnel_type() {
  static std::string type = "WireGuard";
  return type;
}

}  // namespace

void SetTunnelType(std::string type) {
  std::lock_guard lock(tunnel_type_mu);
  tunnel_type() = std::move(type);
}

std::string TunnelType() {
  std::lock_guard lock(tunnel_type_mu);
  return tunnel_type();
}

// One Read, Write or LUID in progress. Entering after Close began fails, so Close's wait for the
// count to drain cannot be joined by a late call.
class NativeTun::Call {
 public:
  // The count rises even when the closed bit is already set, so a refused call must still take
  // itself back out through LeaveClosing, which also wakes Close if it was the last one.
  explicit Call(NativeTun& t) : t_(t), entered_((t.running_.fetch_add(1) & kClosed) == 0) {
    if (!entered_)
      t_.LeaveClosing();
  }
  ~Call() {
    if (entered_)
      t_.Leave();
  }
  explicit operator bool() const { return entered_; }

 private:
  NativeTun& t_;
  bool entered_;
};

void NativeTun::Leave() {
  std::uint32_t r = running_.load();
  // While Close has not begun, the count drops without the lock. A failed exchange reloads r, and
  // if the closed bit appeared meanwhile the loop ends and the locked path is taken.
  while ((r & kClosed) == 0) {
    if (running_.compare_exchange_weak(r, r - 1))
      return;
  }
  LeaveClosing();
}

void NativeTun::LeaveClosing() {
  std::lock_guard lock(close_mu_);
  running_.fetch_sub(1);
  drained_.notify_all();
}

NativeTun::NativeTun(std::unique_ptr<wintun::Adapter> adapter,
                     std::unique_ptr<wintun::Session> session, int mtu)
    : wt_(std::move(adapter)),
      session_(std::move(session)),
      read_wait_(&session_->GetReadWaitEvent()),
      forced_mtu_(mtu) {}

NativeTun::~NativeTun() {
  Close();
}

Result<int> NativeTun::Read(std::span<const std::span<std::uint8_t>> buffers, std::span<int> sizes,
                            std::size_t offset) {
  Call call(*this);
  if (!call)
    return Fail(kErrClosed);
  if (buffers.empty() || sizes.empty())
    return Fail(Error("Read needs a buffer and a size slot"));
  // Example: 4 buffers, 3 size slots and the batch limit of 128 give room for 3 packets.
  const std::size_t room_for = std::min({buffers.size(), sizes.size(), std::size_t{kBatchSize}});
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  // The first packet is waited for; the ones after it only taken while they are already there.
  for (;;) {
    if (Closing())
      return Fail(kErrClosed);
    const std::int64_t start = Now();
    // Spin only when the last measured rate is at least 100 MB/s and its window started at most a
    // second ago, so a burst long past does not keep the reader busy.
    const bool spin = rate_.Current() >= kSpinRate && start - rate_.NextStartTime() <= kRateFresh;
    for (;;) {
      if (Closing())
        return Fail(kErrClosed);
      // A failure kept from the previous call is answered before the ring is asked again, and it
      // is cleared as it is taken.
      auto packet =
          deferred_
              ? Result<std::span<const std::uint8_t>>(Fail(*std::exchange(deferred_, std::nullopt)))
              : session_->ReceivePacket();
      if (packet) {
        const std::span<std::uint8_t> buf = buffers[count];
        // An offset at or past the buffer's end leaves no room; the packet is still taken and
        // released, with size 0.
        const std::size_t room = buf.size() > offset ? buf.size() - offset : 0;
        const std::size_t n = std::min(packet->size(), room);
        if (n > 0)
          std::memcpy(buf.data() + offset, packet->data(), n);
        sizes[count++] = static_cast<int>(n);
        bytes += n;
        // The packet goes back to the session right after the copy, so no packet stays held across
        // calls.
        session_->ReleaseReceivePacket(*packet);
        if (count < room_for)
          continue;
        break;
      }
      if (count > 0) {
        // What was taken is handed out first; a failure waits for the next call.
        if (packet.error().Code() != wintun::kErrorNoMoreItems)
          deferred_ = packet.error();
        break;
      }
      switch (packet.error().Code().value_or(0)) {
        case wintun::kErrorNoMoreItems:
          // Yielding repeats the receive for up to 12.5 microseconds from the start of this pass.
          // After that, or without spin, the switch is left to sleep on the event.
          if (!spin || Now() - start >= kSpinTime)
            break;
          std::this_thread::yield();
          continue;
        case wintun::kErrorHandleEof:
          return Fail(kErrClosed);
        case wintun::kErrorInvalidData:
          return Fail(Error("Send ring corrupt"));
        default:
          return Fail(Wrap(packet.error(), "Read failed"));
      }
      // Nothing came while spinning was worth it: sleep until the ring or Close signals.
      if (auto w = read_wait_->Wait(); !w)
        return Fail(Wrap(w.error(), "Read failed"));
      break;
    }
    if (count > 0)
      break;
  }
  rate_.Update(bytes, Now());
  return static_cast<int>(count);
}

WriteResult NativeTun::Write(std::span<const std::span<const std::uint8_t>> buffers,
                             std::size_t offset) {
  Call call(*this);
  if (!call)
    return {0, kErrClosed};
  // The packets without their offsets, in a list each writing thread keeps for itself.
  thread_local std::vector<std::span<const std::uint8_t>> packets;
  packets.clear();
  std::uint64_t bytes = 0;
  for (const auto buf : buffers) {
    packets.push_back(buf.size() > offset ? buf.subspan(offset) : buf.subspan(buf.size()));
    bytes += packets.back().size();
  }
  // Bytes are counted before sending, so a failed send still raises the measured rate.
  rate_.Update(bytes, Now());
  auto sent = session_->SendPackets(packets);
  if (!sent.error)
    return {static_cast<int>(buffers.size()), std::nullopt};
  const int handled = static_cast<int>(sent.handled);
  if (sent.error->Code() == wintun::kErrorHandleEof)
    return {handled, kErrClosed};
  return {handled, Wrap(*sent.error, "Write failed")};
}

Result<void> NativeTun::Close() {
  // fetch_or both sets the bit and reports whether it was already set, so only the first Close
  // goes on to free anything.
  if (running_.fetch_or(kClosed) & kClosed)
    return {};
  read_wait_->Set();
  {
    std::unique_lock lock(close_mu_);
    // running_ equal to kClosed means the closed bit is set and no call is in progress.
    drained_.wait(lock, [this] { return running_.load() == kClosed; });
  }
  session_.reset();
  wt_.reset();
  events_.Close();
  return {};
}

std::uint64_t NativeTun::LUID() {
  Call call(*this);
  if (!call)
    return 0;
  return wt_->GetAdapterLUID();
}

Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    std::string_view name, const std::optional<wintun::Guid>& guid, int mtu) {
  return CreateTUNWithRequestedGUID(wintun::NativeDriver(), name, guid, mtu);
}

Result<std::unique_ptr<NativeTun>> CreateTUNWithRequestedGUID(
    wintun::Driver& driver, std::string_view name, const std::optional<wintun::Guid>& guid,
    int mtu) {
  auto adapter = driver.CreateAdapter(name, TunnelType(), guid);
  if (!adapter)
    return Fail(Wrap(adapter.error(), "Error creating interface"));
  // Example: mtu 0 or -1 becomes 1420, while 1 is kept; the value used is also what MTU reports
  // later.
  const int forced = mtu < 1 ? kDefaultMTU : mtu;
  // The adapter is released on each way out below by its owner going out of scope.
  if (auto r = (*adapter)->SetMTU(forced); !r)
    return Fail(Wrap(r.error(), "Error setting MTU"));
  auto session = (*adapter)->StartSession(kRingCapacity);
  if (!session)
    return Fail(Wrap(session.error(), "Error starting session"));
  return std::unique_ptr<NativeTun>(
      new NativeTun(std::move(*adapter), std::move(*session), forced));
}

}  // namespace awg::tun
