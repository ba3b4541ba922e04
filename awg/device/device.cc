#include "awg/device/device.h"

#include <algorithm>
#include <cassert>

#include "base/sync/context.h"
#include "platform/process/threads.h"

namespace awg::device {

using zivo::base::Error;
using zivo::base::Fail;
using zivo::base::Result;

namespace {

constexpr int kDefaultMTU = 1420;
// More queued handshakes than this put the device under load, for this long after.
constexpr size_t kUnderLoadQueueLength = 127;
constexpr auto kUnderLoadAfterTime = std::chrono::seconds(1);

// Which device's routine the calling thread runs; `peerRoutine` for one that Stop or Close joins
// while holding `peers` (peer routines, timer callbacks).
struct ThreadRole {
  const Device* device = nullptr;
  bool peerRoutine = false;
};
thread_local ThreadRole tlsRole;

void AssertMayTakePeersLock() {
  assert(!tlsRole.peerRoutine &&
         "peer routines and timer callbacks never take the device's peers or ipcMutex lock");
}

}  // namespace

std::string ToString(DeviceState s) {
  switch (s) {
    case DeviceState::Down:
      return "Down";
    case DeviceState::Up:
      return "Up";
    case DeviceState::Closed:
      return "Closed";
  }
  return fmt::format("deviceState({})", static_cast<uint32_t>(s));
}

namespace internal {

bool UnderLoad(size_t queued, zivo::base::SteadyTime now, std::atomic<int64_t>& until) {
  int64_t nowNs = now.time_since_epoch().count();
  if (queued > kUnderLoadQueueLength) {
    until.store(nowNs + zivo::base::Duration(kUnderLoadAfterTime).count(),
                std::memory_order_relaxed);
    return true;
  }
  return until.load(std::memory_order_relaxed) > nowNs;
}

}  // namespace internal

std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun,
                                  std::shared_ptr<conn::Bind> bind, Logger log,
                                  const DeviceOptions& options) {
  return std::make_unique<Device>(std::move(tun), std::move(bind), std::move(log), options);
}

Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger log,
               const DeviceOptions& options)
    : DeviceCore(std::move(log), options.clock ? *options.clock : zivo::base::RealClock(),
                 options.secure ? *options.secure : zivo::base::Secure(),
                 options.fast ? *options.fast : zivo::base::Fast()),
      limiter(std::make_unique<ratelimiter::Ratelimiter>(clock)),
      processorCount_(options.processorCount ? options.processorCount
                                             : zivo::platform::process::ProcessorCount),
      workers_(options.workers > 0 ? options.workers : processorCount_()),
      cryptoPlace_(options.cryptoPlace),
      maxPeers_(options.maxPeers),
      sendPath_(options.sendPath ? options.sendPath : DataSendPath()) {
  net_.bind = std::move(bind);
  tun_.device = std::move(tun);
  if (auto mtu = tun_.device->MTU()) {
    tun_.mtu.store(*mtu);
  } else {
    this->log.Errorf("Trouble determining MTU, assuming default: {}", mtu.error());
    tun_.mtu.store(kDefaultMTU);
  }
  lookupPeer = [this](const NoisePublicKey& pk) -> std::shared_ptr<PeerCore> {
    return LookupPeer(pk);
  };
  limiter->Init();
  indexTable.Init();
  pools_ = std::make_shared<Pools>(BatchSize());
  executor_ = std::make_shared<Executor>(options.timerThreads, [this] { EnterRoutine(true); });
  StartRoutines();
}

Device::~Device() {
  Close();
  std::lock_guard lock(closerMu_);
  if (closer_.joinable())
    closer_.join();
}

bool Device::CryptoInPlace() {
  switch (cryptoPlace_) {
    case DeviceOptions::CryptoPlace::kWorkers:
      return false;
    case DeviceOptions::CryptoPlace::kInPlace:
      return true;
    case DeviceOptions::CryptoPlace::kAuto:
      break;
  }
  // Measured with a stream through the tunnel: on two pinned CPUs, sealing and opening in place
  // gained ~6 %, and sending and delivering in place as well another ~25 %; on eight, sealing
  // and opening in place lost ~15 % against the workers.
  constexpr int kMostInPlace = 2;
  constexpr auto kLookEvery = std::chrono::seconds(1);
  const int64_t now = clock.Steady().time_since_epoch().count();
  if (now >= crypto_.checkDue.load(std::memory_order_relaxed)) {
    // Two threads may look at once; both find the same.
    crypto_.checkDue.store(
        now + std::chrono::duration_cast<zivo::base::SteadyTime::duration>(kLookEvery).count(),
        std::memory_order_relaxed);
    crypto_.inPlace.store(processorCount_() <= kMostInPlace, std::memory_order_relaxed);
  }
  return crypto_.inPlace.load(std::memory_order_relaxed);
}

void Device::EnterRoutine(bool peerRoutine) const {
  tlsRole = {this, peerRoutine};
  // The routines hand batches to each other all the time, and a routine woken by another would
  // preempt it mid-batch, to be switched out and back again moments later. As batch work it waits
  // for a free CPU or the waker's next sleep instead: on two CPUs this halves the context switches
  // per gigabyte.
  zivo::platform::process::RunAsBatchWork();
}

void Device::StartRoutines() {
  // Each handshake worker may still send, so the encryption queue waits for all of them.
  queue.encryption.AddWriters(workers_);
  for (int i = 1; i <= workers_; ++i) {
    workerThreads_.emplace_back([this, i] {
      EnterRoutine(false);
      RoutineEncryption(i);
    });
    workerThreads_.emplace_back([this, i] {
      EnterRoutine(false);
      RoutineDecryption(i);
    });
    workerThreads_.emplace_back([this, i] {
      EnterRoutine(false);
      RoutineHandshake(i);
    });
  }
  queue.encryption.AddWriters(1);
  state_.tunReader = std::jthread([this] {
    EnterRoutine(false);
    RoutineReadFromTUN();
  });
  tun_.eventReader = std::jthread([this] {
    EnterRoutine(false);
    RoutineTUNEventReader();
  });
}

int Device::BatchSize() const {
  return std::max(net_.bind->BatchSize(), tun_.device->BatchSize());
}

// --- Locks ---------------------------------------------------------------------------------------

std::unique_lock<zivo::base::RwMutex> Device::LockPeers() {
  AssertMayTakePeersLock();
  return std::unique_lock(peers_.mu);
}

std::shared_lock<zivo::base::RwMutex> Device::LockPeersShared() {
  AssertMayTakePeersLock();
  return std::shared_lock(peers_.mu);
}

std::unique_lock<zivo::base::RwMutex> Device::LockIpc() {
  AssertMayTakePeersLock();
  return std::unique_lock(ipcMutex_);
}

std::shared_lock<zivo::base::RwMutex> Device::LockIpcShared() {
  AssertMayTakePeersLock();
  return std::shared_lock(ipcMutex_);
}

// --- State ---------------------------------------------------------------------------------------

Result<void> Device::ChangeState(DeviceState want) {
  std::lock_guard lock(state_.mu);
  DeviceState old = State();
  if (old == DeviceState::Closed) {
    log.Verbosef("Interface closed, ignored requested state {}", ToString(want));
    return {};
  }
  if (want == old)
    return {};
  Result<void> result;
  if (want == DeviceState::Up) {
    state_.state.store(static_cast<uint32_t>(DeviceState::Up));
    result = UpLocked();
    if (!result) {
      state_.state.store(static_cast<uint32_t>(DeviceState::Down));
      (void)DownLocked();
    }
  } else {
    state_.state.store(static_cast<uint32_t>(DeviceState::Down));
    result = DownLocked();
  }
  log.Verbosef("Interface state was {}, requested {}, now {}", ToString(old), ToString(want),
               ToString(State()));
  return result;
}

Result<void> Device::UpLocked() {
  if (auto r = BindUpdate(); !r) {
    log.Errorf("Unable to update bind: {}", r.error());
    return r;
  }
  // A configuration set that is still creating peers finishes first.
  auto ipc = LockIpc();
  // Started without `peers` (see the lock order in device.h); a peer removed meanwhile stays
  // stopped.
  for (auto& peer : PeerList()) {
    peer->Start();
    if (!peer->persistentKeepaliveInterval.IsZero())
      peer->SendKeepalive();
  }
  return {};
}

Result<void> Device::DownLocked() {
  auto result = BindClose();
  if (!result)
    log.Errorf("Bind close failed: {}", result.error());
  // Stopped without `peers`: Stop waits for the peer's routines and timer functions, which may
  // wait for the identity lock that a private-key change holds while it waits for `peers`.
  for (auto& peer : PeerList())
    peer->Stop();
  return result;
}

void Device::Close() {
  if (tlsRole.device == this) {
    // Close joins every routine of the device, this one included.
    std::lock_guard lock(closerMu_);
    if (!closer_.joinable())
      closer_ = std::jthread([this] { Close(); });
    return;
  }
  std::lock_guard state(state_.mu);
  auto ipc = LockIpc();
  if (IsClosed())
    return;
  CloseLocked();
}

void Device::CloseLocked() {
  state_.state.store(static_cast<uint32_t>(DeviceState::Closed));
  log.Verbosef("Device closing");
  (void)tun_.device->Close();
  (void)DownLocked();
  // Before the queues go: a peer takes the shared queues to be open.
  RemoveAllPeers();
  queue.encryption.WriterDone();
  queue.decryption.WriterDone();
  queue.handshake.WriterDone();
  if (state_.tunReader.joinable())
    state_.tunReader.join();
  if (tun_.eventReader.joinable())
    tun_.eventReader.join();
  for (auto& t : workerThreads_)
    t.join();
  workerThreads_.clear();
  // No worker is left to ask it; destroying it joins its cleanup thread.
  limiter.reset();
  executor_->Stop();
  log.Verbosef("Device closed");
}

// --- Bind ----------------------------------------------------------------------------------------

Result<void> Device::CloseBindLocked(std::vector<std::jthread>& receivers) {
  auto result = net_.bind->Close();
  {
    std::lock_guard lock(pauseMu_);
    pauseAbort_ = true;
    pauseCv_.notify_all();
  }
  // Joined by the caller once it has let go of `net`: a receive routine may be blocked pushing
  // into a full queue whose reader waits for `net` to send.
  for (auto& t : net_.receivers)
    receivers.push_back(std::move(t));
  net_.receivers.clear();
  return result;
}

void Device::JoinReceivers(std::vector<std::jthread>& receivers) {
  // Even when the bind's Close failed: no routine may outlive its bind.
  for (auto& t : receivers)
    t.join();
  receivers.clear();
}

Result<void> Device::BindUpdate() {
  // Serialises the bind's changes, so that the join between the two holds of `net` below is not
  // overtaken by another change.
  std::lock_guard change(net_.changeMu);
  std::vector<std::jthread> stopped;
  {
    std::unique_lock net(net_.mu);
    auto closed = CloseBindLocked(stopped);
    if (!closed) {
      net.unlock();
      JoinReceivers(stopped);
      return closed;
    }
  }
  JoinReceivers(stopped);
  {
    std::unique_lock net(net_.mu);
    if (!IsUp())
      return {};
    auto opened = net_.bind->Open(net_.port);
    if (!opened) {
      net_.port = 0;
      return Fail(opened.error());
    }
    net_.port = opened->port;
    if (net_.fwmark != 0) {
      if (auto r = net_.bind->SetMark(net_.fwmark); !r) {
        // Open without receive routines the device would be Up but deaf.
        (void)net_.bind->Close();
        net_.port = 0;
        return r;
      }
    }
    {
      std::lock_guard lock(pauseMu_);
      pauseAbort_ = false;
    }
    const int k = static_cast<int>(opened->receive.size());
    queue.decryption.AddWriters(k);
    queue.handshake.AddWriters(k);
    const int batch = net_.bind->BatchSize();
    for (auto& fn : opened->receive) {
      net_.receivers.emplace_back([this, batch, fn = std::move(fn)]() mutable {
        EnterRoutine(false);
        RoutineReceiveIncoming(batch, std::move(fn));
      });
    }
  }
  MarkEndpointsSrcForClearing();
  log.Verbosef("UDP bind has been updated");
  return {};
}

// Not under the bind's write lock: a Stop may hold `peers` while it waits for a routine that
// waits for the bind's read lock.
void Device::MarkEndpointsSrcForClearing() {
  auto peers = LockPeersShared();
  for (auto& [key, peer] : peers_.keyMap)
    peer->MarkEndpointSrcForClearing();
}

Result<void> Device::BindClose() {
  std::lock_guard change(net_.changeMu);
  std::vector<std::jthread> stopped;
  Result<void> result;
  {
    std::unique_lock net(net_.mu);
    result = CloseBindLocked(stopped);
  }
  JoinReceivers(stopped);
  return result;
}

Result<void> Device::BindSetMark(uint32_t mark) {
  {
    std::unique_lock net(net_.mu);
    if (mark == net_.fwmark)
      return {};
    net_.fwmark = mark;
    if (IsUp() && net_.bind)
      ZIVO_TRY(net_.bind->SetMark(mark));
  }
  MarkEndpointsSrcForClearing();
  return {};
}

bool Device::IsUnderLoad() {
  return internal::UnderLoad(queue.handshake.Size(), clock.Steady(), rate_.underLoadUntil);
}

// --- Identity and peers --------------------------------------------------------------------------

void Device::SetPrivateKey(const NoisePrivateKey& sk) {
  // A peer whose key is the new one's leaves the map under the locks and is stopped after them:
  // its routines may be waiting for the identity lock.
  std::vector<std::shared_ptr<Peer>> own;
  {
    std::unique_lock identity(staticIdentity.mutex);
    if (sk == staticIdentity.privateKey)
      return;
    auto peers = LockPeers();
    // X25519 with the base point fails only when the library does; the key then has no peer.
    NoisePublicKey pk = sk.PublicKey().value_or(NoisePublicKey());
    std::vector<std::shared_ptr<Peer>> others;
    for (auto& [key, peer] : peers_.keyMap)
      (key == pk ? own : others).push_back(peer);
    for (auto& peer : own)
      UnmapPeerLocked(*peer);
    staticIdentity.privateKey = sk;
    staticIdentity.publicKey = pk;
    (void)cookieChecker.Init(pk);
    for (auto& peer : others) {
      // Written, so under the write lock: handshakes read it under the read lock.
      std::unique_lock hs(peer->handshake.mutex);
      auto product = SharedSecret(sk, peer->handshake.remoteStatic);
      peer->handshake.precomputedStaticStatic = product ? *product : zivo::base::Key32();
    }
    for (auto& peer : others)
      peer->ExpireCurrentKeypairs();
  }
  for (auto& peer : own)
    peer->StopForRemoval();
}

Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed())
    return Fail("device closed");
  std::shared_lock identity(staticIdentity.mutex);
  auto peers = LockPeers();
  if (peers_.keyMap.size() >= maxPeers_)
    return Fail("too many peers");
  std::shared_ptr<Peer> peer(new Peer(*this, pk));
  if (peers_.keyMap.contains(pk))
    return Fail("adding existing peer");
  ZIVO_TRY(peer->Setup(*this, pk));
  peer->TimersInit();
  peers_.keyMap.emplace(pk, peer);
  return peer;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  auto peers = LockPeersShared();
  auto it = peers_.keyMap.find(pk);
  return it == peers_.keyMap.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> Device::PeerList() {
  auto peers = LockPeersShared();
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers_.keyMap.size());
  for (auto& [key, peer] : peers_.keyMap)
    all.push_back(peer);
  return all;
}

void Device::UnmapPeerLocked(Peer& peer) {
  allowedips.RemoveByPeer(peer);
  peers_.keyMap.erase(peer.handshake.remoteStatic);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    auto peers = LockPeers();
    auto it = peers_.keyMap.find(pk);
    if (it == peers_.keyMap.end())
      return;
    peer = it->second;
    UnmapPeerLocked(*peer);
  }
  peer->StopForRemoval();
}

void Device::RemoveAllPeers() {
  std::vector<std::shared_ptr<Peer>> all;
  {
    auto peers = LockPeers();
    for (auto& [key, peer] : peers_.keyMap) {
      allowedips.RemoveByPeer(*peer);
      all.push_back(peer);
    }
    peers_.keyMap = {};
  }
  for (auto& peer : all)
    peer->StopForRemoval();
}

size_t Device::PeerCount() {
  auto peers = LockPeersShared();
  return peers_.keyMap.size();
}

// --- Routines ------------------------------------------------------------------------------------
// The packet routines are the send path's (send.cc) and the receive path's (receive.cc).

void Device::RoutineTUNEventReader() {
  log.Verbosef("Routine: event worker - started");
  // The adapter of this system posts no event; the queue closes with the adapter.
  auto ctx = zivo::base::Context::Background(clock);
  while (tun_.device->Events().Pop(ctx)) {
  }
  log.Verbosef("Routine: event worker - stopped");
}

void Device::Pause(zivo::base::Duration d) {
  std::unique_lock lock(pauseMu_);
  clock.WaitUntil(lock, pauseCv_, zivo::base::DeadlineAfter(clock.Steady(), d),
                  [&] { return pauseAbort_; });
}

}  // namespace awg::device
