// Method and event channels: named channels on a Messenger that carry the method codec.
//
// Either end may use either side of a channel. A MethodChannel invokes methods on the other end
// and answers the methods the other end invokes. An EventChannel is a stream: the end that
// listens sends "listen" (and "cancel") as method calls; the end that streams answers both with
// success and sends each event as a success envelope, an error as an error envelope and the end
// of the stream as an empty message.
//
// UI thread only. A channel object removes the handler it set when it is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/engine/channel_value.h"
#include "toolkit/engine/codec.h"
#include "toolkit/engine/messenger.h"

namespace zivo::toolkit::engine {

// The answer to one incoming method call. Only the first answer is sent; a result destroyed
// unanswered sends nothing (the engine frees the pending reply at shutdown).
class MethodResult {
 public:
  MethodResult(Messenger messenger, ResponseHandle response)
      : messenger_(messenger), response_(response) {}
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  void Success(const ChannelValue& value = {});
  void Error(const std::string& code, const std::optional<std::string>& message = {},
             const ChannelValue& details = {});
  void NotImplemented();

  bool answered() const { return answered_; }

 private:
  void Answer(const Bytes& bytes);

  Messenger messenger_;
  ResponseHandle response_;
  bool answered_ = false;
};

using MethodCallHandler =
    std::move_only_function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;
using MethodReplyHandler = std::move_only_function<void(MethodResponse response)>;

class MethodChannel {
 public:
  MethodChannel(Messenger messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;
  ~MethodChannel();

  // Without `on_reply` no answer is asked for. A reply that does not decode arrives as the error
  // "bad envelope".
  void InvokeMethod(const std::string& method, const ChannelValue& arguments,
                    MethodReplyHandler on_reply = {});
  // A message that is not a method call is answered as not implemented. An empty handler removes
  // it, and the other end's calls are then answered as not implemented by the engine.
  void SetMethodCallHandler(MethodCallHandler handler);

  const std::string& name() const { return name_; }

 private:
  Messenger messenger_;
  std::string name_;
  bool handling_ = false;
};

// Where a streaming end sends its events. Valid for as long as the channel's messenger.
class EventSink {
 public:
  EventSink(Messenger messenger, std::string channel)
      : messenger_(messenger), channel_(std::move(channel)) {}

  void Success(const ChannelValue& event);
  void Error(const std::string& code, const std::optional<std::string>& message = {},
             const ChannelValue& details = {});
  void EndOfStream();

 private:
  Messenger messenger_;
  std::string channel_;
};

class EventChannel {
 public:
  // The streaming end: `on_listen` runs for every "listen" (it may emit at once: those events
  // reach the listener before the listen's answer), `on_cancel` for every "cancel".
  struct StreamHandler {
    std::move_only_function<void(const ChannelValue& arguments, std::unique_ptr<EventSink> sink)>
        on_listen;
    std::move_only_function<void(const ChannelValue& arguments)> on_cancel;
  };
  // The listening end.
  struct Listener {
    std::move_only_function<void(const ChannelValue& event)> on_event;
    std::move_only_function<void(const MethodResponse& error)> on_error;
    std::move_only_function<void()> on_done;
  };

  EventChannel(Messenger messenger, std::string name)
      : messenger_(messenger), name_(std::move(name)) {}
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel();

  void SetStreamHandler(StreamHandler handler);

  // Starts listening: events go to `listener` until the stream ends or Cancel. A failed "listen"
  // arrives at on_error.
  void Listen(const ChannelValue& arguments, Listener listener);
  void Cancel(const ChannelValue& arguments = {});

  const std::string& name() const { return name_; }

 private:
  Messenger messenger_;
  std::string name_;
  bool handling_ = false;
};

}  // namespace zivo::toolkit::engine
