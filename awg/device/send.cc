// The send path: the adapter reader, staging, the key and counter of each batch, the encryption
// workers, the per-peer sequential sender, and every message sender (keepalive, the initiation
// burst with its chains and junk, the response, the cookie reply).
//
// A batch's way out: the reader groups one adapter read by peer and stages each group; the
// staging step gives every packet the current key and the next counter, locks the batch and puts
// it on the peer's outbound queue, then on the shared encryption queue; any worker seals it and
// unlocks it; the peer's sender takes batches in queue order, waits on each lock and sends. On
// two CPUs or fewer the staging thread seals the batch itself instead, and sends what is ready
// at the head of the peer's queue unless the sender is at it (Device::CryptoInPlace).
#include <algorithm>
#include <utility>
#include <vector>

#include "awg/device/device.h"
#include "awg/device/framing.h"
#include "awg/device/noise.h"
#include "awg/device/peer.h"
#include "awg/device/peer_batches.h"

namespace awg::device {

using zivo::base::Result;
using namespace std::chrono_literals;

namespace {

// The spacing of a brought-forward first retransmission, which the timers arm at this delay.
constexpr zivo::base::Duration kFirstRetrySpacing = 1500ms;

// The adapter writes a packet at offset S4 + 16 of a message buffer. The header and the tag
// must fit around it too, so the largest packet kept is 2016 - S4 - 32 bytes. The reader offers
// one byte more than that: a packet that fills the room was either that long or cut to the room
// by the adapter, and is dropped either way.
constexpr size_t kReadView = kMaxMessageSize - zivo::base::kTagSize + 1;

size_t LargestPacket(size_t s4) {
  return s4 + kMessageTransportSize >= kMaxMessageSize
             ? 0
             : kMaxMessageSize - s4 - kMessageTransportSize;
}

// The peer that owns the destination of an outgoing packet; none for a packet too short for its
// header or of an unknown version (logged). The packets of one read mostly go to one address
// (the segments of a super-packet always do), so the last address's peer is kept for the read and
// the table is asked again only for another address: a packet then costs neither the table's
// read lock nor a count of the peer's references.
class Destinations {
 public:
  explicit Destinations(Device& device) : device_(device) {}

  const std::shared_ptr<Peer>& Of(std::span<const uint8_t> packet) {
    constexpr size_t kIPv4HeaderLen = 20, kIPv4DstOffset = 16;
    constexpr size_t kIPv6HeaderLen = 40, kIPv6DstOffset = 24;
    switch (packet[0] >> 4) {
      case 4:
        if (packet.size() < kIPv4HeaderLen)
          return none_;
        return Lookup(packet.subspan(kIPv4DstOffset).first<4>());
      case 6:
        if (packet.size() < kIPv6HeaderLen)
          return none_;
        return Lookup(packet.subspan(kIPv6DstOffset).first<16>());
      default:
        device_.log.Verbosef("Received packet with unknown IP version");
        return none_;
    }
  }
  // Forgets the kept peer: the next read asks the table afresh.
  void Clear() {
    last_.Clear();
    peer_.reset();
  }

 private:
  template <size_t N>
  const std::shared_ptr<Peer>& Lookup(std::span<const uint8_t, N> addr) {
    if (!last_.Is(addr)) {
      peer_ = device_.allowedips.Lookup(addr);
      last_.Set(addr);
    }
    return peer_;
  }

  Device& device_;
  LastAddress last_;  // peer_'s
  std::shared_ptr<Peer> peer_;
  const std::shared_ptr<Peer> none_;
};

// A pooled element made ready for a new packet; it keeps the fields of its last use otherwise.
void Prepare(QueueOutboundElement& elem, uint32_t padding) {
  elem.nonce = 0;
  elem.padding = padding;
  elem.isKeepalive = false;
}

class DataPath final : public SendPath {
 public:
  void SendKeepalive(Peer& peer) override;
  Result<void> SendHandshakeInitiation(Peer& peer, bool isRetry) override;
  void SendStagedPackets(Peer& peer) override;
  void FlushStagedPackets(Peer& peer) override { peer.queue.staged.Flush(); }
};

void DataPath::SendKeepalive(Peer& peer) {
  Device& device = *peer.device;
  const Peer::Hold hold = peer.HoldRunning();
  if (!hold)
    return;
  if (peer.queue.staged.Empty()) {
    auto elem = device.NewOutboundElement();
    elem->isKeepalive = true;
    elem->packet = std::span<uint8_t>(elem->buffer->data(), 0);
    auto batch = device.pools().GetOutboundElementsContainer();
    batch->elems.push_back(std::move(elem));
    if (peer.queue.staged.TryPush(std::move(batch)))
      device.log.Verbosef("{} - Sending keepalive packet", peer.String());
    else
      device.pools().PutBatch(std::move(batch));
  }
  SendStagedPackets(peer);
}

// The datagrams sent ahead of an initiation: one per set chain, in slot order, then the junk.
Result<std::vector<std::vector<uint8_t>>> BurstPrefix(Device& device) {
  std::vector<std::vector<uint8_t>> burst;
  for (const auto& slot : device.settings.ipackets) {
    std::shared_ptr<const ObfChain> chain = slot.load();
    if (!chain)
      continue;
    std::vector<uint8_t> datagram(chain->ObfuscatedLen(0));
    ZIVO_TRY(chain->Obfuscate(datagram, {}, device.secure, device.clock.Now()));
    burst.push_back(std::move(datagram));
  }
  auto junk = ZIVO_TRY(JunkPackets(device));
  for (auto& j : junk)
    burst.push_back(std::move(j));
  return burst;
}

Result<void> DataPath::SendHandshakeInitiation(Peer& peer, bool isRetry) {
  Device& device = *peer.device;
  // The initiation's index entry would outlive a stopped peer's wipe.
  const Peer::Hold hold = peer.HoldRunning();
  if (!hold)
    return {};
  if (!isRetry) {
    peer.timers.handshakeAttempts = 0;
    peer.timers.maxHandshakeAttempts = device.MaxHandshakeAttemps();
  }
  zivo::base::Duration spacing = device.RekeyMinTimeout();
  uint32_t scheduled = 1;
  if (isRetry && peer.timers.firstRetry.compare_exchange_strong(scheduled, 2))
    spacing = std::min(spacing, kFirstRetrySpacing);

  auto tooEarly = [&](zivo::base::SteadyTime now) {
    const auto& last = peer.handshake.lastSentHandshake;
    return last && now - *last < spacing;
  };
  {
    std::shared_lock hs(peer.handshake.mutex);
    if (tooEarly(device.clock.Steady()))
      return {};
  }
  {
    std::unique_lock hs(peer.handshake.mutex);
    const auto now = device.clock.Steady();
    if (tooEarly(now))
      return {};
    peer.handshake.lastSentHandshake = now;
  }

  device.log.Verbosef("{} - Sending handshake initiation", peer.String());
  auto msg = CreateMessageInitiation(device, peer.shared_from_this());
  if (!msg) {
    device.log.Errorf("{} - Failed to create initiation message: {}", peer.String(), msg.error());
    return zivo::base::Fail(msg.error());
  }

  // A burst that cannot be built is not sent; the retransmission is armed all the same, or the
  // handshake would wait for the next packet to be tried again.
  auto burst = BurstPrefix(device);
  if (!burst) {
    peer.TimersHandshakeInitiated();
    return zivo::base::Fail(burst.error());
  }
  peer.TimersAnyAuthenticatedPacketTraversal();
  peer.TimersAnyAuthenticatedPacketSent();
  auto initiation = BuildInitiationDatagram(device, peer, *msg);
  if (!initiation) {
    peer.TimersHandshakeInitiated();
    return zivo::base::Fail(initiation.error());
  }
  burst->push_back(std::move(*initiation));

  std::vector<std::span<const uint8_t>> datagrams(burst->begin(), burst->end());
  auto sent = peer.SendBuffers(datagrams);
  if (!sent)
    device.log.Errorf("{} - Failed to send handshake initiation: {}", peer.String(), sent.error());
  peer.TimersHandshakeInitiated();
  return sent;
}

void DataPath::SendStagedPackets(Peer& peer) {
  Device& device = *peer.device;
  Pools& pools = device.pools();
  const Peer::Hold hold = peer.HoldRunning();
  if (!hold)
    return;
  for (;;) {
    if (peer.queue.staged.Empty() || !device.IsUp())
      return;
    std::shared_ptr<Keypair> keypair = peer.keypairs.Current();
    if (!keypair || keypair->sendNonce.load() >= kRejectAfterMessages ||
        device.clock.Steady() - keypair->created >= device.KeychainExpireTime()) {
      (void)peer.SendHandshakeInitiation(false);
      return;
    }

    // Batches take this key until one of them runs into the counter limit.
    for (bool overflowed = false; !overflowed;) {
      auto batch = peer.queue.staged.TryPop();
      if (!batch)
        return;
      std::unique_ptr<QueueOutboundElementsContainer> overflow;
      auto& elems = batch->elems;
      size_t kept = 0;
      for (size_t i = 0; i < elems.size(); ++i) {
        elems[i]->nonce = keypair->sendNonce.fetch_add(1);
        if (elems[i]->nonce >= kRejectAfterMessages) {
          keypair->sendNonce.store(kRejectAfterMessages);
          if (!overflow)
            overflow = pools.GetOutboundElementsContainer();
          overflow->elems.push_back(std::move(elems[i]));
          continue;
        }
        if (kept != i)
          elems[kept] = std::move(elems[i]);
        ++kept;
      }
      batch->peer = peer.shared_from_this();
      batch->keypair = keypair;
      batch->lock.Lock();
      elems.resize(kept);
      // Behind the batches still staged, out of their order: they wait for a new key.
      if (overflow) {
        overflowed = true;
        peer.StagePackets(std::move(overflow));
      }
      if (kept == 0) {
        pools.PutOutboundElementsContainer(std::move(batch));
        break;
      }
      if (device.CryptoInPlace()) {
        ProcessInOrder(peer.queue.outbound, std::move(batch),
                       [&](QueueOutboundElementsContainer& b) { device.SealBatch(b); });
        peer.SendReadyInPlace();
      } else
        QueueInOrder(peer.queue.outbound, device.queue.encryption, std::move(batch));
    }
  }
}

}  // namespace

std::shared_ptr<SendPath> DataSendPath() {
  static const std::shared_ptr<SendPath> path = std::make_shared<DataPath>();
  return path;
}

std::unique_ptr<QueueOutboundElement> Device::NewOutboundElement() {
  auto elem = pools_->GetOutboundElement();
  elem->buffer = pools_->GetMessageBuffer();
  Prepare(*elem, settings.paddings.transport.load(std::memory_order_relaxed));
  return elem;
}

void Peer::StagePackets(std::unique_ptr<QueueOutboundElementsContainer> batch) {
  queue.staged.Stage(std::move(batch));
}

Result<void> Peer::SendHandshakeResponse() {
  // The response's index entry and the keypair's would outlive a stopped peer's wipe.
  const Hold hold = HoldRunning();
  if (!hold)
    return {};
  {
    std::unique_lock hs(handshake.mutex);
    handshake.lastSentHandshake = device->clock.Steady();
  }
  device->log.Verbosef("{} - Sending handshake response", String());
  auto msg = CreateMessageResponse(*device, shared_from_this());
  if (!msg) {
    device->log.Errorf("{} - Failed to create response message: {}", String(), msg.error());
    return zivo::base::Fail(msg.error());
  }
  // Built (MACs, mask, trailer) before the keypair is derived, so that a datagram that cannot be
  // made leaves no keypair the initiator never hears of.
  auto datagram = BuildResponseDatagram(*device, *this, *msg);
  if (!datagram)
    return zivo::base::Fail(datagram.error());
  if (auto derived = BeginSymmetricSession(*device, *this); !derived) {
    device->log.Errorf("{} - Failed to derive keypair: {}", String(), derived.error());
    return derived;
  }
  TimersSessionDerived();
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  const std::span<const uint8_t> one[] = {*datagram};
  auto sent = SendBuffers(one);
  if (!sent)
    device->log.Errorf("{} - Failed to send handshake response: {}", String(), sent.error());
  return sent;
}

Result<void> Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  log.Verbosef("Sending cookie response for denied handshake message for {}",
               elem.endpoint->DstToString());
  const uint32_t sender = LoadLE32(elem.packet.subspan(4));
  const uint32_t type = settings.headers.cookie.Load().PickOne(fast);
  auto reply = cookieChecker.CreateReply(elem.packet, sender, elem.endpoint->DstToBytes(), type);
  if (!reply) {
    log.Errorf("Failed to create cookie reply: {}", reply.error());
    return zivo::base::Fail(reply.error());
  }
  auto datagram = BuildCookieReplyDatagram(*this, *reply);
  if (!datagram) {
    log.Errorf("Failed to create cookie reply: {}", datagram.error());
    return zivo::base::Fail(datagram.error());
  }
  const std::span<const uint8_t> one[] = {*datagram};
  std::shared_lock net(net_.mu);
  (void)net_.bind->Send(one, *elem.endpoint);
  return {};
}

void Peer::KeepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair)
    return;
  if (keypair->sendNonce.load() > kRekeyAfterMessages ||
      (keypair->isInitiator &&
       device->clock.Steady() - keypair->created > device->KeyRefreshTimeoutSending())) {
    (void)SendHandshakeInitiation(false);
  }
}

// --- Routines ------------------------------------------------------------------------------------

void Device::RoutineReadFromTUN() {
  log.Verbosef("Routine: TUN reader - started");
  const auto batch = static_cast<size_t>(BatchSize());
  std::vector<std::unique_ptr<QueueOutboundElement>> slots(batch);
  std::vector<std::span<uint8_t>> views(batch);
  std::vector<int> sizes(batch);
  // The slots whose elements went out with the last read are refilled together.
  std::vector<size_t> taken(batch);
  for (size_t i = 0; i < batch; ++i)
    taken[i] = i;
  auto refill = [&] {
    if (taken.empty())
      return;
    pools_->GetOutboundElements(slots);
    const auto padding = settings.paddings.transport.load(std::memory_order_relaxed);
    for (size_t i : taken) {
      Prepare(*slots[i], padding);
      views[i] = std::span<uint8_t>(slots[i]->buffer->data(), kReadView);
    }
    taken.clear();
  };
  refill();
  PeerBatches<QueueOutboundElementsContainer> peers(batch);
  Destinations destinations(*this);

  std::optional<zivo::base::Error> readErr;
  for (;;) {
    const size_t s4 = settings.paddings.transport.load(std::memory_order_relaxed);
    const size_t offset = s4 + kMessageTransportHeaderSize;
    const size_t largest = LargestPacket(s4);
    auto read = tun_.device->Read(views, sizes, offset);
    const size_t count = read ? static_cast<size_t>(std::max(*read, 0)) : 0;

    for (size_t i = 0; i < std::min(count, batch); ++i) {
      const auto size = static_cast<size_t>(std::max(sizes[i], 0));
      if (size == 0 || size > largest)
        continue;
      QueueOutboundElement& elem = *slots[i];
      elem.packet = std::span<uint8_t>(elem.buffer->data() + offset, size);
      elem.padding = static_cast<uint32_t>(s4);
      const std::shared_ptr<Peer>& peer = destinations.Of(*elem.packet);
      if (!peer)
        continue;  // the slot keeps its element for the next read
      peers.For(peer, [&] { return pools_->GetOutboundElementsContainer(); })
          .elems.push_back(std::move(slots[i]));
      taken.push_back(i);
    }
    for (auto& [peer, staged] : peers) {
      if (const Peer::Hold hold = peer->HoldRunning()) {
        peer->StagePackets(std::move(staged));
        peer->SendStagedPackets();
      } else {
        pools_->PutBatch(std::move(staged));
      }
    }
    peers.clear();
    destinations.Clear();
    refill();

    if (!read) {
      readErr = read.error();
      break;
    }
  }

  if (!IsClosed()) {
    if (!readErr->Is(tun::kErrClosed))
      log.Errorf("Failed to read packet from TUN device: {}", *readErr);
    Close();  // on a routine of the device: handed to a thread of its own
  }
  for (auto& elem : slots) {
    pools_->PutMessageBuffer(std::move(elem->buffer));
    pools_->PutOutboundElement(std::move(elem));
  }
  log.Verbosef("Routine: TUN reader - stopped");
  queue.encryption.WriterDone();
}

void Device::SealBatch(QueueOutboundElementsContainer& b) {
  thread_local TransportSealer sealer;
  const auto mtu = static_cast<uint32_t>(std::max(MTU(), 0));
  Peer& peer = *b.peer;
  Keypair& keypair = *b.keypair;
  for (auto& elem : b.elems) {
    if (!elem->packet)
      continue;
    const size_t offset = size_t{elem->padding} + kMessageTransportHeaderSize;
    auto sealed = sealer.Seal(*this, peer, keypair, *elem->buffer, offset, elem->packet->size(),
                              mtu, elem->nonce);
    if (sealed)
      elem->packet = std::span<uint8_t>(elem->buffer->data(), *sealed);
    else
      elem->packet.reset();
  }
  sealer.Finish(*this);
}

void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker {} - started", id);
  while (auto batch = queue.encryption.Pop()) {
    SealBatch(**batch);
    FinishBatch(**batch);
  }
  log.Verbosef("Routine: encryption worker {} - stopped", id);
}

void Peer::RoutineSequentialSender(int batchSize) {
  device->log.Verbosef("{} - Routine: sequential sender - started", String());
  {
    std::lock_guard lock(sending_.mu);
    sending_.datagrams.reserve(static_cast<size_t>(batchSize));
  }
  queue.outbound.Serve(sending_.mu, [this](auto batch) { SendBatchLocked(std::move(batch)); });
  device->log.Verbosef("{} - Routine: sequential sender - stopped", String());
}

void Peer::SendReadyInPlace() {
  queue.outbound.TakeReady(
      sending_.mu, [this] { return isRunning.load(); },
      [this](auto batch) { SendBatchLocked(std::move(batch)); });
}

void Peer::SendBatchLocked(std::unique_ptr<QueueOutboundElementsContainer> batch) {
  Pools& pools = device->pools();
  batch->lock.Lock();  // waits for its encryption
  if (!isRunning) {
    pools.PutBatch(std::move(batch));
    return;
  }
  auto& datagrams = sending_.datagrams;
  datagrams.clear();
  bool dataSent = false;
  for (const auto& elem : batch->elems) {
    if (!elem->packet)
      continue;
    datagrams.push_back(*elem->packet);
    dataSent = dataSent || !elem->isKeepalive;
  }
  TimersAnyAuthenticatedPacketTraversal();
  TimersAnyAuthenticatedPacketSent();
  auto sent = SendBuffers(datagrams);
  if (dataSent)
    TimersDataSent();
  pools.PutBatch(std::move(batch));
  if (!sent) {
    device->log.Errorf("{} - Failed to send data packets: {}", String(), sent.error());
    return;
  }
  KeepKeyFreshSending();
}

}  // namespace awg::device
