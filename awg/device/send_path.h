// The send operations that the device, the peer timers and the text configuration call: one small
// interface, so that tests of the life cycle and the timers can record them instead.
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

// The data plane's send path (send.cc): what every device uses unless a test puts a double in
// its place.
std::shared_ptr<SendPath> DataSendPath();

}  // namespace awg::device
