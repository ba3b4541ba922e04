// The per-peer batches of one adapter read or one bind receive, for the routine that groups
// them. A list, not a map: a read holds at most BatchSize packets. Kept for the routine's life
// and emptied after each read, so that grouping costs no allocation once every peer has been
// seen. Belongs to one routine.
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace awg::device {

class Peer;

template <class Container>
class PeerBatches {
 public:
  explicit PeerBatches(size_t room) { entries_.reserve(room); }

  // The peer's batch of this read; the first packet of a peer takes a new one from `make`.
  // The peer is copied only for a new entry.
  template <class Make>
  Container& For(const std::shared_ptr<Peer>& peer, Make&& make) {
    for (auto& [p, batch] : entries_) {
      if (p == peer)
        return *batch;
    }
    entries_.emplace_back(peer, make());
    return *entries_.back().second;
  }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::pair<std::shared_ptr<Peer>, std::unique_ptr<Container>>> entries_;
};

}  // namespace awg::device
