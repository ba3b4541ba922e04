/*
 * Remembers, per destination, the shortest datagram length refused as a segment. any_ is set
 * whenever an entry may exist, so callers skip the mutex while it is false. Limit drops expired
 * entries before looking up; Refused adds or tightens an entry and renews its deadline.
 */
#include "platform/rio/segment_limits.h"

#include <algorithm>

namespace zivo::platform::rio {

SegmentLimits::Entry* SegmentLimits::FindLocked(std::span<const std::uint8_t> address) {
  for (Entry& e : entries_) {
    if (e.size == address.size() && std::equal(address.begin(), address.end(), e.address.begin()))
      return &e;
  }
  return nullptr;
}

std::size_t SegmentLimits::Limit(std::span<const std::uint8_t> address, Time now) {
  if (!any_.load(std::memory_order_acquire))
    return kNone;
  std::lock_guard lock(mu_);
  // Expired entries are pruned on each locked lookup; once none remain, any_ goes false.
  std::erase_if(entries_, [&](const Entry& e) { return e.until <= now; });
  any_.store(!entries_.empty(), std::memory_order_release);
  const Entry* e = FindLocked(address);
  return e != nullptr ? e->limit : kNone;
}

void SegmentLimits::Refused(std::span<const std::uint8_t> address, std::size_t length, Time now) {
  // Addresses over 16 bytes are never remembered.
  if (address.size() > Entry{}.address.size())
    return;
  std::lock_guard lock(mu_);
  Entry* e = FindLocked(address);
  if (e == nullptr) {
    if (entries_.size() < kMaxEntries) {
      e = &entries_.emplace_back();
    } else {
      // Table full: the entry expiring soonest is reset and reused.
      e = &*std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.until < b.until; });
      *e = Entry{};
    }
    std::copy(address.begin(), address.end(), e->address.begin());
    e->size = address.size();
  }
  // Keeps the shortest; refusals at 1300 then 1400 leave 1300.
  e->limit = std::min(e->limit, length);
  e->until = now + kForgetAfter;
  any_.store(true, std::memory_order_release);
}

}  // namespace zivo::platform::rio
