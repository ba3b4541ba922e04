/*
 * Keeps the most recent kLines log lines in a fixed ring, each stamped with the clock's time and
 * cut to kMaxMessage bytes. Print() formats outside the lock and takes mu_ only to store the line;
 * Lines() returns the lines oldest first.
 */
#include "service/logring/logring.h"

#include "base/format/format.h"

namespace zivo::logring {

Ring::Ring(const base::Clock& clock) : clock_(clock), lines_(kLines) {}

void Ring::Print(std::string_view message) {
  std::string line = base::RingTime(clock_.Now());
  line += ' ';
  if (message.size() <= kMaxMessage) {
    line += message;
  } else {
    // A whole character or none: the ring's lines go out as JSON text.
    size_t keep = kMaxMessage;
    // Steps back over UTF-8 continuation bytes so the cut lands on a character's first byte; a
    // two-byte character straddling the limit is dropped whole and counted in the cut bytes.
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80)
      --keep;
    line += message.substr(0, keep);
    line += fmt::format(" ... ({} bytes cut)", message.size() - keep);
  }
  std::lock_guard lock(mu_);
  lines_[next_] = std::move(line);
  next_ = (next_ + 1) % kLines;
  if (next_ == 0)
    full_ = true;
}

std::vector<std::string> Ring::Lines() const {
  std::lock_guard lock(mu_);
  if (!full_)
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(next_)};
  std::vector<std::string> out;
  out.reserve(kLines);
  // When the ring is full, next_ is the oldest slot, so the lines from next_ to the end come
  // first.
  out.insert(out.end(), lines_.begin() + static_cast<std::ptrdiff_t>(next_), lines_.end());
  out.insert(out.end(), lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

}  // namespace zivo::logring
