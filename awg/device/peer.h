// A remote endpoint of a Device, known by its public key: its handshake and keypairs (PeerCore),
// its UDP endpoint, its five timers, its in-order queues, its counters and its persistent
// keepalive range.
//
// Made by Device::NewPeer and owned by the device's peer map; the allowed-IPs table, the index
// table and packets in flight hold references, so a removed peer stays valid while they do. A
// peer must not be used once its device is destroyed.
//
// Threads: Start and Stop from any thread but the peer's own routines and timer callbacks
// (which Stop joins), and never with the device's net, identity or peer map lock held (the
// routines and callbacks that Stop waits for take the first two); the rest from any thread.
// While running the peer has two routines, the sequential sender and receiver. Those and the
// timers' expiry functions never take the device's `peers` or `ipcMutex` lock (debug builds
// assert it), since Stop may join them with `ipcMutex` held. Lock order: `state` → the timers'
// running locks → handshake → keypairs → the device's index table; the endpoint mutex alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <utility>

#include "awg/conn/conn.h"
#include "awg/device/allowed_ips.h"
#include "awg/device/core.h"
#include "awg/device/queues.h"
#include "awg/device/timers.h"
#include "awg/device/uint_range.h"

namespace awg::device {

class Device;

class Peer final : public PeerCore, public std::enable_shared_from_this<Peer> {
 public:
  ~Peer() override;

  // Both may be called any number of times in any order. Start does nothing on a closed device,
  // a running peer or one removed from its device; Stop nothing on a stopped peer. Stop waits for
  // every Hold of the peer to end, disarms the timers, waits for both routines to drain what was
  // queued before it, and wipes the keypairs, the handshake and the staged packets.
  void Start();
  void Stop();

  // Whoever queues for the peer (staging, its in-order queues) or gives it an index entry (a
  // handshake, a keypair) does so under a Hold, which is true only while the peer runs. Stop lets
  // no new Hold be true and waits for the ones taken before, so nothing queued or indexed for the
  // peer lands behind its stop markers or after its wipe, where it would keep a removed peer
  // alive. Never blocks, and nests; nothing under a Hold may wait for Stop.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& o) noexcept : peer_(std::exchange(o.peer_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (peer_ != nullptr)
        peer_->Release();
    }
    explicit operator bool() const { return peer_ != nullptr; }

   private:
    friend class Peer;
    explicit Hold(Peer* peer) : peer_(peer) {}
    Peer* peer_ = nullptr;
  };
  Hold HoldRunning();

  // Sends every datagram to the current endpoint in one bind call, under the device's bind read
  // lock. "no known endpoint for peer" without an endpoint; success without sending once the
  // device is closed. Adds the datagrams' lengths to txBytes when the bind succeeds.
  zivo::base::Result<void> SendBuffers(std::span<const std::span<const uint8_t>> datagrams);
  // Roaming: the endpoint follows the last authenticated packet. A different endpoint object
  // (not address) sets udpWindow back to 500.
  void SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> endpoint);
  // The endpoint's source address is to be forgotten before the next send.
  void MarkEndpointSrcForClearing();
  // The configured endpoint, or null.
  std::shared_ptr<conn::Endpoint> Endpoint();
  void SetEndpoint(std::shared_ptr<conn::Endpoint> endpoint);

  // Drops the keypairs and their indexes, wipes the handshake, flushes the staged packets.
  void ZeroAndFlushAll();
  // After the device's key changed: the handshake is wiped and the current and next keypairs
  // send no more (their counters at kRejectAfterMessages); receiving is unchanged.
  void ExpireCurrentKeypairs();

  // The send operations, through the device's send path.
  void SendKeepalive();
  zivo::base::Result<void> SendHandshakeInitiation(bool isRetry);
  void SendStagedPackets();
  void FlushStagedPackets();

  // What the sequential sender and receiver would do next, done on the calling thread for the
  // batches at the head of the outbound or inbound queue, in their order, as long as they are
  // there; nothing while the routine or another thread is at it, or once the peer stops. The
  // routine is woken for whatever is left. For batches sealed or opened in place (the device's
  // CryptoInPlace), so that they leave or arrive on the CPU that holds them.
  void SendReadyInPlace();
  void DeliverReadyInPlace();

  // The send path's own steps. StagePackets never blocks: a full staging queue drops its oldest
  // batch. SendHandshakeResponse answers the initiation just consumed and derives the keypair.
  // The key-freshness checks start a handshake when the sending key has grown old (after each
  // successful data send) or, once per key, when the receiving key will soon be refused.
  void StagePackets(std::unique_ptr<QueueOutboundElementsContainer> batch);
  zivo::base::Result<void> SendHandshakeResponse();
  void KeepKeyFreshSending();
  void KeepKeyFreshReceiving();

  // Timer event hooks, called by the send and receive paths.
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersAnyAuthenticatedPacketTraversal();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  // Running, with a device that is up.
  bool TimersActive() const;

  // Times drawn from the device's timings, afresh on every call.
  zivo::base::Duration RetransmitHandshakeTimeout() const;
  zivo::base::Duration SendKeepaliveTimeout() const;
  zivo::base::Duration NewHandshakeTimeout() const;

  Device* const device;
  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  // Wall time of the last completed handshake, ns since the Unix epoch; 0: never.
  std::atomic<int64_t> lastHandshakeNano{0};
  PeerTimers timers;
  PeerQueues queue;
  // The allowed-IPs entries of this peer; only the table touches it.
  TrieEntries trieEntries;
  // Seconds; 0-0: off.
  AtomicUintRange persistentKeepaliveInterval;

 private:
  friend class Device;
  Peer(Device& device, const NoisePublicKey& pk);

  // Stop, for good: the device removes the peer.
  void StopForRemoval();
  void StopLocked();
  void Release();
  void TimersInit();
  void TimersStart();
  void TimersStop();
  // `lastSentHandshake` far enough back that the first initiation is not held back. Under the
  // handshake write lock.
  void BackdateLastSentHandshakeLocked();
  // Wipes the handshake's secrets and index. Under the handshake write lock.
  void ClearHandshakeLocked();

  void RoutineSequentialSender(int batchSize);
  void RoutineSequentialReceiver(int batchSize);
  // One batch of the outbound or inbound queue sent or delivered, then given back to the pools.
  // Under sending_.mu or delivering_.mu; waits for the batch's lock first.
  void SendBatchLocked(std::unique_ptr<QueueOutboundElementsContainer> batch);
  void DeliverBatchLocked(std::unique_ptr<QueueInboundElementsContainer> batch);

  // Held while a batch is taken from the head of its queue and sent or delivered, by the routine
  // or in place, each with its scratch. A delivery may send (what waited for a key), so
  // `sending_` is taken under `delivering_`, never the other way.
  struct {
    std::mutex mu;
    std::vector<std::span<const uint8_t>> datagrams;
  } sending_;
  struct {
    std::mutex mu;
    std::vector<std::span<const uint8_t>> packets;
  } delivering_;

  struct {
    std::mutex mu;
    std::shared_ptr<conn::Endpoint> val;
    bool clearSrcOnTx = false;
  } endpoint_;
  // The Holds taken and not yet ended, true or not.
  std::atomic<int> holds_{0};
  struct {
    std::mutex mu;  // serialises Start and Stop
    bool removed = false;
    std::jthread sender;
    std::jthread receiver;
  } state_;
};

}  // namespace awg::device
