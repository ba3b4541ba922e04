// The operating system's side of the pipe client: the stream to the service's socket, the stop
// event and the tick count. The pipe client's logic stays in pipe_client.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace zivo::desktop::internal {

// Connects to the stream socket at `path` without waiting. Failures carry errno as their code:
// ENOENT and ECONNREFUSED (no service), EAGAIN (its queue of new clients is full), or others.
base::Result<int> Dial(const std::string& path);

// A manual-reset event as a file descriptor: readable from Set on, for good.
base::Result<int> MakeStopEvent();
void SetStopEvent(int fd);

enum class ReadStatus { kData, kEnd, kStopped, kFailed };

// Blocks until `fd` has bytes or ends, or `stop_fd` is set (which wins when both are), then reads
// what is there into `buf`. `got` is set for kData.
ReadStatus WaitAndRead(int fd, int stop_fd, std::span<char> buf, std::size_t& got);

struct WriteOutcome {
  std::size_t sent = 0;
  bool complete = false;
};

// Sends `data`, waiting for room at most `limit` in all; never raises SIGPIPE.
WriteOutcome SendAll(int fd, std::string_view data, std::chrono::milliseconds limit);

// Ends both directions: the reader of `fd` sees the end at once.
void ShutdownBoth(int fd);
void Close(int fd);

// Milliseconds since boot, the time asleep included.
std::uint64_t BootTicks();

}  // namespace zivo::desktop::internal
