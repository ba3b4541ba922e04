/*
 * Gives each handshake state a readable name for logs and tests, and shows any value outside the
 * five enumerators as its integer instead.
 */
#include "awg/device/handshake.h"

#include <fmt/format.h>

namespace awg::device {

std::string ToString(handshakeState s) {
  switch (s) {
    case handshakeState::handshakeZeroed:
      return "handshakeZeroed";
    case handshakeState::handshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case handshakeState::handshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case handshakeState::handshakeResponseCreated:
      return "handshakeResponseCreated";
    case handshakeState::handshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  // Reached only by values outside the enumerators, since each of the five cases returns above.
  return fmt::format("Handshake(UNKNOWN:{})", static_cast<int>(s));
}

}  // namespace awg::device
