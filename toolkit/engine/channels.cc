/*
 * Implements method and event channels on a Messenger. Outgoing calls are encoded with
 * EncodeMethodCall. Incoming messages are decoded by handlers installed with SetHandler; these
 * capture the Messenger value and the channel name, not the channel object. MethodResult sends at
 * most one answer per response handle. The listening side of an EventChannel installs its own
 * handler for events on the channel name before it sends "listen". The streaming side answers
 * "listen" and "cancel" and hands out EventSinks that send envelopes on that name.
 */
#include "toolkit/engine/channels.h"

#include <utility>

namespace zivo::toolkit::engine {

void MethodResult::Answer(const Bytes& bytes) {
  // `answered_` is set before the send, so any later Success, Error or NotImplemented does
  // nothing.
  if (answered_)
    return;
  answered_ = true;
  messenger_.SendResponse(response_, bytes);
}

void MethodResult::Success(const ChannelValue& value) {
  Answer(EncodeSuccessEnvelope(value));
}

void MethodResult::Error(const std::string& code, const std::optional<std::string>& message,
                         const ChannelValue& details) {
  Answer(EncodeErrorEnvelope(code, message, details));
}

void MethodResult::NotImplemented() {
  // Empty bytes are the not-implemented answer, the same answer the bus gives when no handler is
  // set.
  Answer({});
}

MethodChannel::~MethodChannel() {
  // The handler is cleared only if this object set one, so a channel that never handled leaves
  // another object's handler on the same name alone.
  if (handling_)
    messenger_.SetHandler(name_, {});
}

void MethodChannel::InvokeMethod(const std::string& method, const ChannelValue& arguments,
                                 MethodReplyHandler on_reply) {
  const Bytes message = EncodeMethodCall({method, arguments});
  if (!on_reply) {
    messenger_.Send(name_, message);
    return;
  }
  messenger_.SendWithReply(
      name_, message,
      [on_reply = std::move(on_reply)](std::span<const std::uint8_t> reply) mutable {
        auto response = DecodeResponse(reply);
        // A reply that does not decode still reaches `on_reply`, as the error "bad envelope".
        on_reply(response ? std::move(*response) : MethodResponse::Error("bad envelope"));
      });
}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  // `handling_` records whether the destructor must clear the handler.
  handling_ = static_cast<bool>(handler);
  if (!handler) {
    messenger_.SetHandler(name_, {});
    return;
  }
  messenger_.SetHandler(
      name_, [messenger = messenger_, handler = std::move(handler)](
                 std::span<const std::uint8_t> message, ResponseHandle response) mutable {
        // The result is heap-allocated so the handler may keep it and answer later. If it is
        // destroyed unanswered, nothing is sent.
        auto result = std::make_unique<MethodResult>(messenger, response);
        auto call = DecodeMethodCall(message);
        if (!call) {
          // A message that does not decode as a method call is answered as not implemented, and
          // the handler is not called.
          result->NotImplemented();
          return;
        }
        handler(*call, std::move(result));
      });
}

void EventSink::Success(const ChannelValue& event) {
  messenger_.Send(channel_, EncodeSuccessEnvelope(event));
}

void EventSink::Error(const std::string& code, const std::optional<std::string>& message,
                      const ChannelValue& details) {
  messenger_.Send(channel_, EncodeErrorEnvelope(code, message, details));
}

void EventSink::EndOfStream() {
  // The empty message is the end-of-stream mark that Listen's handler looks for.
  messenger_.Send(channel_, {});
}

EventChannel::~EventChannel() {
  if (handling_)
    messenger_.SetHandler(name_, {});
}

void EventChannel::SetStreamHandler(StreamHandler handler) {
  // A handler with neither callback counts as a removal.
  handling_ = static_cast<bool>(handler.on_listen) || static_cast<bool>(handler.on_cancel);
  if (!handling_) {
    messenger_.SetHandler(name_, {});
    return;
  }
  messenger_.SetHandler(
      name_, [messenger = messenger_, name = name_, handler = std::move(handler)](
                 std::span<const std::uint8_t> message, ResponseHandle response) mutable {
        // The result lives on the stack and answers after `on_listen` returns, so any events that
        // `on_listen` emits are sent before the answer.
        MethodResult result(messenger, response);
        auto call = DecodeMethodCall(message);
        if (call && call->method == "listen") {
          if (handler.on_listen)
            handler.on_listen(call->arguments, std::make_unique<EventSink>(messenger, name));
          result.Success();
        } else if (call && call->method == "cancel") {
          if (handler.on_cancel)
            handler.on_cancel(call->arguments);
          result.Success();
        } else {
          // Anything that is not a decoded "listen" or "cancel" is answered as not implemented.
          result.NotImplemented();
        }
      });
}

void EventChannel::Listen(const ChannelValue& arguments, Listener listener) {
  // The listener is shared by the event handler and the listen-reply callback, so both can reach
  // it whichever runs first.
  auto state = std::make_shared<Listener>(std::move(listener));
  handling_ = true;
  messenger_.SetHandler(name_, [messenger = messenger_, name = name_, state](
                                   std::span<const std::uint8_t> message, ResponseHandle) {
    if (message.empty()) {
      // The engine releases a handler removed during its own call only after the call returns.
      messenger.SetHandler(name, {});
      if (state->on_done)
        state->on_done();
      return;
    }
    auto envelope = DecodeResponse(message);
    // An event that does not decode is dropped.
    if (!envelope)
      return;
    if (envelope->kind == MethodResponse::Kind::kSuccess) {
      if (state->on_event)
        state->on_event(envelope->value);
    } else if (state->on_error) {
      state->on_error(*envelope);
    }
  });
  messenger_.SendWithReply(
      name_, EncodeMethodCall({"listen", arguments}), [state](std::span<const std::uint8_t> reply) {
        auto response = DecodeResponse(reply);
        // A successful listen reply needs no action; only a failed or undecodable reply reaches
        // `on_error`.
        if (response && response->kind == MethodResponse::Kind::kSuccess)
          return;
        if (state->on_error)
          state->on_error(response ? *response : MethodResponse::Error("bad envelope"));
      });
}

void EventChannel::Cancel(const ChannelValue& arguments) {
  handling_ = false;
  // The handler is removed before "cancel" is sent, so events that arrive afterwards no longer
  // reach the listener.
  messenger_.SetHandler(name_, {});
  messenger_.Send(name_, EncodeMethodCall({"cancel", arguments}));
}

}  // namespace zivo::toolkit::engine
