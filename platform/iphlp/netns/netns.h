// For tests: run a body in a child process inside a network namespace of its own, so that links,
// addresses and routes it makes never touch the machine's namespace and vanish with the child.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace zivo::platform::iphlp::netns {

// Forks; the child unshares its network namespace, brings its loopback up and runs `body` (gtest
// assertions work in it and print from the child). The calling test fails when the body failed,
// crashed or ran past `watchdog_seconds`, and is skipped with the reason when no namespace can be
// made (not root). Call it while no other thread runs in the test process.
void RunInNewNetns(const std::function<void()>& body, unsigned watchdog_seconds = 60);

// Runs `body` in a child process that is the first of a pid namespace of its own, with a /proc of
// that namespace in a mount namespace of its own, and in the caller's network namespace: as a
// service runs in a system container. The calling test fails when the body failed. Call it from
// the child of RunInNewNetns: it unshares the caller's pid namespace for its later children.
void RunInNewPidns(const std::function<void()>& body);

// Runs a shell command in the current namespace and returns its standard output; a failing
// command fails the calling test.
std::string Shell(const std::string& command);

// A second namespace beside the current one, held by a child process for as long as this object
// lives: the far end of a link moved into it (`ip link set X netns <pid>`) answers from there.
class PeerNamespace {
 public:
  PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;
  ~PeerNamespace();

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Shell(command) inside the peer namespace.
  std::string Shell(const std::string& command) const;

 private:
  void Release();

  pid_t pid_ = -1;
  int hold_ = -1;  // the child lives until this pipe closes
};

}  // namespace zivo::platform::iphlp::netns
