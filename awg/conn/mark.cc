/*
 * Keeps the process mark in a relaxed atomic and applies it to one socket at a time. A mark of 0
 * means none, and ApplyProcessMark then leaves the socket untouched, without a system call.
 */
#include <sys/socket.h>

#include <atomic>

#include "awg/conn/conn.h"
#include "awg/conn/internal.h"

namespace awg::conn {

namespace {
std::atomic<std::uint32_t> process_mark{0};
}

void SetProcessMark(std::uint32_t mark) {
  process_mark.store(mark, std::memory_order_relaxed);
}

std::uint32_t ProcessMark() {
  return process_mark.load(std::memory_order_relaxed);
}

namespace internal {

zivo::base::Result<void> ApplyProcessMark(int fd) {
  const std::uint32_t mark = ProcessMark();
  if (mark == 0)
    return {};
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return zivo::base::Fail(zivo::base::FromErrno("setsockopt SO_MARK"));
  return {};
}

}  // namespace internal
}  // namespace awg::conn
