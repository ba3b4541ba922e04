/*
 * Implements MessageBus as a heap-allocated State with two Ends, host and app. Each End owns a C
 * zivo_messenger table whose context points back at that End. The static thunks recover the End
 * from the context and forward to Send, Respond or the End's handler map. Send copies the channel
 * and bytes and posts a Deliver task for the opposite end; a reply callback is parked in `pending`
 * under a fresh id, which the handler receives as its response handle. Every posted task holds a
 * shared_ptr to State and checks `stopped`, so tasks that run after Shutdown, or after the bus is
 * destroyed, deliver nothing.
 */
#include "toolkit/engine/bus.h"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/engine/callback.h"

namespace zivo::toolkit::engine {

using internal::CCallback;

namespace {

enum Side { kHost = 0, kApp = 1 };

}  // namespace

struct MessageBus::State : std::enable_shared_from_this<State> {
  struct End {
    State* state;
    Side side;
    zivo_messenger table;
    // Shared so that a delivery keeps its handler alive while the handler replaces itself.
    std::map<std::string, std::shared_ptr<CCallback<zivo_message_fn>>, std::less<>> handlers;
  };

  // Each table's context is the address of its End inside `ends`. It stays valid for as long as
  // State, which lives on the heap behind `state_`.
  explicit State(TaskRunner& runner) : runner(runner) {
    for (Side side : {kHost, kApp}) {
      End& end = ends[side];
      end.state = this;
      end.side = side;
      end.table = zivo_messenger{
          .struct_size = sizeof(zivo_messenger),
          .context = &end,
          .send = &SendThunk,
          .send_with_reply = &SendWithReplyThunk,
          .set_handler = &SetHandlerThunk,
          .send_response = &SendResponseThunk,
      };
    }
  }

  static End& EndOf(void* context) { return *static_cast<End*>(context); }

  // The empty callback makes Send use id 0, so no reply is parked.
  static bool SendThunk(void* context, const char* channel, const std::uint8_t* message,
                        std::size_t size) {
    End& end = EndOf(context);
    return end.state->Send(end.side, channel, message, size, {});
  }

  static bool SendWithReplyThunk(void* context, const char* channel, const std::uint8_t* message,
                                 std::size_t size, zivo_reply_fn reply, void* user_data,
                                 zivo_release_fn release) {
    End& end = EndOf(context);
    return end.state->Send(end.side, channel, message, size,
                           CCallback<zivo_reply_fn>(reply, user_data, release));
  }

  static void SetHandlerThunk(void* context, const char* channel, zivo_message_fn handler,
                              void* user_data, zivo_release_fn release) {
    End& end = EndOf(context);
    // The callback is wrapped first so that its user data is released even when the handler is
    // refused because the bus is stopped or the handler is null.
    CCallback<zivo_message_fn> held(handler, user_data, release);
    if (end.state->stopped || !handler) {
      end.handlers.erase(channel);
      return;  // `held` only releases the user data
    }
    // Replacing a handler drops the map's reference to the old one. Its release runs when its last
    // shared_ptr goes, which may be after a delivery still in progress.
    end.handlers.insert_or_assign(channel,
                                  std::make_shared<CCallback<zivo_message_fn>>(std::move(held)));
  }

  static void SendResponseThunk(void* context, std::uint64_t response, const std::uint8_t* data,
                                std::size_t size) {
    // Respond posts the answer, so the caller's bytes are copied now; they are only valid for this
    // call.
    EndOf(context).state->Respond(response, std::vector<std::uint8_t>(data, data + size));
  }

  bool Send(Side from, const char* channel, const std::uint8_t* message, std::size_t size,
            CCallback<zivo_reply_fn> reply) {
    if (stopped)
      return false;
    // next_id starts at 1, so a parked reply never gets id 0. The first SendWithReply gets 1 and
    // the next one 2.
    std::uint64_t id = 0;
    if (reply) {
      id = next_id++;
      pending.emplace(id, std::move(reply));
    }
    const Side to = from == kHost ? kApp : kHost;
    // The channel name and bytes are copied into the task because the caller's buffers do not
    // outlive this call; `self` keeps State alive until the task runs.
    runner.Post([self = shared_from_this(), to, name = std::string(channel),
                 bytes = std::vector<std::uint8_t>(message, message + size),
                 id] { self->Deliver(to, name, bytes, id); });
    return true;
  }

  void Deliver(Side to, const std::string& channel, const std::vector<std::uint8_t>& bytes,
               std::uint64_t id) {
    if (stopped)
      return;
    // The handler is looked up when the task runs, not at send time, so a handler set between the
    // send and the delivery receives the message.
    auto it = ends[to].handlers.find(channel);
    if (it == ends[to].handlers.end()) {
      // With no handler the message is answered with no bytes; when the sender asked for no reply,
      // id is 0 and Respond returns at once.
      Respond(id, {});
      return;
    }
    // This copy keeps the handler alive if it replaces or removes itself during its own call.
    std::shared_ptr<CCallback<zivo_message_fn>> handler = it->second;
    (*handler)(bytes.data(), bytes.size(), id);
  }

  void Respond(std::uint64_t id, std::vector<std::uint8_t> bytes) {
    if (stopped || id == 0)
      return;
    auto it = pending.find(id);
    if (it == pending.end())
      return;  // answered already, or never asked for
    // The entry is erased before the answer is posted, so a second Respond with the same id finds
    // nothing.
    CCallback<zivo_reply_fn> reply = std::move(it->second);
    pending.erase(it);
    runner.Post([self = shared_from_this(), reply = std::move(reply), bytes = std::move(bytes)] {
      // Once stopped, the reply is not called, but its user data is still released when the task
      // and its CCallback are destroyed.
      if (!self->stopped)
        reply(bytes.data(), bytes.size());
    });
  }

  void Shutdown() {
    if (stopped)
      return;
    // `stopped` is set before anything is released, so a release that calls back into the bus is
    // refused.
    stopped = true;
    // Released here, in the order of the maps; a release that calls back finds `stopped`.
    std::unordered_map<std::uint64_t, CCallback<zivo_reply_fn>> owed;
    // The callbacks are moved into locals and released when those locals are destroyed, after the
    // members are already empty.
    owed.swap(pending);
    for (End& end : ends) {
      decltype(end.handlers) handlers;
      handlers.swap(end.handlers);
    }
  }

  TaskRunner& runner;
  End ends[2];
  bool stopped = false;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, CCallback<zivo_reply_fn>> pending;
};

MessageBus::MessageBus(TaskRunner& runner) : state_(std::make_shared<State>(runner)) {}

MessageBus::~MessageBus() {
  Shutdown();
}

const zivo_messenger* MessageBus::host() const {
  return &state_->ends[kHost].table;
}
const zivo_messenger* MessageBus::app() const {
  return &state_->ends[kApp].table;
}

void MessageBus::Shutdown() {
  state_->Shutdown();
}

std::size_t MessageBus::pending_replies() const {
  return state_->pending.size();
}

}  // namespace zivo::toolkit::engine
