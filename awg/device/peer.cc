#include "awg/device/peer.h"

#include "awg/device/device.h"

namespace awg::device {

using zivo::base::Fail;
using zivo::base::Result;

Peer::Peer(Device& d, const NoisePublicKey& pk)
    : PeerCore(d.clock, pk), device(&d), queue(d.pools_) {}

Peer::~Peer() = default;

void Peer::BackdateLastSentHandshakeLocked() {
  handshake.lastSentHandshake =
      device->clock.Steady() - device->RekeyMinTimeout() - std::chrono::seconds(1);
}

void Peer::ClearHandshakeLocked() {
  device->indexTable.Delete(handshake.localIndex);
  handshake.localEphemeral.Wipe();
  handshake.remoteEphemeral.Wipe();
  handshake.chainKey.Wipe();
  handshake.hash.Wipe();
  handshake.localIndex = 0;
  handshake.state = handshakeState::handshakeZeroed;
}

void Peer::Start() {
  if (device->IsClosed())
    return;
  std::lock_guard lock(state_.mu);
  // A removed peer stays stopped: nothing would stop it again, and its routines would keep
  // the device's queues open.
  if (isRunning || state_.removed)
    return;
  device->log.Verbosef("{} - Starting", String());
  // The routines of an earlier run were joined by Stop.
  {
    std::unique_lock hs(handshake.mutex);
    BackdateLastSentHandshakeLocked();
  }
  // This peer's staged packets go onto the encryption queue; Stop leaves again.
  device->queue.encryption.AddWriters(1);
  TimersStart();
  queue.inbound.Flush();
  queue.outbound.Flush();
  const int batch = device->BatchSize();
  state_.sender = std::jthread([this, batch] {
    device->EnterRoutine(true);
    RoutineSequentialSender(batch);
  });
  state_.receiver = std::jthread([this, batch] {
    device->EnterRoutine(true);
    RoutineSequentialReceiver(batch);
  });
  isRunning = true;
}

void Peer::Stop() {
  std::lock_guard lock(state_.mu);
  StopLocked();
}

void Peer::StopForRemoval() {
  std::lock_guard lock(state_.mu);
  state_.removed = true;
  StopLocked();
  // Nothing is queued after the stop markers; whatever a routine left before them goes now, so
  // that no batch of the removed peer keeps it or its buffers.
  queue.inbound.Flush();
  queue.outbound.Flush();
}

Peer::Hold Peer::HoldRunning() {
  // Sequentially consistent with Stop's store and load: either this sees the peer stopped, or
  // Stop sees this Hold and waits for it.
  holds_.fetch_add(1);
  if (!isRunning.load()) {
    Release();
    return Hold();
  }
  return Hold(this);
}

void Peer::Release() {
  if (holds_.fetch_sub(1) == 1 && !isRunning.load())
    holds_.notify_all();
}

void Peer::StopLocked() {
  if (!isRunning.exchange(false))
    return;
  device->log.Verbosef("{} - Stopping", String());
  for (int n = holds_.load(); n != 0; n = holds_.load())
    holds_.wait(n);
  TimersStop();
  // The stop markers: each routine ends after what was queued before them.
  queue.inbound.Push(nullptr);
  queue.outbound.Push(nullptr);
  state_.sender.join();
  state_.receiver.join();
  // Waits out a send or delivery in place that began before the peer stopped.
  { std::lock_guard sending(sending_.mu); }
  { std::lock_guard delivering(delivering_.mu); }
  device->queue.encryption.WriterDone();
  ZeroAndFlushAll();
}

void Peer::ZeroAndFlushAll() {
  {
    std::unique_lock kp(keypairs.mutex);
    for (const Keypair* k :
         {keypairs.previous.get(), keypairs.current.get(), keypairs.Next().get()}) {
      if (k)
        device->indexTable.Delete(k->localIndex);
    }
    keypairs.previous.reset();
    keypairs.current.reset();
    keypairs.SetNext(nullptr);
  }
  {
    std::unique_lock hs(handshake.mutex);
    ClearHandshakeLocked();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock hs(handshake.mutex);
    ClearHandshakeLocked();
    BackdateLastSentHandshakeLocked();
  }
  std::unique_lock kp(keypairs.mutex);
  if (keypairs.current)
    keypairs.current->sendNonce.store(kRejectAfterMessages);
  if (keypairs.Next())
    keypairs.Next()->sendNonce.store(kRejectAfterMessages);
}

Result<void> Peer::SendBuffers(std::span<const std::span<const uint8_t>> datagrams) {
  std::shared_lock net(device->net_.mu);
  if (device->IsClosed())
    return {};
  std::shared_ptr<conn::Endpoint> ep;
  {
    std::lock_guard lock(endpoint_.mu);
    if (!endpoint_.val)
      return Fail("no known endpoint for peer");
    if (endpoint_.clearSrcOnTx) {
      endpoint_.val->ClearSrc();
      endpoint_.clearSrcOnTx = false;
    }
    ep = endpoint_.val;
  }
  ZIVO_TRY(device->net_.bind->Send(datagrams, *ep));
  uint64_t sent = 0;
  for (const auto& d : datagrams)
    sent += d.size();
  txBytes.fetch_add(sent);
  return {};
}

void Peer::SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> ep) {
  std::lock_guard lock(endpoint_.mu);
  if (ep != endpoint_.val)
    udpWindow.store(kDefaultUdpWindow);
  endpoint_.clearSrcOnTx = false;
  endpoint_.val = std::move(ep);
}

void Peer::MarkEndpointSrcForClearing() {
  std::lock_guard lock(endpoint_.mu);
  if (endpoint_.val)
    endpoint_.clearSrcOnTx = true;
}

std::shared_ptr<conn::Endpoint> Peer::Endpoint() {
  std::lock_guard lock(endpoint_.mu);
  return endpoint_.val;
}

void Peer::SetEndpoint(std::shared_ptr<conn::Endpoint> ep) {
  std::lock_guard lock(endpoint_.mu);
  endpoint_.val = std::move(ep);
}

void Peer::SendKeepalive() {
  device->sendPath().SendKeepalive(*this);
}

Result<void> Peer::SendHandshakeInitiation(bool isRetry) {
  return device->sendPath().SendHandshakeInitiation(*this, isRetry);
}

void Peer::SendStagedPackets() {
  device->sendPath().SendStagedPackets(*this);
}

void Peer::FlushStagedPackets() {
  device->sendPath().FlushStagedPackets(*this);
}

}  // namespace awg::device
