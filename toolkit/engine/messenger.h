// C++ views of the C tables in app_api.h, for the host and the application alike.
//
// Both are small handles that do not own the table; the engine that filled it must outlive them.
// Callbacks are moved to the heap and handed to the engine with a release function, so the engine
// decides when they are freed (see app_api.h). All calls belong to the UI thread, except
// Tasks::Post and Tasks::PostDelayed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/engine/app_api.h"

namespace zivo::toolkit::engine {

// The answer owed for one message; 0 when the sender wants none.
struct ResponseHandle {
  std::uint64_t id = 0;
};

using MessageHandler =
    std::move_only_function<void(std::span<const std::uint8_t> message, ResponseHandle response)>;
// Empty bytes: nobody handled the message.
using ReplyHandler = std::move_only_function<void(std::span<const std::uint8_t> reply)>;

class Messenger {
 public:
  explicit Messenger(const zivo_messenger* table) : table_(table) {}

  // False when nothing was sent (the engine is shutting down); a reply handler is dropped then.
  bool Send(std::string_view channel, std::span<const std::uint8_t> message) const;
  bool SendWithReply(std::string_view channel, std::span<const std::uint8_t> message,
                     ReplyHandler reply) const;
  // Replaces this end's handler of `channel`; an empty handler removes it.
  void SetHandler(std::string_view channel, MessageHandler handler) const;
  void SendResponse(ResponseHandle response, std::span<const std::uint8_t> data) const;

  const zivo_messenger* table() const { return table_; }

 private:
  const zivo_messenger* table_;
};

class Tasks {
 public:
  explicit Tasks(const zivo_task_runner* table) : table_(table) {}

  // Thread-safe.
  void Post(std::move_only_function<void()> task) const;
  void PostDelayed(std::chrono::nanoseconds delay, std::move_only_function<void()> task) const;

 private:
  const zivo_task_runner* table_;
};

}  // namespace zivo::toolkit::engine
