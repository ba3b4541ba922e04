#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/setting/setting.h"
#include "toolkit/window/backend.h"

namespace zivo::window {

namespace {

// The file named by ZIVO_FRAME_COUNT, opened at the first present; -1 for none (also when the
// program runs set-group-id, where the setting reads as unset).
int CountFile() {
  static const int fd = [] {
    const std::optional<std::string> path = base::Setting("ZIVO_FRAME_COUNT");
    if (!path)
      return -1;
    const int f = open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
