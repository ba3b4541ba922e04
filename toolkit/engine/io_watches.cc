/*
 * Each watch duplicates the caller's descriptor into an asio stream_descriptor on the shared
 * io_context. It stores the entry under a handle counted from 1 and arms a one-shot async_wait.
 * When the descriptor is ready, a task is posted that runs the callback and re-arms while the
 * entry is active. Unwatch and Shutdown mark entries inactive and drop the map's reference, so an
 * entry, its duplicate and its callback go when the last holder (the map or a running task) lets
 * go. A zero handle means the watch was refused.
 */
#include "toolkit/engine/io_watches.h"

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <utility>

#include "toolkit/engine/callback.h"

namespace zivo::toolkit::engine {

struct IoWatches::Entry {
  Entry(asio::io_context& io, zivo_io_event event, internal::CCallback<zivo_task_fn> callback)
      : descriptor(io), event(event), callback(std::move(callback)) {}
  asio::posix::stream_descriptor descriptor;  // closes the duplicate
  zivo_io_event event;
  internal::CCallback<zivo_task_fn> callback;  // released when the last holder lets go
  // Cleared by Unwatch or Shutdown; checked before and after the callback, so a queued task or a
  // re-arm does nothing once the watch has ended.
  bool active = true;
};

IoWatches::IoWatches(asio::io_context& io, TaskRunner& runner) : io_(io), runner_(runner) {
  table_ = zivo_io{
      .struct_size = sizeof(zivo_io),
      .context = this,
      .watch = [](void* context, int fd, zivo_io_event event, zivo_task_fn callback,
                  void* user_data, zivo_release_fn release) -> std::uint64_t {
        return static_cast<IoWatches*>(context)->Watch(fd, event, callback, user_data, release);
      },
      .unwatch = [](void* context,
                    std::uint64_t handle) { static_cast<IoWatches*>(context)->Unwatch(handle); },
  };
}

IoWatches::~IoWatches() {
  Shutdown();
}

std::uint64_t IoWatches::Watch(int fd, zivo_io_event event, zivo_task_fn callback, void* user_data,
                               zivo_release_fn release) {
  // Taken before the checks so that each refusal below, which returns 0, releases the callback as
  // `held` goes out of scope.
  internal::CCallback<zivo_task_fn> held(callback, user_data, release);
  if (ended_ || (event != ZIVO_IO_READ && event != ZIVO_IO_WRITE) || fd < 0)
    return 0;
  const int copy = ::dup(fd);
  if (copy < 0)
    return 0;
  auto entry = std::make_shared<Entry>(io_, event, std::move(held));
  asio::error_code ec;
  entry->descriptor.assign(copy, ec);
  // The descriptor did not take ownership of the duplicate, so it is closed here.
  if (ec) {
    ::close(copy);
    return 0;
  }
  // Handles start at 1, so 0 never names a watch.
  const std::uint64_t handle = next_++;
  entries_.emplace(handle, entry);
  Arm(entry);
  return handle;
}

void IoWatches::Arm(const std::shared_ptr<Entry>& entry) {
  const auto wait = entry->event == ZIVO_IO_READ ? asio::posix::stream_descriptor::wait_read
                                                 : asio::posix::stream_descriptor::wait_write;
  entry->descriptor.async_wait(
      wait, [this, weak = std::weak_ptr<Entry>(entry)](const asio::error_code& ec) {
        // An error or an expired entry means the watch ended before the descriptor became ready.
        if (ec || weak.expired())
          return;
        // A task of its own, so it keeps its place behind what was posted before.
        runner_.Post([this, weak] {
          // Locked again, because Unwatch may have run between readiness and this task.
          auto live = weak.lock();
          if (!live || !live->active)
            return;
          live->callback();  // `live` holds the entry while a callback unwatches itself
          // Re-arming after every run makes the watch level-triggered: data still unread wakes it
          // again.
          if (live->active)
            Arm(live);
        });
      });
}

void IoWatches::Unwatch(std::uint64_t handle) {
  auto it = entries_.find(handle);
  if (it == entries_.end())
    return;
  it->second->active = false;
  entries_.erase(it);
}

void IoWatches::Shutdown() {
  ended_ = true;
  // ended_ makes later Watch calls return 0; the entries drop their callbacks when `entries` goes
  // out of scope here, unless a running task still holds one.
  auto entries = std::exchange(entries_, {});
  for (auto& [handle, entry] : entries)
    entry->active = false;
}

}  // namespace zivo::toolkit::engine
