/*
 * Links the bridge to the engine's channels. Call turns a callback-based method invocation into a
 * coroutine result by setting a Future from the reply callback. StateChannel gives its StateEvents
 * callbacks that start a listen on the state channel and cancel it. Each event is forwarded to
 * Emit, and stream errors are logged.
 */
#include "app/core/bridge/channel_caller.h"

namespace zivo::app {

Task<MethodResponse> ChannelCaller::Call(std::string method, ChannelValue arguments) {
  Future<MethodResponse> answer;
  channel_.InvokeMethod(method, arguments,
                        [answer](MethodResponse r) { answer.Set(std::move(r)); });
  co_return co_await answer;
}

StateChannel::StateChannel(toolkit::engine::Messenger messenger)
    : channel_(messenger, "vpnapp/state") {
  events_ = std::make_unique<StateEvents>(
      [this] {
        channel_.Listen({}, {
                                .on_event = [this](const ChannelValue& e) { events_->Emit(e); },
                                .on_error =
                                    [](const MethodResponse& r) {
                                      Log("state stream: " + r.code + ": " +
                                          r.message.value_or(""));
                                    },
                                .on_done = [] {},
                            });
      },
      [this] { channel_.Cancel(); });
}

}  // namespace zivo::app
