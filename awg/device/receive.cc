// The receive path: the receive routines of the bind, the decryption and handshake workers with
// the cookie and rate-limit defence, and the per-peer sequential receiver with its replay, length
// and source checks.
//
// A transport batch's way in mirrors the send path's: the receive routine classifies each
// datagram, groups the transport messages by peer into locked batches and puts each on the peer's
// inbound queue, then on the shared decryption queue; any worker opens it in place and unlocks
// it; the peer's receiver takes batches in queue order, waits on each lock and writes what passes
// its checks to the adapter. On two CPUs or fewer the receive routine opens the batch itself and
// delivers what is ready at the head of the peer's queue unless the receiver is at it
// (Device::CryptoInPlace). Handshake messages go to the handshake workers without waiting.
#include <algorithm>
#include <utility>
#include <vector>

#include "awg/device/device.h"
#include "awg/device/framing.h"
#include "awg/device/noise.h"
#include "awg/device/peer.h"
#include "awg/device/peer_batches.h"

namespace awg::device {

using zivo::base::Error;

namespace {

// Consecutive receive errors that are retried, and the pause before each retry.
constexpr int kReceiveRetries = 10;
constexpr zivo::base::Duration kReceiveRetryPause(333333333);

uint16_t LoadBE16(std::span<const uint8_t> at) {
  return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

// The last source address of a batch found to route back to its peer. The packets of a batch
// mostly come from one address, so the table is asked again only for another one: a packet then
// costs neither the table's read lock nor a count of the peer's references. Kept for one batch.
class AllowedSource {
 public:
  template <size_t N>
  bool Check(Device& device, const Peer& peer, std::span<const uint8_t, N> addr) {
    if (last_.Is(addr))
      return true;
    if (device.allowedips.Lookup(addr).get() != &peer)
      return false;
    last_.Set(addr);
    return true;
  }

 private:
  LastAddress last_;  // found to route back to the peer
};

// The length of the IP packet to deliver from a decrypted plaintext, or none: silently for a
// length field that does not fit, with a verbose line for a source address that does not route
// back to `peer` and for an unknown version.
std::optional<size_t> Deliverable(Device& device, const Peer& peer, AllowedSource& allowed,
                                  std::span<const uint8_t> plaintext) {
  constexpr size_t kIPv4HeaderLen = 20, kIPv4LengthOffset = 2, kIPv4SrcOffset = 12;
  constexpr size_t kIPv6HeaderLen = 40, kIPv6LengthOffset = 4, kIPv6SrcOffset = 8;
  const size_t n = plaintext.size();
  switch (plaintext[0] >> 4) {
    case 4: {
      if (n < kIPv4HeaderLen)
        return std::nullopt;
      const size_t length = LoadBE16(plaintext.subspan(kIPv4LengthOffset));
      if (length < kIPv4HeaderLen || length > n)
        return std::nullopt;
      if (!allowed.Check(device, peer, plaintext.subspan(kIPv4SrcOffset).first<4>())) {
        device.log.Verbosef("IPv4 packet with disallowed source address from {}", peer.String());
        return std::nullopt;
      }
      return length;
    }
    case 6: {
      if (n < kIPv6HeaderLen)
        return std::nullopt;
      // In 16 bits, as the header field is: a payload length near 65535 wraps.
      const size_t length =
          static_cast<uint16_t>(LoadBE16(plaintext.subspan(kIPv6LengthOffset)) + kIPv6HeaderLen);
      if (length > n)
        return std::nullopt;
      if (!allowed.Check(device, peer, plaintext.subspan(kIPv6SrcOffset).first<16>())) {
        device.log.Verbosef("IPv6 packet with disallowed source address from {}", peer.String());
        return std::nullopt;
      }
      return length;
    }
    default:
      device.log.Verbosef("Packet with invalid IP version from {}", peer.String());
      return std::nullopt;
  }
}

}  // namespace

void Device::RoutineReceiveIncoming(int batchSize, conn::ReceiveFunc recv) {
  const std::string& name = recv.PrettyName();
  log.Verbosef("Routine: receive incoming {} - started", name);
  const auto batch = static_cast<size_t>(batchSize);
  std::vector<std::unique_ptr<MessageBuffer>> owned(batch);
  std::vector<std::span<uint8_t>> buffers(batch);
  std::vector<int> sizes(batch);
  std::vector<std::shared_ptr<conn::Endpoint>> endpoints(batch);
  std::vector<std::span<uint8_t>> datagrams(batch);
  std::vector<std::optional<Classified>> kinds(batch);
  // The buffers that went out with the last receive, and the elements for the next one, are
  // taken from the pools together; elements left over wait for the next receive.
  std::vector<std::unique_ptr<QueueInboundElement>> stock(batch);
  size_t stocked = 0;
  auto refill = [&] {
    pools_->GetMessageBuffers(owned);
    for (size_t i = 0; i < batch; ++i)
      buffers[i] = *owned[i];
  };
  refill();
  PeerBatches<QueueInboundElementsContainer> peers(batch);
  // A peer's batch is locked from the start: its decryption worker unlocks it.
  auto lockedBatch = [&] {
    auto c = pools_->GetInboundElementsContainer();
    c->lock.Lock();
    return c;
  };

  // The datagrams of one receive mostly carry one receiver index, so the index table is asked
  // again only for another one: a datagram then costs neither the table's lock nor a count of
  // the peer's references. What was found is kept for one receive.
  bool known = false;
  uint32_t knownIndex = 0;
  std::shared_ptr<Keypair> knownKeypair;
  std::shared_ptr<Peer> knownPeer;

  int retries = 0;
  for (;;) {
    auto n = recv(buffers, sizes, endpoints);
    if (!n) {
      const Error& err = n.error();
      if (err.Is(conn::kErrNetClosed))
        break;
      log.Verbosef("Failed to receive {} packet: {}", name, err);
      if (conn::IsPermanent(err) || retries >= kReceiveRetries)
        break;
      ++retries;
      Pause(kReceiveRetryPause);
      continue;
    }
    retries = 0;

    const size_t count = std::min(static_cast<size_t>(std::max(*n, 0)), batch);
    for (size_t i = 0; i < count; ++i) {
      const auto size = static_cast<size_t>(std::max(sizes[i], 0));
      datagrams[i] = std::span(*owned[i]).first(std::min(size, kMaxMessageSize));
    }
    ClassifyDatagrams(*this, std::span(datagrams).first(count), std::span(kinds).first(count));
    for (size_t i = 0; i < count; ++i) {
      std::span<uint8_t> datagram = datagrams[i];
      const std::optional<Classified>& classified = kinds[i];
      if (!classified)
        continue;
      std::span<uint8_t> msg = datagram.subspan(classified->offset, classified->size);

      if (classified->kind != kMessageTransportType) {
        QueueHandshakeElement elem{classified->kind, msg, endpoints[i], std::move(owned[i])};
        if (!queue.handshake.TryPush(std::move(elem)))
          owned[i] = std::move(elem.buffer);  // dropped: the buffer stays in its slot
        continue;
      }

      const uint32_t receiver = TransportReceiver(msg);
      if (!known || receiver != knownIndex) {
        IndexTableEntry found = indexTable.Lookup(receiver);
        knownKeypair = std::move(found.keypair);
        knownPeer = std::static_pointer_cast<Peer>(std::move(found.peer));
        knownIndex = receiver;
        known = true;
      }
      if (!knownKeypair)
        continue;
      if (knownKeypair->created + KeychainExpireTime() < clock.Steady())
        continue;
      if (stocked == 0) {
        pools_->GetInboundElements(stock);
        stocked = batch;
      }
      auto elem = std::move(stock[--stocked]);
      elem->buffer = std::move(owned[i]);
      elem->packet = msg;
      elem->counter = 0;
      elem->keypair = knownKeypair;
      elem->endpoint = endpoints[i];
      elem->padding = static_cast<uint32_t>(classified->offset);
      // Every peer in the index table is one of this device's.
      peers.For(knownPeer, lockedBatch).elems.push_back(std::move(elem));
    }
    // Nothing found is kept while the next receive waits.
    known = false;
    knownKeypair.reset();
    knownPeer.reset();
    const bool inPlace = peers.begin() != peers.end() && CryptoInPlace();
    for (auto& [peer, received] : peers) {
      const Peer::Hold hold = peer->HoldRunning();
      if (!hold)
        pools_->PutBatch(std::move(received));
      else if (inPlace) {
        ProcessInOrder(peer->queue.inbound, std::move(received),
                       [&](QueueInboundElementsContainer& b) { OpenBatch(b); });
        peer->DeliverReadyInPlace();
      } else
        QueueInOrder(peer->queue.inbound, queue.decryption, std::move(received));
    }
    peers.clear();
    for (auto& ep : endpoints)
      ep.reset();
    refill();
  }

  for (auto& b : owned)
    pools_->PutMessageBuffer(std::move(b));
  for (auto& e : stock)
    pools_->PutInboundElement(std::move(e));
  log.Verbosef("Routine: receive incoming {} - stopped", name);
  queue.decryption.WriterDone();
  queue.handshake.WriterDone();
}

void Device::OpenBatch(QueueInboundElementsContainer& batch) {
  for (auto& elem : batch.elems) {
    if (!elem->packet)
      continue;
    std::span<uint8_t> msg = *elem->packet;
    elem->counter = TransportCounter(msg);
    auto opened = OpenTransport(*elem->keypair, msg);
    if (opened)
      elem->packet = msg.subspan(kMessageTransportOffsetContent, *opened);
    else
      elem->packet.reset();
  }
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker {} - started", id);
  while (auto batch = queue.decryption.Pop()) {
    OpenBatch(**batch);
    FinishBatch(**batch);
  }
  log.Verbosef("Routine: decryption worker {} - stopped", id);
}

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker {} - started", id);
  while (auto elem = queue.handshake.Pop()) {
    HandleHandshake(*elem);
    pools_->PutMessageBuffer(std::move(elem->buffer));
  }
  log.Verbosef("Routine: handshake worker {} - stopped", id);
  // The encryption queue closes only after every handshake worker, which may still send.
  queue.encryption.WriterDone();
}

void Device::HandleHandshake(const QueueHandshakeElement& elem) {
  const conn::Endpoint& source = *elem.endpoint;
  if (elem.msgType == kMessageCookieReplyType) {
    auto reply = MessageCookieReply::Unmarshal(elem.packet.first<kMessageCookieReplySize>());
    IndexTableEntry entry = indexTable.Lookup(reply.Receiver);
    if (!entry.peer || !entry.peer->isRunning)
      return;
    log.Verbosef("Receiving cookie response from {}", source.DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(reply))
      log.Verbosef("Could not decrypt invalid cookie response");
    return;
  }
  if (elem.msgType != kMessageInitiationType && elem.msgType != kMessageResponseType) {
    log.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }

  if (!cookieChecker.CheckMAC1(elem.packet)) {
    log.Verbosef("Received packet with invalid mac1");
    return;
  }
  const bool underLoad = !settings.disableCookies.load() && IsUnderLoad();
  if (underLoad) {
    if (!cookieChecker.CheckMAC2(elem.packet, source.DstToBytes())) {
      (void)SendHandshakeCookie(elem);
      return;
    }
    if (!limiter->Allow(source.DstIP()))
      return;
  }

  if (elem.msgType == kMessageInitiationType) {
    auto msg = MessageInitiation::Unmarshal(elem.packet.first<kMessageInitiationSize>());
    // On the wire it carries the value drawn from H1; the handshake wants the kind.
    msg.Type = kMessageInitiationType;
    auto peer = std::static_pointer_cast<Peer>(ConsumeMessageInitiation(*this, msg));
    if (!peer) {
      log.Verbosef("Received invalid initiation message from {}", source.DstToString());
      return;
    }
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log.Verbosef("{} - Received handshake initiation", peer->String());
    peer->rxBytes.fetch_add(kMessageInitiationSize);
    (void)peer->SendHandshakeResponse();
    return;
  }

  auto msg = MessageResponse::Unmarshal(elem.packet.first<kMessageResponseSize>());
  msg.Type = kMessageResponseType;
  auto peer = std::static_pointer_cast<Peer>(ConsumeMessageResponse(*this, msg));
  if (!peer) {
    log.Verbosef("Received invalid response message from {}", source.DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log.Verbosef("{} - Received handshake response", peer->String());
  peer->rxBytes.fetch_add(kMessageResponseSize);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  // The keypair's index entry would outlive a stopped peer's wipe.
  const Peer::Hold hold = peer->HoldRunning();
  if (!hold)
    return;
  if (auto derived = BeginSymmetricSession(*this, *peer); !derived) {
    log.Errorf("{} - Failed to derive keypair: {}", peer->String(), derived.error());
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  // Confirms the new key to the responder, or carries what waited for it.
  peer->SendKeepalive();
}

void Peer::RoutineSequentialReceiver(int batchSize) {
  device->log.Verbosef("{} - Routine: sequential receiver - started", String());
  {
    std::lock_guard lock(delivering_.mu);
    delivering_.packets.reserve(static_cast<size_t>(batchSize));
  }
  queue.inbound.Serve(delivering_.mu, [this](auto batch) { DeliverBatchLocked(std::move(batch)); });
  device->log.Verbosef("{} - Routine: sequential receiver - stopped", String());
}

void Peer::DeliverReadyInPlace() {
  queue.inbound.TakeReady(
      delivering_.mu, [this] { return isRunning.load(); },
      [this](auto batch) { DeliverBatchLocked(std::move(batch)); });
}

void Peer::DeliverBatchLocked(std::unique_ptr<QueueInboundElementsContainer> batch) {
  auto& packets = delivering_.packets;
  batch->lock.Lock();  // waits for its decryption
  const QueueInboundElement* last = nullptr;
  AllowedSource allowed;
  bool dataReceived = false;
  uint64_t received = 0;
  packets.clear();
  for (const auto& elem : batch->elems) {
    if (!elem->packet)
      continue;
    if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, kRejectAfterMessages))
      continue;
    if (ReceivedWithKeypair(*device, *this, elem->keypair.get())) {
      SetEndpointFromPacket(elem->endpoint);
      TimersHandshakeComplete();
      SendStagedPackets();  // what waited for the key goes out now
    }
    const std::span<const uint8_t> plaintext = *elem->packet;
    const size_t seen = plaintext.size() + elem->padding + kMessageTransportHeaderSize;
    if (seen > udpWindow.load(std::memory_order_relaxed))
      udpWindow.store(static_cast<uint32_t>(seen), std::memory_order_relaxed);
    received += plaintext.size() + kMessageTransportSize;
    last = elem.get();

    // The sender pads a keepalive with zero bytes; no IP packet starts with a zero byte.
    if (plaintext.empty() || plaintext[0] == 0) {
      device->log.Verbosef("{} - Receiving keepalive packet", String());
      continue;
    }
    dataReceived = true;
    auto length = Deliverable(*device, *this, allowed, plaintext);
    if (!length)
      continue;
    // The adapter takes each packet at offset 16 of its entry: the header's place.
    packets.push_back(std::span<const uint8_t>(*elem->buffer)
                          .subspan(elem->padding, kMessageTransportHeaderSize + *length));
  }
  rxBytes.fetch_add(received);
  if (last != nullptr) {
    SetEndpointFromPacket(last->endpoint);
    KeepKeyFreshReceiving();
    TimersAnyAuthenticatedPacketTraversal();
    TimersAnyAuthenticatedPacketReceived();
  }
  if (dataReceived)
    TimersDataReceived();
  if (!packets.empty()) {
    auto written = device->tun_.device->Write(packets, kMessageTransportHeaderSize);
    if (written.error && !device->IsClosed())
      device->log.Errorf("Failed to write packets to TUN device: {}", *written.error);
  }
  device->pools().PutBatch(std::move(batch));
}

void Peer::KeepKeyFreshReceiving() {
  if (timers.sentLastMinuteHandshake.load())
    return;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair || !keypair->isInitiator)
    return;
  if (device->clock.Steady() - keypair->created > device->KeyRefreshTimeoutReceiving()) {
    timers.sentLastMinuteHandshake = true;
    (void)SendHandshakeInitiation(false);
  }
}

}  // namespace awg::device
