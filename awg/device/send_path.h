// The send operations that the device, the peer timers and the text configuration call: one small
// interface, so that the life cycle around them is complete while the send path is not.
//
// Called from any thread (the configuration, the executor of the timers, the device's routines),
// with no lock of the device held but those the callers' contracts name; implementations must not
// take the device's `peers` or `ipcMutex` lock.
#pragma once

#include <memory>

#include "base/error/error.h"

namespace awg::device {

class Peer;

class SendPath {
 public:
  virtual ~SendPath() = default;

  virtual void SendKeepalive(Peer& peer) = 0;
  virtual zivo::base::Result<void> SendHandshakeInitiation(Peer& peer, bool isRetry) = 0;
  virtual void SendStagedPackets(Peer& peer) = 0;
  virtual void FlushStagedPackets(Peer& peer) = 0;
};

// FIXME: sends nothing until the send path lands; every operation is a no-op.
std::shared_ptr<SendPath> NoopSendPath();

}  // namespace awg::device
