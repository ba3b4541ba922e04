// The engine's messenger: two ends, the host's and the application's, each a zivo_messenger
// table. What one end sends on a channel goes to the handler that the other end set for it.
//
// Every message and every reply is delivered as a task of the UI thread's runner, in the order it
// was sent, never inside the sender's call; so a handler may send, answer or replace handlers
// freely. A message that finds no handler is answered with no bytes (not implemented). A response
// handle counts once: the first answer is delivered, later ones are ignored. Shutdown drops the
// handlers and every reply still owed, and nothing is delivered after it.
//
// UI thread only.
#pragma once

#include <cstddef>
#include <memory>

#include "toolkit/engine/app_api.h"
#include "toolkit/engine/task_runner.h"

namespace zivo::toolkit::engine {

class MessageBus {
 public:
  // `runner` must outlive the bus's use; the bus's own tasks hold what they need.
  explicit MessageBus(TaskRunner& runner);
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;
  ~MessageBus();  // Shutdown()

  const zivo_messenger* host() const;
  const zivo_messenger* app() const;

  void Shutdown();

  // Replies owed now, to either end.
  std::size_t pending_replies() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zivo::toolkit::engine
