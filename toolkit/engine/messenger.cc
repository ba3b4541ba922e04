/*
 * Turns C++ callables into the callback triples the C tables expect. Each callable is moved to the
 * heap and its pointer is passed as user_data. A trampoline casts it back and calls it, and
 * Release<F> deletes it when the engine lets go. Channel names are copied into a std::string to
 * get the null-terminated form.
 */
#include "toolkit/engine/messenger.h"

#include <string>
#include <utility>

namespace zivo::toolkit::engine {
namespace {

// F must be exactly the type allocated for this user_data, or the delete would destroy the wrong
// type.
template <class F>
void Release(void* user_data) {
  delete static_cast<F*>(user_data);
}

void RunTask(void* user_data) {
  (*static_cast<std::move_only_function<void()>*>(user_data))();
}

// The reply pointer and size become one span; size 0 is the empty reply.
void RunReply(void* user_data, const std::uint8_t* reply, std::size_t size) {
  (*static_cast<ReplyHandler*>(user_data))(std::span<const std::uint8_t>(reply, size));
}

void RunHandler(void* user_data, const std::uint8_t* message, std::size_t size,
                std::uint64_t response) {
  (*static_cast<MessageHandler*>(user_data))(std::span<const std::uint8_t>(message, size),
                                             ResponseHandle{response});
}

}  // namespace

bool Messenger::Send(std::string_view channel, std::span<const std::uint8_t> message) const {
  // The temporary string lives until the end of the full expression, so c_str stays valid for the
  // whole send call.
  return table_->send(table_->context, std::string(channel).c_str(), message.data(),
                      message.size());
}

bool Messenger::SendWithReply(std::string_view channel, std::span<const std::uint8_t> message,
                              ReplyHandler reply) const {
  // From here the engine owns `held` and frees it through Release<ReplyHandler>.
  auto* held = new ReplyHandler(std::move(reply));
  return table_->send_with_reply(table_->context, std::string(channel).c_str(), message.data(),
                                 message.size(), RunReply, held, Release<ReplyHandler>);
}

void Messenger::SetHandler(std::string_view channel, MessageHandler handler) const {
  const std::string name(channel);
  // An empty handler sends a null triple, which removes the channel's handler without allocating
  // anything.
  if (!handler) {
    table_->set_handler(table_->context, name.c_str(), nullptr, nullptr, nullptr);
    return;
  }
  auto* held = new MessageHandler(std::move(handler));
  table_->set_handler(table_->context, name.c_str(), RunHandler, held, Release<MessageHandler>);
}

void Messenger::SendResponse(ResponseHandle response, std::span<const std::uint8_t> data) const {
  table_->send_response(table_->context, response.id, data.data(), data.size());
}

void Tasks::Post(std::move_only_function<void()> task) const {
  using F = std::move_only_function<void()>;
  // The pointer is allocated as F, so Release<F> matches it.
  table_->post(table_->context, RunTask, new F(std::move(task)), Release<F>);
}

void Tasks::PostDelayed(std::chrono::nanoseconds delay,
                        std::move_only_function<void()> task) const {
  using F = std::move_only_function<void()>;
  // The delay is passed as a count of nanoseconds.
  table_->post_delayed(table_->context, delay.count(), RunTask, new F(std::move(task)), Release<F>);
}

}  // namespace zivo::toolkit::engine
