// The bridge's channels over the engine: "vpnapp/vpn" as a MethodCaller and "vpnapp/state" as
// the source of StateEvents. UI thread only.
#pragma once

#include <memory>

#include "app/core/bridge/bridge.h"
#include "toolkit/engine/channels.h"

namespace zivo::app {

class ChannelCaller final : public MethodCaller {
 public:
  explicit ChannelCaller(toolkit::engine::Messenger messenger) : channel_(messenger, "vpnapp/vpn") {}
  Task<MethodResponse> Call(std::string method, ChannelValue arguments) override;

 private:
  toolkit::engine::MethodChannel channel_;
};

// Owns the event channel and the StateEvents that it feeds: one listen while anyone subscribes.
class StateChannel {
 public:
  explicit StateChannel(toolkit::engine::Messenger messenger);
  StateEvents& events() { return *events_; }

 private:
  toolkit::engine::EventChannel channel_;
  std::unique_ptr<StateEvents> events_;
};

}  // namespace zivo::app
