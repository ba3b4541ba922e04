/*
 * Turns a wall-clock instant into the 12-byte big-endian stamp and turns a stamp back into
 * local-time text. Stamp writes the seconds label and the truncated nanoseconds, and String reads
 * the same layout in reverse.
 */
#include "awg/tai64n/tai64n.h"

#include <fmt/format.h>

#include <ctime>

namespace awg::tai64n {
namespace {

constexpr uint64_t kLabel = (uint64_t{1} << 62) + 10;
constexpr uint32_t kWhitenerMask = (uint32_t{1} << 24) - 1;

}  // namespace

Timestamp Stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // floor keeps the remainder in [0, 1 s) for instants before the epoch as well, so nanos always
  // fits in 32 bits.
  auto secs = floor<seconds>(since);
  auto nanos = static_cast<uint32_t>(duration_cast<nanoseconds>(since - secs).count());
  uint64_t label = kLabel + static_cast<uint64_t>(secs.count());
  // Example: 500000000 ns becomes 29 * 2^24 = 486539264, so every reading within one 2^24 ns step
  // yields the same bytes.
  nanos &= ~kWhitenerMask;

  Timestamp ts;
  for (int i = 0; i < 8; ++i)
    ts.bytes[i] = static_cast<uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i)
    ts.bytes[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return ts;
}

Timestamp Now() {
  return Stamp(std::chrono::system_clock::now());
}

std::string Timestamp::String() const {
  uint64_t label = 0;
  for (int i = 0; i < 8; ++i)
    label = label << 8 | bytes[i];
  uint32_t nanos = 0;
  for (int i = 8; i < 12; ++i)
    nanos = nanos << 8 | bytes[i];

  auto secs = static_cast<std::time_t>(label - kLabel);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[64];
  std::strftime(zone, sizeof zone, "%z %Z", &tm);

  std::string fraction;
  if (nanos != 0) {
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0')
      fraction.pop_back();
  }
  return fmt::format("{}{} {}", date, fraction, zone);
}

}  // namespace awg::tai64n
