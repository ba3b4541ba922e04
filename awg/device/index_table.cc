/*
 * Keeps the map from receiver index to entry behind one read-write lock: lookups share it, while
 * drawing, swapping and deleting take it exclusively. A handshake's index is drawn at random and
 * inserted, then rebound to the keypair the handshake produced, and deleted when no longer used.
 */
#include "awg/device/index_table.h"

#include <array>
#include <mutex>

#include "awg/device/messages.h"

namespace awg::device {

using zivo::base::Result;

void IndexTable::Init() {
  std::unique_lock lock(mu_);
  table_.clear();
}

Result<uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<PeerCore> peer,
                                                  Handshake* handshake) {
  while (true) {
    std::array<uint8_t, 4> bytes;
    ZIVO_TRY(random_.Fill(bytes));
    uint32_t index = LoadLE32(bytes);
    // Zero is drawn again, as it means no index.
    if (index == 0)
      continue;
    {
      // A shared-lock check rejects most collisions cheaply; the insert below checks again, since
      // the lock is let go in between.
      std::shared_lock lock(mu_);
      if (table_.contains(index))
        continue;
    }
    std::unique_lock lock(mu_);
    // Taken meanwhile by another handshake: draw again.
    auto [it, inserted] = table_.try_emplace(index);
    if (!inserted)
      continue;
    it->second.peer = std::move(peer);
    it->second.handshake = handshake;
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end())
    return;
  // Clearing the handshake keeps the entry naming exactly one of the two.
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lock(mu_);
  auto it = table_.find(index);
  if (it == table_.end())
    return {};
  return it->second;
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lock(mu_);
  table_.erase(index);
}

}  // namespace awg::device
