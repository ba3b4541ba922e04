/*
 * Default SendPackets for any Session: each packet, in order, gets its own AllocateSendPacket
 * room, is copied in and is sent before the next one.
 */
#include <cstring>

#include "platform/wintun/wintun.h"

namespace zivo::platform::wintun {

Session::SendOutcome Session::SendPackets(std::span<const std::span<const std::uint8_t>> packets) {
  SendOutcome out;
  for (const auto packet : packets) {
    auto room = AllocateSendPacket(static_cast<std::uint32_t>(packet.size()));
    std::optional<base::Error> err;
    if (room) {
      if (!packet.empty())
        std::memcpy(room->data(), packet.data(), packet.size());
      if (auto sent = SendPacket(*room); !sent)
        err = sent.error();
    } else {
      err = room.error();
    }
    // A full ring, from either call, drops this packet but still counts it as handled. Any other
    // error returns at once, with handled counting only the earlier packets.
    if (err && err->Code() != kErrorBufferOverflow) {
      out.error = std::move(err);
      return out;
    }
    ++out.handled;
  }
  return out;
}

}  // namespace zivo::platform::wintun
