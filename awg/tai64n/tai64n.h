// TAI64N timestamps as the handshake initiation carries them: 12 bytes, big-endian, that compare
// as byte strings. A timestamp moves in steps of 2^24 ns, so two initiations made within one step
// carry the same value and the second is refused by the peer as a replay.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace awg::tai64n {

inline constexpr size_t kTimestampSize = 12;

struct Timestamp {
  std::array<uint8_t, kTimestampSize> bytes{};

  // Byte-string order, which is time order for well-formed stamps.
  auto operator<=>(const Timestamp&) const = default;
  bool After(const Timestamp& other) const { return *this > other; }

  // The time it stands for, in local time: "2006-01-02 15:04:05.5 -0700 MST" (the fraction without
  // trailing zeros, no fraction when it is zero).
  std::string String() const;
};

// Bytes 0-7: 2^62 + 10 + Unix seconds; bytes 8-11: the nanoseconds of that second with the low 24
// bits cleared.
Timestamp Stamp(std::chrono::system_clock::time_point t);
// Stamp of the system's wall clock; code with an injected clock calls Stamp with its reading.
Timestamp Now();

}  // namespace awg::tai64n
