// Registered I/O as the UDP ring bind uses it, on io_uring.
//
// The shapes are registered I/O's: completion queues that a completion port can wake, request
// queues tying a socket to a receive and a send queue, registered buffer regions addressed by
// (id, offset, length), receives and sends that are posted now and complete later, and results of
// (status, bytes, socket context, request context). Underneath, each completion queue is one
// io_uring; a receive is a recvmsg and a send a sendmsg posted on the ring of its direction, and
// the completion port is an eventfd that every queue made on it watches with one POLL_ADD.
//
// Remote addresses travel in the buffers as SOCKADDR_INET: 16-bit family 2 (kAfInet) or 23
// (kAfInet6), then the port in network order and the rest of a sockaddr_in or sockaddr_in6,
// whose layouts Linux shares.
//
// Threads: posting (ReceiveEx, SendEx) may happen on any thread at any time, also while another
// thread dequeues; each queue serialises its own submissions. DequeueCompletion and Notify run on
// one thread at a time per queue. Creating and closing run while nothing else uses the object.
#pragma once

#include <cstdint>
#include <span>

#include "base/error/error.h"

namespace zivo::platform::rio {

// The status of a receive whose datagram did not fit its data buffer (WSAEMSGSIZE).
inline constexpr std::int32_t kWsaEMsgSize = 10040;
// DequeueCompletion's answer when the queue holds a completion no request of it made
// (RIO_CORRUPT_CQ).
inline constexpr std::uint32_t kCorruptCq = 0xffffffff;

// SendEx's flags. kMsgDefer leaves the send for a later CommitSends or non-deferred SendEx to
// hand to the kernel together with the others deferred before it (RIO_MSG_DEFER).
inline constexpr std::uint32_t kMsgDefer = 1;

// SOCKADDR_INET families.
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

namespace internal {
struct Region;
struct Port;
struct Queue;
}  // namespace internal

// Opaque handles; a null handle is none.
using BufferId = internal::Region*;
using CompletionPort = internal::Port*;
using CompletionQueue = internal::Queue*;

// Part of a registered region (RIO_BUF).
struct Buf {
  BufferId id = nullptr;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
};

// One finished request (RIORESULT). `status` is 0, kWsaEMsgSize, or the errno of the failed call.
struct Completion {
  std::int32_t status = 0;
  std::uint32_t bytes = 0;
  std::uint64_t socket_context = 0;
  std::uint64_t request_context = 0;
};

// A socket's requests and where they complete. Plain data: it holds no resource of its own.
struct RequestQueue {
  int socket = -1;
  CompletionQueue receive = nullptr;
  CompletionQueue send = nullptr;
  std::uint64_t socket_context = 0;
};

// Whether io_uring carries everything this layer needs: a probe ring, its opcode probe (recvmsg,
// sendmsg, poll, cancellation) and cancellation of any request. The error names what is missing,
// e.g. "io_uring_setup: Function not implemented" (ENOSYS), "io_uring_setup: Operation not
// permitted" (EPERM) or the sysctl kernel.io_uring_disabled at 2. Silent and uncached.
base::Result<void> Probe();

// An eventfd standing in for the completion ports of the queues made on it: one post wakes every
// such queue's Notify, at once and for good.
base::Result<CompletionPort> CreateCompletionPort();
void PostCompletion(CompletionPort port);  // any thread
// After every queue made on the port is closed.
void CloseCompletionPort(CompletionPort port);

// Room for `size` requests in flight. The queue's Notify also returns once `port` is posted.
base::Result<CompletionQueue> CreateCompletionQueue(std::uint32_t size, CompletionPort port);
// Cancels every request still in flight and waits until the kernel has let go of each, so no
// buffer of them is touched after this returns; completions not yet dequeued are dropped.
void CloseCompletionQueue(CompletionQueue queue);

// Fails with EINVAL for a negative socket or a missing queue.
base::Result<RequestQueue> CreateRequestQueue(int socket, CompletionQueue receive,
                                              CompletionQueue send, std::uint64_t socket_context);

// Makes [address, address + length) addressable by Buf. The memory stays the caller's. io_uring's
// own registered buffers serve only fixed reads and writes, not recvmsg and sendmsg, so this is a
// bookkeeping id.
base::Result<BufferId> RegisterBuffer(void* address, std::uint32_t length);
// After every request on the region has completed (its queues closed).
void DeregisterBuffer(BufferId id);

// Posts a receive of one datagram into `data`, its source into `remote` (at least 28 bytes).
// A datagram longer than `data` completes with kWsaEMsgSize. A queue takes the receives of one
// socket. It holds them in order and hands a few at a time to the kernel, from DequeueCompletion
// and Notify, so the thread that dequeues is the one whose receives the kernel holds. Fails with
// EINVAL for a Buf outside its region or a second socket, and ENOBUFS when the receive queue has
// no room.
base::Result<void> ReceiveEx(const RequestQueue& rq, Buf data, Buf remote,
                             std::uint64_t request_context);
// Posts a send of `data` to the SOCKADDR_INET in `remote`; both must stay untouched until the
// send completes. Fails as ReceiveEx does, and with EAFNOSUPPORT for another family in `remote`.
// Without kMsgDefer the send and every deferred one before it enter the kernel in one system
// call. A failure of that call is returned as CommitSends returns it: the send is queued then,
// and completes. Any other failure means the send was not queued.
//
// Where the socket takes UDP_SEGMENT, a run of three or more sends handed over together, of one
// length and to one destination (the last may be shorter), leaves as one segmented message: the
// receiver still gets each datagram with its own bytes, and each send completes on its own.
// Once the kernel refuses segmentation the queue's sends go one per message again. A run refused
// for its length (EMSGSIZE: a datagram with its headers longer than the route's MTU) goes again
// one datagram per message, which the kernel fragments, and so do later runs of that length or
// longer to that address while SegmentLimits remembers it; each send still completes on its own.
base::Result<void> SendEx(const RequestQueue& rq, Buf data, Buf remote,
                          std::uint64_t request_context, std::uint32_t flags);
// Hands the deferred sends of the queue to the kernel (RIO_MSG_COMMIT_ONLY); nothing to do is
// success. A failure leaves them queued as SendEx's does.
base::Result<void> CommitSends(const RequestQueue& rq);

// Moves up to results.size() finished requests into `results` and returns how many; never
// blocks. kCorruptCq when the queue handed back something it never took.
std::uint32_t DequeueCompletion(CompletionQueue queue, std::span<Completion> results);

// Blocks until a completion waits to be dequeued or the queue's port was posted (RIONotify and
// the wait on the completion port in one). Interrupted waits are resumed.
base::Result<void> Notify(CompletionQueue queue);

}  // namespace zivo::platform::rio
