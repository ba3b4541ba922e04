// One desktop program per user. The first holds an exclusive lock on app.lock for its whole run
// and listens on app.sock beside it; a second start finds the lock taken, asks the first to show
// its window ("show\n" on the socket) and ends. Only the holder's own user is served.
//
// The folder is $XDG_RUNTIME_DIR/zivo, else /tmp/zivo-<uid>, made 0700; a folder that is not a
// real folder of this user is refused, and so is any lock error other than "taken": the program
// then runs without the protection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"

namespace zivo::desktop {

// The folder of the lock and the socket, made when missing; an error when it cannot be made or
// belongs to someone else.
base::Result<std::string> InstanceFolder();

class SingleInstance {
 public:
  enum class Role { kFirst, kSecond, kUnprotected };

  // Takes the lock in `folder`. kFirst: this process holds it and listens; kSecond: another
  // process holds it; kUnprotected: the lock could not be asked for (the reason in `why()`).
  static std::unique_ptr<SingleInstance> Acquire(const std::string& folder);
  ~SingleInstance();

  Role role() const { return role_; }
  const std::string& why() const { return why_; }

  // kSecond: sends "show\n" to the holder, up to `tries` times `pause` apart (`sleep` waits);
  // true once one was taken.
  bool WakeFirst(int tries = 40, std::chrono::milliseconds pause = std::chrono::milliseconds(250),
                 const std::function<void(std::chrono::milliseconds)>& sleep = {});

  // kFirst: the listening socket (-1 otherwise), to watch for readability, and the call that takes
  // what is waiting: each connection of this user that says "show" runs `show`.
  int listen_fd() const { return listen_fd_; }
  void Serve(const std::function<void()>& show);

 private:
  SingleInstance() = default;

  Role role_ = Role::kUnprotected;
  std::string why_;
  std::string socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace zivo::desktop
