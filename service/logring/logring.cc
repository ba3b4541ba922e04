#include "service/logring/logring.h"

#include "base/format/format.h"

namespace zivo::logring {

Ring::Ring(const base::Clock& clock) : clock_(clock), lines_(kLines) {}

void Ring::Print(std::string_view message) {
  std::string line = base::RingTime(clock_.Now());
  line += ' ';
  line += message;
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
  out.insert(out.end(), lines_.begin() + static_cast<std::ptrdiff_t>(next_), lines_.end());
  out.insert(out.end(), lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(next_));
  return out;
}

}  // namespace zivo::logring
