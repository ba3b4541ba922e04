// The device's map from the 32-bit receiver index of an incoming message to the handshake in
// progress or the keypair it belongs to. Read by every receive loop, written by handshakes;
// thread-safe under its own read-write lock, taken inside a peer's handshake and keypairs locks.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "awg/device/keypair.h"
#include "base/error/error.h"
#include "base/random/random.h"

namespace awg::device {

struct Handshake;
class PeerCore;

// Names either a handshake in progress (keypair empty) or a keypair (handshake empty); all empty
// when the index is unknown. The handshake lives in the peer, which the entry keeps alive.
struct IndexTableEntry {
  std::shared_ptr<PeerCore> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  explicit IndexTable(zivo::base::SecureRandom& random) : random_(random) {}

  // Empties the table.
  void Init();
  // A fresh index for the handshake: random, not in use and never 0, which stands for "no
  // index" (a peer's zero localIndex is deleted without a check). The source's error otherwise.
  zivo::base::Result<uint32_t> NewIndexForHandshake(std::shared_ptr<PeerCore> peer,
                                                    Handshake* handshake);
  // Makes the entry name the keypair in place of its handshake; nothing when absent.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  IndexTableEntry Lookup(uint32_t index) const;
  void Delete(uint32_t index);

 private:
  zivo::base::SecureRandom& random_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, IndexTableEntry> table_;
};

}  // namespace awg::device
