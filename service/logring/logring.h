// The service's running log: the last 2000 lines in memory, each stamped with the local time of
// day ("13:07:45.031 pipe: refused pid 42: ..."). There is no log file; the pipe call "logs"
// returns these lines.
//
// Thread-safe. The time is read and the line formatted before the lock is taken, so two lines
// written at nearly the same moment may be stored out of time order.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"

namespace zivo::logring {

class Ring {
 public:
  static constexpr size_t kLines = 2000;
  // The most of a message a line keeps; the rest is replaced by a mark, " ... (N bytes cut)".
  static constexpr size_t kMaxMessage = 4096;

  // Reads the wall time of `clock`, which must outlive the ring.
  explicit Ring(const base::Clock& clock = base::RealClock());

  // Adds one line: the time, a blank, `message` (cut to kMaxMessage bytes on a character
  // boundary). Once the ring is full the oldest line goes.
  void Print(std::string_view message);
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... args) {
    Print(fmt::format(f, std::forward<A>(args)...));
  }

  // A copy of the lines, oldest first.
  std::vector<std::string> Lines() const;

 private:
  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // kLines slots, made once
  size_t next_ = 0;                 // the slot of the next line
  bool full_ = false;               // the ring has wrapped at least once
};

}  // namespace zivo::logring
