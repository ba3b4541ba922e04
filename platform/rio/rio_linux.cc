#include <errno.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rio/rio.h"
#include "platform/rio/segment_limits.h"

namespace zivo::platform::rio {

using base::Error;
using base::Fail;
using base::FromErrno;
using base::Result;

namespace internal {

struct Region {
  std::uint8_t* base;
  std::uint32_t length;
};

struct Port {
  int fd;
};

enum class Where : std::uint8_t { kFree, kHeld, kKernel };

// No op: the end of a send group's chain.
constexpr std::uint32_t kNoOp = 0xffffffff;

// One request: what the kernel reads and writes besides the caller's buffers.
struct Op {
  msghdr msg{};
  iovec iov{};
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } to{};                          // a send's destination in Linux's form
  std::uint8_t* remote = nullptr;  // a receive's SOCKADDR_INET buffer
  std::uint32_t remote_len = 0;
  std::uint32_t data_len = 0;
  std::uint64_t request_context = 0;
  std::uint64_t socket_context = 0;
  int socket = -1;
  socklen_t to_len = 0;
  // A send that leads a group names the next of its members here; the group's datagrams leave as
  // one UDP_SEGMENT message and its one completion finishes every member.
  std::uint32_t next = kNoOp;
  bool receive = false;
  Where where = Where::kFree;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))];
};

struct Queue {
  io_uring ring{};
  int port_fd = -1;
  // Guards the submission side, the ops and everything below. Completions are read under it too,
  // so that what a submitter wrote into an op happens before the reader looks at it.
  std::mutex mu;
  std::vector<Op> ops;
  std::vector<std::uint32_t> free;  // indices of ops no request holds
  std::uint32_t in_kernel = 0;
  std::uint32_t receives_in_kernel = 0;
  std::deque<std::uint32_t> held;       // receives posted but not yet in the kernel, oldest first
  std::vector<std::uint32_t> deferred;  // sends posted but not yet prepared, oldest first
  // Per op: the datagrams of the group it leads; kept apart from the ops, which are overwritten
  // whole, so that each keeps its room.
  std::vector<std::vector<iovec>> group_iov;
  // Whether sends may go as UDP_SEGMENT groups: unknown until the first flush, off for good once
  // the kernel refused one.
  enum class Gso : std::uint8_t { kUnknown, kOn, kOff } gso = Gso::kUnknown;
  // The destinations whose runs were refused for their length.
  SegmentLimits limits;
  int receive_socket = -1;
  bool poll_armed = false;  // the POLL_ADD on the port is in the kernel
  bool woken = false;       // the port was posted
  bool corrupt = false;
  // Completions taken off the ring and not yet dequeued, oldest first; at most ops.size().
  std::vector<Completion> ready;
  std::size_t ready_head = 0;
  std::size_t ready_count = 0;
  std::vector<io_uring_cqe*> cqes;  // scratch for peeking
};

}  // namespace internal

namespace {

using internal::kNoOp;
using internal::Op;
using internal::Queue;
using internal::Where;

// user_data of the requests that are not the caller's; ops are kFirstOp + their index.
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint64_t kCancelTag = 2;
constexpr std::uint64_t kNopTag = 3;
constexpr std::uint64_t kFirstOp = 16;

// Receives of one socket that the kernel holds at once; the rest wait in the queue. Every
// receive in the kernel sits on the socket's wait queue and is woken by every datagram, and
// arming one costs time that grows with the number armed: with all 1024 in the kernel a round
// trip on loopback took about 30 times as long. Since topping up enters the kernel once for all
// the receives it moves, 64 costs no more per round trip than 4 did and takes a batch of 128 at
// half the cost per datagram; 128 and 256 were slower again (awg-bench, BindSendReceive).
//
// Receives enter the kernel only from the thread that dequeues (DequeueCompletion, Notify): the
// kernel finishes a request on the thread that submitted it, and that thread is the one waiting
// for it. The rings are set up for cooperative task running, so nothing interrupts a thread that
// is busy elsewhere.
constexpr std::uint32_t kReceivesInKernel = 64;
// With the task-run flag, peeking enters the kernel when requests wait to be finished there.
constexpr unsigned kQueueFlags = IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;

std::uint8_t* Resolve(Buf b) {
  if (b.id == nullptr || b.offset > b.id->length || b.length > b.id->length - b.offset)
    return nullptr;
  return b.id->base + b.offset;
}

// Hands every prepared entry to the kernel; under q.mu. Entries the kernel did not take stay in
// the submission queue and go with the next call.
Result<void> FlushLocked(Queue& q) {
  if (io_uring_sq_ready(&q.ring) == 0)
    return {};
  const int r = io_uring_submit(&q.ring);
  if (r < 0)
    return Fail(FromErrno(-r, "io_uring_enter"));
  return {};
}

// Prepares one entry with `prep`; under q.mu. Null when the submission queue stays full.
template <class Prep>
io_uring_sqe* PrepareLocked(Queue& q, std::uint64_t user_data, Prep prep) {
  io_uring_sqe* sqe = io_uring_get_sqe(&q.ring);
  if (sqe == nullptr) {
    // Entries deferred or left over from a failed submission: flush them first.
    io_uring_submit(&q.ring);
    sqe = io_uring_get_sqe(&q.ring);
    if (sqe == nullptr)
      return nullptr;
  }
  prep(sqe);
  io_uring_sqe_set_data64(sqe, user_data);
  return sqe;
}

// Prepares one entry with `prep` and submits it; under q.mu.
template <class Prep>
Result<void> SubmitLocked(Queue& q, std::uint64_t user_data, Prep prep) {
  io_uring_sqe* sqe = io_uring_get_sqe(&q.ring);
  if (sqe == nullptr) {
    // Entries left over from a failed submission: flush them first.
    io_uring_submit(&q.ring);
    sqe = io_uring_get_sqe(&q.ring);
    if (sqe == nullptr)
      return Fail(Error("io_uring_get_sqe: the submission queue is full", EBUSY));
  }
  prep(sqe);
  io_uring_sqe_set_data64(sqe, user_data);
  const int r = io_uring_submit(&q.ring);
  if (r <= 0) {
    // The kernel has not read the entry: leave a no-op in its place, so that the request the
    // caller is told failed never runs.
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, kNopTag);
    return Fail(FromErrno(r < 0 ? -r : EAGAIN, "io_uring_enter"));
  }
  return {};
}

Result<void> ArmPollLocked(Queue& q) {
  ZIVO_TRY(SubmitLocked(
      q, kWakeTag, [&](io_uring_sqe* sqe) { io_uring_prep_poll_add(sqe, q.port_fd, POLLIN); }));
  q.poll_armed = true;
  return {};
}

// The entry of op `index`, as `emit` (SubmitLocked or PrepareLocked) wants it.
template <class Emit>
auto EmitOpLocked(Queue& q, std::uint32_t index, Emit emit) {
  Op& op = q.ops[index];
  if (op.receive) {
    op.msg.msg_namelen = op.remote_len;
    op.msg.msg_flags = 0;
  }
  return emit(q, kFirstOp + index, [&](io_uring_sqe* sqe) {
    if (op.receive) {
      // MSG_TRUNC makes the result the datagram's whole length, so an overlong one shows.
      io_uring_prep_recvmsg(sqe, op.socket, &op.msg, MSG_TRUNC);
    } else {
      io_uring_prep_sendmsg(sqe, op.socket, &op.msg, MSG_NOSIGNAL);
    }
  });
}

Result<void> SubmitOpLocked(Queue& q, std::uint32_t index) {
  return EmitOpLocked(
      q, index, [](Queue& q, std::uint64_t tag, auto prep) { return SubmitLocked(q, tag, prep); });
}

// Prepares op `index` without entering the kernel; false when there is no room.
bool PrepareOpLocked(Queue& q, std::uint32_t index) {
  return EmitOpLocked(q, index, [](Queue& q, std::uint64_t tag, auto prep) {
           return PrepareLocked(q, tag, prep);
         }) != nullptr;
}

// Marks op `index`, just submitted, as the kernel's.
void EnteredKernelLocked(Queue& q, std::uint32_t index) {
  q.ops[index].where = Where::kKernel;
  ++q.in_kernel;
  if (q.ops[index].receive)
    ++q.receives_in_kernel;
}

// The op of a request the kernel has finished with, free again.
void FreeOpLocked(Queue& q, std::uint32_t index) {
  Op& op = q.ops[index];
  if (op.where == Where::kKernel) {
    --q.in_kernel;
    if (op.receive)
      --q.receives_in_kernel;
  }
  op.where = Where::kFree;
  q.free.push_back(index);
}

// The most sends one UDP_SEGMENT message carries, and their bytes: within the kernel's limits for
// one message, headers included.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxGroupBytes = 65000;
// Shorter runs go one datagram per message: the chains and junk of a handshake burst, each of a
// length of its own, never leave as one segmented message.
constexpr std::size_t kMinGroup = 3;

bool SameDestination(const Op& a, const Op& b) {
  return a.socket == b.socket && a.to_len == b.to_len && std::memcmp(&a.to, &b.to, a.to_len) == 0;
}

// The IP address a send goes to, as SegmentLimits keys it.
std::span<const std::uint8_t> DestinationAddress(const Op& op) {
  if (op.to.v4.sin_family == AF_INET)
    return {reinterpret_cast<const std::uint8_t*>(&op.to.v4.sin_addr), 4};
  return {reinterpret_cast<const std::uint8_t*>(&op.to.v6.sin6_addr), 16};
}

// How many deferred sends from position `at` on leave as one message: a run of at least
// kMinGroup of one length to one destination, then perhaps one shorter; otherwise 1.
std::size_t GroupAt(Queue& q, std::size_t at) {
  const Op& lead = q.ops[q.deferred[at]];
  const std::uint32_t size = lead.data_len;
  if (q.gso != Queue::Gso::kOn || size == 0)
    return 1;
  if (size >= q.limits.Limit(DestinationAddress(lead)))
    return 1;
  std::size_t count = 1;
  std::size_t bytes = size;
  while (at + count < q.deferred.size() && count < kMaxSegments) {
    const Op& op = q.ops[q.deferred[at + count]];
    if (op.data_len == 0 || op.data_len > size || bytes + op.data_len > kMaxGroupBytes ||
        !SameDestination(lead, op) || (op.data_len < size && count < kMinGroup))
      break;
    ++count;
    bytes += op.data_len;
    if (op.data_len < size)
      break;  // only the last may be shorter
  }
  return count >= kMinGroup ? count : 1;
}

// Op `index` as a send of its own datagram alone.
void MakeLoneSendLocked(Queue& q, std::uint32_t index) {
  Op& op = q.ops[index];
  op.msg.msg_iov = &op.iov;
  op.msg.msg_iovlen = 1;
  op.msg.msg_control = nullptr;
  op.msg.msg_controllen = 0;
  op.next = kNoOp;
}

// Prepares the deferred sends [at, at + count) as one entry; false when the submission queue has
// no room.
bool PrepareSendsLocked(Queue& q, std::size_t at, std::size_t count) {
  const std::uint32_t lead_index = q.deferred[at];
  Op& lead = q.ops[lead_index];
  MakeLoneSendLocked(q, lead_index);
  if (count > 1) {
    std::vector<iovec>& iov = q.group_iov[lead_index];
    iov.clear();
    for (std::size_t i = 0; i < count; ++i) {
      Op& member = q.ops[q.deferred[at + i]];
      iov.push_back(member.iov);
      member.next = i + 1 < count ? q.deferred[at + i + 1] : kNoOp;
    }
    auto* c = reinterpret_cast<cmsghdr*>(lead.control);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segment = static_cast<std::uint16_t>(lead.data_len);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    lead.msg.msg_iov = iov.data();
    lead.msg.msg_iovlen = count;
    lead.msg.msg_control = lead.control;
    lead.msg.msg_controllen = sizeof lead.control;
  }
  if (!PrepareOpLocked(q, lead_index))
    return false;
  for (std::size_t i = 0; i < count; ++i)
    EnteredKernelLocked(q, q.deferred[at + i]);
  return true;
}

void CollectLocked(Queue& q, std::size_t max);

// Prepares the deferred sends in order, runs of them as UDP_SEGMENT messages, and hands
// everything prepared to the kernel in one system call; under q.mu. Sends that found no room
// stay deferred for the next flush.
Result<void> FlushSendsLocked(Queue& q) {
  std::size_t at = 0;
  bool full = false;
  while (at < q.deferred.size()) {
    if (q.gso == Queue::Gso::kUnknown) {
      int segment = 0;
      socklen_t len = sizeof segment;
      q.gso = getsockopt(q.ops[q.deferred[at]].socket, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0
                  ? Queue::Gso::kOn
                  : Queue::Gso::kOff;
    }
    const std::size_t count = GroupAt(q, at);
    if (!PrepareSendsLocked(q, at, count)) {
      full = true;
      break;
    }
    at += count;
  }
  q.deferred.erase(q.deferred.begin(), q.deferred.begin() + static_cast<std::ptrdiff_t>(at));
  ZIVO_TRY(FlushLocked(q));
  // The kernel mostly finishes a send within the submission: a run it refused goes again alone
  // now, not at the queue's next dequeue, which may be long in coming on a quiet link.
  CollectLocked(q, q.ops.size());
  if (full)
    return Fail(Error("io_uring_get_sqe: the submission queue is full", EBUSY));
  return {};
}

// Moves held receives into the kernel while there is room, all in one system call. Entries the
// kernel did not take go with the next call (Notify flushes before it waits), so they count as
// the kernel's already.
// Deferred sends are left alone unless receives go in with them.
Result<void> TopUpLocked(Queue& q) {
  bool moved = false;
  while (!q.held.empty() && q.receives_in_kernel < kReceivesInKernel) {
    const std::uint32_t index = q.held.front();
    if (!PrepareOpLocked(q, index))
      break;
    q.held.pop_front();
    EnteredKernelLocked(q, index);
    moved = true;
  }
  return moved ? FlushLocked(q) : Result<void>{};
}

Completion Finish(Op& op, int res) {
  Completion c{.socket_context = op.socket_context, .request_context = op.request_context};
  if (res < 0) {
    c.status = -res;
    return c;
  }
  if (!op.receive) {
    c.bytes = static_cast<std::uint32_t>(res);
    return c;
  }
  if ((op.msg.msg_flags & MSG_TRUNC) != 0 || static_cast<std::uint32_t>(res) > op.data_len) {
    c.status = kWsaEMsgSize;
    c.bytes = op.data_len;
  } else {
    c.bytes = static_cast<std::uint32_t>(res);
  }
  // The kernel wrote a Linux sockaddr: give it SOCKADDR_INET's family, and clear what it left.
  const std::uint32_t len = std::min(op.msg.msg_namelen, op.remote_len);
  std::uint16_t family = 0;
  if (len >= sizeof family)
    std::memcpy(&family, op.remote, sizeof family);
  if (family == AF_INET6) {
    family = kAfInet6;
    std::memcpy(op.remote, &family, sizeof family);
  }
  std::memset(op.remote + len, 0, op.remote_len - len);
  return c;
}

// Submits each send of the group led by `lead` on its own; one that cannot be completes with the
// failure.
void ResendAloneLocked(Queue& q, std::uint32_t lead) {
  for (std::uint32_t m = lead; m != kNoOp;) {
    const std::uint32_t next = q.ops[m].next;
    MakeLoneSendLocked(q, m);
    if (auto again = SubmitOpLocked(q, m); !again) {
      q.ready[(q.ready_head + q.ready_count++) % q.ready.size()] =
          Finish(q.ops[m], -again.error().Code().value_or(EIO));
      FreeOpLocked(q, m);
    }
    m = next;
  }
}

// Takes up to `max` entries off the ring into q.ready; under q.mu.
void CollectLocked(Queue& q, std::size_t max) {
  max = std::min({max, q.cqes.size(), q.ops.size() - q.ready_count});
  if (max == 0 || q.corrupt)
    return;
  const unsigned n = io_uring_peek_batch_cqe(&q.ring, q.cqes.data(), static_cast<unsigned>(max));
  unsigned seen = 0;
  for (; seen < n; ++seen) {
    const io_uring_cqe* cqe = q.cqes[seen];
    const std::uint64_t tag = cqe->user_data;
    const int res = cqe->res;
    if (tag == kWakeTag) {
      q.poll_armed = false;
      // Anything but a readable port (a cancellation when the arming thread exited) leaves
      // the poll to be armed again by the next Notify.
      if (res > 0)
        q.woken = true;
      continue;
    }
    if (tag < kFirstOp)
      continue;
    const std::uint64_t index = tag - kFirstOp;
    if (index >= q.ops.size() || q.ops[index].where != Where::kKernel) {
      q.corrupt = true;
      break;
    }
    Op& op = q.ops[index];
    // io_uring cancels a request when the thread that submitted it exits, where registered I/O
    // keeps it. So a receive goes back in from this thread; a late send would arrive out of
    // its time, so it completes as cancelled.
    if (res == -ECANCELED && op.receive) {
      auto again = SubmitOpLocked(q, static_cast<std::uint32_t>(index));
      if (again)
        continue;
      q.ready[(q.ready_head + q.ready_count++) % q.ready.size()] =
          Finish(op, -again.error().Code().value_or(EIO));
      FreeOpLocked(q, static_cast<std::uint32_t>(index));
      continue;
    }
    if (op.receive || op.next == kNoOp) {
      q.ready[(q.ready_head + q.ready_count++) % q.ready.size()] = Finish(op, res);
      FreeOpLocked(q, static_cast<std::uint32_t>(index));
      continue;
    }
    // A group. A device without checksum offload refuses segmentation: its datagrams go again
    // one per message, and the queue groups no more.
    if (res == -EIO || res == -EINVAL || res == -EOPNOTSUPP) {
      q.gso = Queue::Gso::kOff;
      ResendAloneLocked(q, static_cast<std::uint32_t>(index));
      continue;
    }
    // A datagram longer than the route takes whole: alone, the kernel fragments it. Runs of that
    // length to that destination go one per message from now on.
    if (res == -EMSGSIZE) {
      q.limits.Refused(DestinationAddress(op), op.data_len);
      ResendAloneLocked(q, static_cast<std::uint32_t>(index));
      continue;
    }
    std::size_t members = 0;
    for (std::uint32_t m = static_cast<std::uint32_t>(index); m != kNoOp; m = q.ops[m].next)
      ++members;
    if (q.ready_count + members > q.ready.size())
      break;  // taken by a later collect, once there is room
    // Each member completes with its own length, or the group's failure.
    for (std::uint32_t m = static_cast<std::uint32_t>(index); m != kNoOp;) {
      Op& member = q.ops[m];
      const std::uint32_t next = member.next;
      q.ready[(q.ready_head + q.ready_count++) % q.ready.size()] =
          Finish(member, res < 0 ? res : static_cast<int>(member.data_len));
      FreeOpLocked(q, m);
      m = next;
    }
  }
  io_uring_cq_advance(&q.ring, seen);
  // A failure here leaves the receives held; Notify tries again before it waits.
  (void)TopUpLocked(q);
}

Result<std::uint32_t> TakeOpLocked(Queue& q, std::string_view call) {
  if (q.free.empty())
    return Fail(FromErrno(ENOBUFS, call));
  const std::uint32_t index = q.free.back();
  q.free.pop_back();
  return index;
}

}  // namespace

Result<void> Probe() {
  {
    std::ifstream sysctl("/proc/sys/kernel/io_uring_disabled");
    int disabled = 0;
    if (sysctl >> disabled && disabled == 2)
      return Fail(Error("io_uring is disabled (kernel.io_uring_disabled = 2)", EPERM));
  }
  io_uring ring;
  if (const int r = io_uring_queue_init(2, &ring, kQueueFlags); r < 0)
    return Fail(FromErrno(-r, "io_uring_setup"));
  Result<void> out;
  if (io_uring_probe* probe = io_uring_get_probe_ring(&ring); probe == nullptr) {
    out = Fail(Error("io_uring_register: the opcode probe failed"));
  } else {
    constexpr std::pair<int, std::string_view> kNeeded[] = {
        {IORING_OP_RECVMSG, "IORING_OP_RECVMSG"},
        {IORING_OP_SENDMSG, "IORING_OP_SENDMSG"},
        {IORING_OP_POLL_ADD, "IORING_OP_POLL_ADD"},
        {IORING_OP_ASYNC_CANCEL, "IORING_OP_ASYNC_CANCEL"},
        {IORING_OP_NOP, "IORING_OP_NOP"},
    };
    for (const auto& [op, name] : kNeeded) {
      if (!io_uring_opcode_supported(probe, op)) {
        out = Fail(base::Errorf("io_uring lacks {}", name));
        break;
      }
    }
    io_uring_free_probe(probe);
  }
  if (out) {
    // Close relies on cancelling every request at once; a kernel without it answers EINVAL,
    // with it ENOENT (nothing to cancel).
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
    io_uring_cqe* cqe = nullptr;
    if (const int r = io_uring_submit_and_wait(&ring, 1); r < 0) {
      out = Fail(FromErrno(-r, "io_uring_enter"));
    } else if (io_uring_peek_cqe(&ring, &cqe) == 0) {
      if (cqe->res == -EINVAL)
        out = Fail(Error("io_uring cannot cancel any request (IORING_ASYNC_CANCEL_ANY)", EINVAL));
      io_uring_cqe_seen(&ring, cqe);
    }
  }
  io_uring_queue_exit(&ring);
  return out;
}

Result<CompletionPort> CreateCompletionPort() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return Fail(FromErrno("eventfd"));
  return new internal::Port{fd};
}

void PostCompletion(CompletionPort port) {
  const std::uint64_t one = 1;
  // Only a counter at its maximum refuses, and then the port is readable already.
  [[maybe_unused]] auto n = write(port->fd, &one, sizeof one);
}

void CloseCompletionPort(CompletionPort port) {
  if (port == nullptr)
    return;
  close(port->fd);
  delete port;
}

Result<CompletionQueue> CreateCompletionQueue(std::uint32_t size, CompletionPort port) {
  if (size == 0 || port == nullptr)
    return Fail(FromErrno(EINVAL, "CreateCompletionQueue"));
  auto q = std::make_unique<Queue>();
  // The completion ring gets twice the entries: room for every request, the poll and the
  // cancellation at once.
  if (const int r = io_uring_queue_init(size, &q->ring, kQueueFlags); r < 0)
    return Fail(FromErrno(-r, "io_uring_setup"));
  q->port_fd = port->fd;
  q->ops.resize(size);
  q->free.reserve(size);
  for (std::uint32_t i = size; i > 0; --i)
    q->free.push_back(i - 1);
  q->ready.resize(size);
  q->cqes.resize(size);
  q->group_iov.resize(size);
  std::lock_guard lock(q->mu);
  if (auto armed = ArmPollLocked(*q); !armed) {
    io_uring_queue_exit(&q->ring);
    return Fail(armed.error());
  }
  return q.release();
}

void CloseCompletionQueue(CompletionQueue queue) {
  if (queue == nullptr)
    return;
  std::unique_ptr<Queue> q(queue);
  std::unique_lock lock(q->mu);
  q->held.clear();
  q->deferred.clear();
  bool cancelled = false;
  while (q->in_kernel > 0 || q->poll_armed) {
    if (!cancelled)
      cancelled = SubmitLocked(*q, kCancelTag, [](io_uring_sqe* sqe) {
                    io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
                  }).has_value();
    lock.unlock();
    io_uring_cqe* cqe = nullptr;
    // Until the cancellation is in, a wait is only a chance to try again.
    __kernel_timespec retry{.tv_sec = 0, .tv_nsec = 10'000'000};
    const int r = cancelled ? io_uring_wait_cqe(&q->ring, &cqe)
                            : io_uring_wait_cqe_timeout(&q->ring, &cqe, &retry);
    lock.lock();
    // Any other failure is the ring's own, and its requests went with it.
    if (r < 0 && r != -EINTR && r != -ETIME)
      break;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&q->ring, head, cqe) {
      ++seen;
      if (cqe->user_data == kWakeTag) {
        q->poll_armed = false;
      } else if (cqe->user_data >= kFirstOp && cqe->user_data - kFirstOp < q->ops.size() &&
                 q->ops[cqe->user_data - kFirstOp].where == Where::kKernel) {
        for (auto m = static_cast<std::uint32_t>(cqe->user_data - kFirstOp); m != kNoOp;) {
          const std::uint32_t next = q->ops[m].receive ? kNoOp : q->ops[m].next;
          FreeOpLocked(*q, m);
          m = next;
        }
      }
    }
    io_uring_cq_advance(&q->ring, seen);
  }
  lock.unlock();
  io_uring_queue_exit(&q->ring);
}

Result<RequestQueue> CreateRequestQueue(int socket, CompletionQueue receive, CompletionQueue send,
                                        std::uint64_t socket_context) {
  if (socket < 0 || receive == nullptr || send == nullptr)
    return Fail(FromErrno(EINVAL, "CreateRequestQueue"));
  return RequestQueue{
      .socket = socket, .receive = receive, .send = send, .socket_context = socket_context};
}

Result<BufferId> RegisterBuffer(void* address, std::uint32_t length) {
  if (address == nullptr || length == 0)
    return Fail(FromErrno(EINVAL, "RegisterBuffer"));
  return new internal::Region{static_cast<std::uint8_t*>(address), length};
}

void DeregisterBuffer(BufferId id) {
  delete id;
}

Result<void> ReceiveEx(const RequestQueue& rq, Buf data, Buf remote,
                       std::uint64_t request_context) {
  std::uint8_t* data_at = Resolve(data);
  std::uint8_t* remote_at = Resolve(remote);
  if (rq.receive == nullptr || data_at == nullptr || remote_at == nullptr ||
      remote.length < sizeof(sockaddr_in6))
    return Fail(FromErrno(EINVAL, "ReceiveEx"));
  Queue& q = *rq.receive;
  std::lock_guard lock(q.mu);
  if (q.receive_socket >= 0 && q.receive_socket != rq.socket)
    return Fail(Error("ReceiveEx: a queue takes the receives of one socket", EINVAL));
  const std::uint32_t index = ZIVO_TRY(TakeOpLocked(q, "ReceiveEx"));
  q.receive_socket = rq.socket;
  Op& op = q.ops[index];
  op = Op{.remote = remote_at,
          .remote_len = remote.length,
          .data_len = data.length,
          .request_context = request_context,
          .socket_context = rq.socket_context,
          .socket = rq.socket,
          .receive = true};
  op.iov = iovec{.iov_base = data_at, .iov_len = data.length};
  op.msg = msghdr{.msg_name = remote_at, .msg_iov = &op.iov, .msg_iovlen = 1};
  op.where = Where::kHeld;
  q.held.push_back(index);
  return {};
}

Result<void> SendEx(const RequestQueue& rq, Buf data, Buf remote, std::uint64_t request_context,
                    std::uint32_t flags) {
  std::uint8_t* data_at = Resolve(data);
  std::uint8_t* remote_at = Resolve(remote);
  if (rq.send == nullptr || data_at == nullptr || remote_at == nullptr ||
      remote.length < sizeof(std::uint16_t))
    return Fail(FromErrno(EINVAL, "SendEx"));
  std::uint16_t family;
  std::memcpy(&family, remote_at, sizeof family);
  Op op{.data_len = data.length,
        .request_context = request_context,
        .socket_context = rq.socket_context,
        .socket = rq.socket};
  socklen_t to_len;
  if (family == kAfInet && remote.length >= sizeof(sockaddr_in)) {
    std::memcpy(&op.to.v4, remote_at, sizeof op.to.v4);
    op.to.v4.sin_family = AF_INET;
    to_len = sizeof op.to.v4;
  } else if (family == kAfInet6 && remote.length >= sizeof(sockaddr_in6)) {
    std::memcpy(&op.to.v6, remote_at, sizeof op.to.v6);
    op.to.v6.sin6_family = AF_INET6;
    to_len = sizeof op.to.v6;
  } else if (family != kAfInet && family != kAfInet6) {
    return Fail(FromErrno(EAFNOSUPPORT, "SendEx"));
  } else {
    return Fail(FromErrno(EINVAL, "SendEx"));
  }

  Queue& q = *rq.send;
  std::lock_guard lock(q.mu);
  const std::uint32_t index = ZIVO_TRY(TakeOpLocked(q, "SendEx"));
  Op& slot = q.ops[index];
  slot = op;
  slot.to_len = to_len;
  slot.iov = iovec{.iov_base = data_at, .iov_len = data.length};
  slot.msg =
      msghdr{.msg_name = &slot.to, .msg_namelen = to_len, .msg_iov = &slot.iov, .msg_iovlen = 1};
  slot.where = Where::kHeld;
  q.deferred.push_back(index);
  if ((flags & kMsgDefer) != 0)
    return {};
  return FlushSendsLocked(q);
}

Result<void> CommitSends(const RequestQueue& rq) {
  if (rq.send == nullptr)
    return Fail(FromErrno(EINVAL, "CommitSends"));
  Queue& q = *rq.send;
  std::lock_guard lock(q.mu);
  return FlushSendsLocked(q);
}

std::uint32_t DequeueCompletion(CompletionQueue queue, std::span<Completion> results) {
  Queue& q = *queue;
  std::lock_guard lock(q.mu);
  if (q.ready_count < results.size())
    CollectLocked(q, results.size() - q.ready_count);
  if (q.corrupt)
    return kCorruptCq;
  const std::size_t n = std::min(q.ready_count, results.size());
  for (std::size_t i = 0; i < n; ++i) {
    results[i] = q.ready[q.ready_head];
    q.ready_head = (q.ready_head + 1) % q.ready.size();
  }
  q.ready_count -= n;
  return static_cast<std::uint32_t>(n);
}

Result<void> Notify(CompletionQueue queue) {
  Queue& q = *queue;
  for (;;) {
    {
      std::lock_guard lock(q.mu);
      CollectLocked(q, q.ops.size());
      if (q.corrupt || q.woken || q.ready_count > 0)
        return {};
      if (!q.poll_armed)
        ZIVO_TRY(ArmPollLocked(q));
      // Held receives with none in the kernel would wait for nothing, and so would entries the
      // kernel has not taken yet.
      auto topped = TopUpLocked(q);
      if (topped)
        topped = q.deferred.empty() ? FlushLocked(q) : FlushSendsLocked(q);
      if (!topped && (q.receives_in_kernel == 0 || io_uring_sq_ready(&q.ring) > 0))
        return topped;
      // Sends handed over just now may have finished within the flush.
      if (q.ready_count > 0)
        return {};
    }
    io_uring_cqe* cqe = nullptr;
    const int r = io_uring_wait_cqe(&q.ring, &cqe);
    if (r < 0 && r != -EINTR)
      return Fail(FromErrno(-r, "io_uring_enter"));
  }
}

}  // namespace zivo::platform::rio
