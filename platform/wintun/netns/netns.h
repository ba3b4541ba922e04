// For tests: run a body in a child process inside a network namespace of its own, so that links,
// addresses and routes it makes never touch the machine's namespace, and vanish with the child.
#pragma once

#include <functional>
#include <string>

namespace zivo::platform::wintun::netns {

// Forks; the child unshares its network namespace, brings its loopback up and runs `body` (gtest
// assertions work in it and print from the child). The calling test fails when the body failed,
// crashed or ran past `watchdog_seconds`, and is skipped with the reason when no namespace can be
// made (not root). Call it with no other thread running in the test process.
void RunInNewNetns(const std::function<void()>& body, unsigned watchdog_seconds = 60);

// Runs a shell command in the current namespace and returns what it printed on standard output;
// a failing command fails the calling test.
std::string Shell(const std::string& command);

}  // namespace zivo::platform::wintun::netns
