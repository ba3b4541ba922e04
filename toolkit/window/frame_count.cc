#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "toolkit/window/backend.h"

namespace zivo::window {

namespace {

// The file named by ZIVO_FRAME_COUNT, opened at the first present; -1 for none. A program that
// runs with more rights than its user's does not write where the user's environment says.
int CountFile() {
  static const int fd = [] {
    const char* path = std::getenv("ZIVO_FRAME_COUNT");
    if (!path || !*path || getauxval(AT_SECURE) != 0)
      return -1;
    const int f = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f < 0)
      std::perror("[zivo] ZIVO_FRAME_COUNT");
    return f;
  }();
  return fd;
}

}  // namespace

void Window::CountPresent() {
  ++presented_;
  // Every window of the process counts in the one file.
  static std::atomic<std::uint64_t> total{0};
  const std::uint64_t n = ++total;
  if (const int fd = CountFile(); fd >= 0) {
    char line[24];
    const int len = std::snprintf(line, sizeof line, "%llu\n", static_cast<unsigned long long>(n));
    // The number only grows, so rewriting it in place never leaves a longer one's tail.
    (void)!pwrite(fd, line, static_cast<std::size_t>(len), 0);
  }
}

}  // namespace zivo::window
