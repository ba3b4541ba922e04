// winrio: the registered-I/O calls the ring bind makes, one function object each, so that a test
// can stand in for the kernel. Real() gives the process-wide table over platform/rio.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "base/error/error.h"
#include "platform/rio/rio.h"

namespace awg::conn::winrio {

namespace rio = zivo::platform::rio;
using zivo::base::Result;

struct Table {
  // True when registered I/O is usable; see InitializeOnce.
  std::function<bool()> Initialize;

  std::function<Result<rio::CompletionPort>()> CreateCompletionPort;
  // Wakes every Notify of the queues on the port, for good: Close's empty completions.
  std::function<void(rio::CompletionPort)> PostCompletion;
  std::function<void(rio::CompletionPort)> CloseCompletionPort;

  std::function<Result<rio::CompletionQueue>(std::uint32_t size, rio::CompletionPort port)>
      CreateIOCPCompletionQueue;
  std::function<void(rio::CompletionQueue)> CloseCompletionQueue;
  std::function<Result<rio::RequestQueue>(int socket, rio::CompletionQueue receive,
                                          rio::CompletionQueue send, std::uint64_t context)>
      CreateRequestQueue;

  std::function<Result<rio::BufferId>(void* address, std::uint32_t length)> RegisterPointer;
  std::function<void(rio::BufferId)> DeregisterBuffer;

  std::function<Result<void>(const rio::RequestQueue&, rio::Buf data, rio::Buf remote,
                             std::uint64_t request_context)>
      ReceiveEx;
  std::function<Result<void>(const rio::RequestQueue&, rio::Buf data, rio::Buf remote,
                             std::uint64_t request_context, std::uint32_t flags)>
      SendEx;
  // Hands the sends posted with rio::kMsgDefer to the kernel together.
  std::function<Result<void>(const rio::RequestQueue&)> CommitSends;
  // Never blocks; rio::kCorruptCq for a broken queue (DequeueCompletion below stops then).
  std::function<std::uint32_t(rio::CompletionQueue, std::span<rio::Completion>)> DequeueCompletion;
  // Blocks until a completion waits or the queue's port was posted.
  std::function<Result<void>(rio::CompletionQueue)> Notify;
};

// The process-wide table over platform/rio; its Initialize probes once per process.
std::shared_ptr<const Table> Real();

// An Initialize for a table: runs `probe` on the first call and keeps its answer. A failure is
// written once, as "YYYY/MM/DD hh:mm:ss Registered I/O is unavailable: <error>" in local time, to
// standard error. Thread-safe.
std::function<bool()> InitializeOnce(std::function<Result<void>()> probe);

// The table's DequeueCompletion; a corrupt queue writes "cq is corrupt" to standard error and
// aborts the process.
std::uint32_t DequeueCompletion(const Table& rio, rio::CompletionQueue queue,
                                std::span<rio::Completion> results);

}  // namespace awg::conn::winrio
