// The tunnel device: one layer-3 adapter and one UDP bind joined to a set of peers, with the
// shared tables, queues, pools and worker routines of the data plane, and its text configuration.
//
//   auto dev = NewDevice(tun, bind, logger);   // Down, workers running
//   ZIVO_TRY(dev->IpcSet(text));               // key, peers, obfuscation settings
//   ZIVO_TRY(dev->Up());                       // bind open, peers started
//   auto stats = dev->IpcGet();                // settings and counters as text
//   dev->Close();                              // every routine joined; also on destruction
//
// States: Down (initial) ⇄ Up, either → Closed (final). Threads: 3 × N workers, the TUN reader,
// the TUN event reader, the rate limiter's cleanup and the executor of the peer timers run from
// NewDevice to Close; one receive routine per receive function of the bind while Up; two per
// running peer. Every public call may come from any thread; Close from one of the device's own
// routines hands the work to a separate thread, which the destructor waits for.
//
// Lock order: state mutex → ipcMutex → a peer's state → its timers' running locks → bind change
// → net → staticIdentity → peers → a peer's handshake → its keypairs → the index table; endpoint,
// allowed IPs, cookie, limiter and queue locks are leaves. A peer's Stop waits for its routines
// and timer functions, which send (net) and make initiations (staticIdentity), and a private-key
// change waits for `peers` while it holds staticIdentity: so Start and Stop are never called with
// net, staticIdentity or peers held, and a removed peer leaves the map before it is stopped.
// Receive routines are joined under the bind change lock alone, never under `net`: a routine may
// wait on a full queue whose reader waits for `net` to send.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "awg/conn/conn.h"
#include "awg/device/allowed_ips.h"
#include "awg/device/core.h"
#include "awg/device/executor.h"
#include "awg/device/logger.h"
#include "awg/device/peer.h"
#include "awg/device/pools.h"
#include "awg/device/queues.h"
#include "awg/device/send_path.h"
#include "awg/ipc/ipc.h"
#include "awg/ratelimiter/ratelimiter.h"
#include "awg/tun/tun.h"
#include "base/clock/clock.h"
#include "base/random/random.h"
#include "base/sync/rwmutex.h"

namespace awg::device {

enum class DeviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
// "Down", "Up", "Closed"; "deviceState(7)" for any other value.
std::string ToString(DeviceState s);

// A device holds at most this many peers.
inline constexpr size_t kMaxPeers = 65536;

// What a device is made with besides its adapter, bind and logger; the defaults are the
// machine's. A clock or source given here must outlive the device and its peers.
struct DeviceOptions {
  zivo::base::Clock* clock = nullptr;          // RealClock()
  zivo::base::SecureRandom* secure = nullptr;  // Secure()
  zivo::base::FastRandom* fast = nullptr;      // Fast()
  // The processors this process may run on, asked again as they can change; null: the machine's.
  std::function<int()> processorCount;
  // N, the workers of each kind; 0: processorCount() at NewDevice.
  int workers = 0;
  // Where a batch is sealed or opened: kAuto asks for the processors this process may run on, at
  // most once a second (they can change under it), and keeps a batch on the thread that made it
  // while they are two or fewer: there every CPU is busy with the routines and the programs at
  // either end of the tunnel, and a worker's wake-up costs more than its parallel work saves. A
  // batch sealed or opened in place is also sent or delivered in place when the peer's routine
  // is not at it (Peer::SendReadyInPlace, DeliverReadyInPlace).
  enum class CryptoPlace { kAuto, kWorkers, kInPlace } cryptoPlace = CryptoPlace::kAuto;
  // The executor threads of the peer timers.
  int timerThreads = 2;
  // Null: DataSendPath().
  std::shared_ptr<SendPath> sendPath;
  // For tests: a lower limit of peers.
  size_t maxPeers = kMaxPeers;
};

class Device;

// Never fails: a device with no key and no peer, Down, its workers running. Both the adapter
// and the bind are closed by Close.
std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                  std::shared_ptr<conn::Bind> bind, Logger log,
                                  const DeviceOptions& options = {});

class Device final : public DeviceCore {
 public:
  // Use NewDevice.
  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
         const DeviceOptions& options);
  ~Device();  // Close, and waits for a Close handed to a separate thread
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // --- Life cycle ---------------------------------------------------------------------------

  // The only way between Up and Down. Up opens the bind, starts the receive routines and every
  // peer (with one keepalive for each peer with a persistent keepalive); when that fails the
  // device is Down again and the bind's error is returned. Down closes the bind and stops every
  // peer; configuration, peers and keys stay. On a closed device: logged, success.
  zivo::base::Result<void> ChangeState(DeviceState want);
  zivo::base::Result<void> Up() { return ChangeState(DeviceState::Up); }
  zivo::base::Result<void> Down() { return ChangeState(DeviceState::Down); }
  // Ends the device for good: closes the adapter and the bind, removes every peer and joins every
  // routine. Idempotent; blocks until done unless called from one of the device's routines.
  void Close();

  DeviceState State() const { return static_cast<DeviceState>(state_.state.load()); }
  bool IsUp() const { return State() == DeviceState::Up; }
  bool IsClosed() const { return State() == DeviceState::Closed; }
  // The MTU read from the adapter when the device was made.
  int MTU() const { return tun_.mtu.load(std::memory_order_relaxed); }
  // The larger of the bind's and the adapter's batch sizes.
  int BatchSize() const;

  // --- Identity and peers -------------------------------------------------------------------

  // Clamped by the caller. Drops a peer whose public key is the new one's; re-derives every
  // other peer's static-static product and expires its current keypairs. Nothing when the key is
  // already set.
  void SetPrivateKey(const NoisePrivateKey& sk);
  // Errors: "device closed", "too many peers", "adding existing peer". Not started.
  zivo::base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  // Removes the peer with its allowed IPs, then stops it; nothing when absent.
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  size_t PeerCount();

  // --- Bind ---------------------------------------------------------------------------------

  // Closes the bind and, when Up, opens it again on the configured port and starts one receive
  // routine per receive function. On an open failure the port is 0 afterwards; on a mark
  // failure the bind is closed again and the port is 0.
  zivo::base::Result<void> BindUpdate();
  zivo::base::Result<void> BindSetMark(uint32_t mark);
  zivo::base::Result<void> BindClose();

  // Whether the handshake workers should ask for cookies: 128 or more handshakes queued, and for
  // 1 s of steady time after that was last seen. Lock-free.
  bool IsUnderLoad();

  // --- Text configuration -------------------------------------------------------------------

  // Applies a set text: lines "key=value", device keys first, then a section per
  // "public_key"; a blank line or the end of the input ends it. A failing line stops the set
  // (what earlier lines applied stays); every failure is logged once through Errorf.
  ipc::Result<void> IpcSetOperation(std::istream& in);
  ipc::Result<void> IpcSet(std::string_view text);
  // Writes the settings, the peers and their counters in one write. The text holds the private
  // key: never log it.
  ipc::Result<void> IpcGetOperation(std::ostream& out);
  ipc::Result<std::string> IpcGet();

  // --- Time values of the timings (each from the settings at the moment of the call) ----------

  zivo::base::Duration RekeyMinTimeout() const;
  zivo::base::Duration KeychainExpireTime() const;
  zivo::base::Duration KeyRefreshTimeoutSending() const;
  zivo::base::Duration KeyRefreshTimeoutReceiving() const;
  uint32_t MaxHandshakeAttemps() const;

  // --- Shared with the peers and the routines -------------------------------------------------

  SendPath& sendPath() { return *sendPath_; }
  // An element and its message buffer from the pools, for a packet placed after the current S4.
  std::unique_ptr<QueueOutboundElement> NewOutboundElement();
  // A cookie reply to a handshake message refused under load, sent alone to its source; the
  // send's outcome is not looked at. Fails when the reply cannot be made.
  zivo::base::Result<void> SendHandshakeCookie(const QueueHandshakeElement& elem);
  Pools& pools() { return *pools_; }
  // Whether the thread that made a batch seals or opens it itself (DeviceOptions::cryptoPlace).
  bool CryptoInPlace();
  // A worker's work on one batch, locked by the caller, who unlocks it afterwards (FinishBatch).
  void SealBatch(QueueOutboundElementsContainer& batch);
  void OpenBatch(QueueInboundElementsContainer& batch);
  DeviceQueues queue;
  AllowedIPs<Peer> allowedips;
  // The handshake workers' limiter; gone once Close has joined them (its cleanup thread with it).
  std::unique_ptr<ratelimiter::Ratelimiter> limiter;

  // For tests: waits until no timer expiry function is queued or running.
  void DrainTimersForTest() { executor_->Drain(); }

 private:
  friend class Peer;
  class IpcSetter;
  class IpcGetter;

  void StartRoutines();
  zivo::base::Result<void> UpLocked();
  zivo::base::Result<void> DownLocked();
  // Under `net` for writing: closes the bind and hands its receive routines to the caller, who
  // joins them (JoinReceivers) once `net` is released.
  zivo::base::Result<void> CloseBindLocked(std::vector<std::jthread>& receivers);
  static void JoinReceivers(std::vector<std::jthread>& receivers);
  void MarkEndpointsSrcForClearing();
  void CloseLocked();
  // The peers of the map, taken under its read lock.
  std::vector<std::shared_ptr<Peer>> PeerList();
  // Under the write lock of `peers`: the peer leaves the map and the allowed IPs; the caller
  // stops it once the lock is released.
  void UnmapPeerLocked(Peer& peer);
  // The peer map's and ipcMutex's locks, refused (in debug builds) on peer routines and timer
  // callbacks.
  std::unique_lock<zivo::base::RwMutex> LockPeers();
  std::shared_lock<zivo::base::RwMutex> LockPeersShared();
  std::unique_lock<zivo::base::RwMutex> LockIpc();
  std::shared_lock<zivo::base::RwMutex> LockIpcShared();
  // Marks the calling thread as one of this device's routines (peerRoutine: one that must not
  // take `peers` or `ipcMutex`).
  void EnterRoutine(bool peerRoutine) const;

  void RoutineEncryption(int id);

  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  // One message of the handshake queue: the defence, then the Noise step and the answer.
  void HandleHandshake(const QueueHandshakeElement& elem);
  void RoutineReadFromTUN();
  void RoutineTUNEventReader();
  void RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv);
  // A pause of the receive routine's retries; ends early when its bind closes.
  void Pause(zivo::base::Duration d);

  const std::function<int()> processorCount_;
  const int workers_;
  const DeviceOptions::CryptoPlace cryptoPlace_;
  struct {
    std::atomic<bool> inPlace{false};
    std::atomic<int64_t> checkDue{0};  // steady time of the next look, in its clock's ticks
  } crypto_;
  const size_t maxPeers_;
  std::shared_ptr<SendPath> sendPath_;
  std::shared_ptr<Pools> pools_;

  struct {
    std::atomic<uint32_t> state{static_cast<uint32_t>(DeviceState::Down)};
    std::mutex mu;  // serialises ChangeState and Close
    std::jthread tunReader;
  } state_;
  struct {
    // Held across a whole BindUpdate or BindClose, ahead of `mu`.
    std::mutex changeMu;
    zivo::base::RwMutex mu;
    std::vector<std::jthread> receivers;
    std::shared_ptr<conn::Bind> bind;
    uint16_t port = 0;
    uint32_t fwmark = 0;
  } net_;
  struct {
    zivo::base::RwMutex mu;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>> keyMap;
  } peers_;
  struct {
    // Steady time in ns.
    std::atomic<int64_t> underLoadUntil{0};
  } rate_;
  struct {
    std::shared_ptr<tun::Device> device;
    std::atomic<int> mtu{0};
    std::jthread eventReader;
  } tun_;
  zivo::base::RwMutex ipcMutex_;
  std::vector<std::jthread> workerThreads_;
  std::shared_ptr<Executor> executor_;

  // Ends the receive routines' pauses when their bind closes.
  std::mutex pauseMu_;
  std::condition_variable pauseCv_;
  bool pauseAbort_ = false;
  // A Close started on one of the device's routines.
  std::mutex closerMu_;
  std::jthread closer_;
};

namespace internal {
// IsUnderLoad's test over a queue length and the hold word, at steady time `now`.
bool UnderLoad(size_t queued, zivo::base::SteadyTime now, std::atomic<int64_t>& until);
}  // namespace internal

}  // namespace awg::device
