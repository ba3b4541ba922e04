#include <endian.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format/format.h"
#include "base/random/random.h"
#include "platform/wfp/commits.h"
#include "platform/wfp/watch.h"

namespace zivo::platform::wfp {
namespace {

using base::Fail;
using base::Result;

// Every object's message (table, chain, rule, set, element, object, flow table) names its table
// in attribute 1.
constexpr uint16_t kTableAttr = 1;

int OnAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == kTableAttr && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
    *static_cast<const nlattr**>(data) = attr;
  return MNL_CB_OK;
}

struct Gen {
  std::optional<uint32_t> id;
  std::optional<uint32_t> pid;
  std::string name;
  uint32_t port = 0;
};

int OnGenAttr(const nlattr* attr, void* data) {
  auto* gen = static_cast<Gen*>(data);
  if (mnl_attr_get_type(attr) == NFTA_GEN_ID && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
    gen->id = be32toh(mnl_attr_get_u32(attr));
  else if (mnl_attr_get_type(attr) == NFTA_GEN_PROC_PID &&
           mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
    gen->pid = be32toh(mnl_attr_get_u32(attr));
  else if (mnl_attr_get_type(attr) == NFTA_GEN_PROC_NAME &&
           mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0)
    gen->name = mnl_attr_get_str(attr);
  return MNL_CB_OK;
}

// Binds to a free id above every process id (at most 2^22), where the kernel never binds a socket
// by itself.
Result<void> BindAside(mnl_socket* nl) {
  base::FastRandom& r = base::Fast();
  for (int i = 0;; ++i) {
    const auto port = static_cast<pid_t>(0x40000000u | (r.Uint64() & 0x3FFFFFFFu));
    if (mnl_socket_bind(nl, 0, port) == 0)
      return {};
    if (errno != EADDRINUSE || i == 16)
      return Fail(base::FromErrno("mnl_socket_bind"));
  }
}

}  // namespace

struct TableWatch::Impl {
  Options options;
  WatchHooks hooks;
  mnl_socket* nl = nullptr;
  int wake = -1;
  std::atomic<bool> stop{false};
  std::thread thread;

  std::mutex mu;
  bool touched = false;   // guarded by mu; messages of the batch being read named our table
  uint64_t foreign = 0;   // guarded by mu; changes by others seen so far
  uint64_t put_back = 0;  // guarded by mu; the last of them the set is in force again after
  std::string by;         // guarded by mu; who made the last of them
  // Guarded by mu: changes of our table, in order, that may be ours (a commit of ours was under
  // way when they were read), with who made them.
  std::deque<std::pair<uint32_t, std::string>> undecided;

  ~Impl() {
    if (nl != nullptr)
      mnl_socket_close(nl);
    if (wake >= 0)
      close(wake);
  }

  void Log(std::string_view line) const {
    if (hooks.logf)
      hooks.logf(line);
  }

  static int OnMessage(const nlmsghdr* nlh, void* data) {
    auto* self = static_cast<Impl*>(data);
    if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_NFTABLES ||
        nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nfgenmsg)))
      return MNL_CB_OK;
    // The batch's messages come first, then the new generation with the committer.
    if (NFNL_MSG_TYPE(nlh->nlmsg_type) == NFT_MSG_NEWGEN) {
      Gen gen{.port = nlh->nlmsg_pid};
      mnl_attr_parse(nlh, sizeof(nfgenmsg), OnGenAttr, &gen);
      if (self->touched) {
        std::string who =
            gen.pid ? fmt::format("{} (pid {}, port {})", base::Quote(gen.name), *gen.pid,
                                  static_cast<int32_t>(gen.port))
                    : fmt::format("an unknown process (port {})", static_cast<int32_t>(gen.port));
        if (gen.id)
          self->undecided.emplace_back(*gen.id, std::move(who));
        else
          self->Foreign(std::move(who));
      }
      self->touched = false;
      return MNL_CB_OK;
    }
    const auto* nfg = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
    if (nfg->nfgen_family != NFPROTO_INET)
      return MNL_CB_OK;
    const nlattr* table = nullptr;
    mnl_attr_parse(nlh, sizeof(nfgenmsg), OnAttr, &table);
    if (table != nullptr && std::strcmp(mnl_attr_get_str(table), "zivo") == 0)
      self->touched = true;
    return MNL_CB_OK;
  }

  // With mu held.
  void Foreign(std::string who) {
    ++foreign;
    by = std::move(who);
    internal::OwnCommits::Get().ChangedByOther();
  }

  // With mu held: the changes read so far that can be told now, in order.
  void Decide() {
    while (!undecided.empty()) {
      auto& [generation, who] = undecided.front();
      const auto verdict = internal::OwnCommits::Get().Of(generation);
      if (verdict == internal::OwnCommits::Verdict::kUndecided)
        return;
      if (verdict == internal::OwnCommits::Verdict::kOther)
        Foreign(std::move(who));
      undecided.pop_front();
    }
  }

  // With mu held: every notification queued, without waiting, and what can be told of them.
  void Drain() {
    ReadQueued();
    Decide();
  }

  void ReadQueued() {
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
    for (;;) {
      const ssize_t n = recv(mnl_socket_get_fd(nl), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno == ENOBUFS) {
          // Notifications were dropped: what they said is unknown, so the set goes back.
          Foreign("an unknown process (notifications were lost)");
          touched = false;
          continue;
        }
        return;
      }
      if (n == 0)
        return;
      mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, OnMessage, this);
    }
  }

  void Wake() const {
    const uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  }

  void Loop() {
    bool failed = false;   // the last putting back failed: tried again each second
    bool waiting = false;  // changes that may be ours wait for our commit under way to end
    uint64_t told = 0;     // the change last logged
    while (!stop) {
      if (waiting)
        (void)internal::OwnCommits::Get().Settle(std::chrono::milliseconds(100));
      pollfd fds[2] = {{.fd = mnl_socket_get_fd(nl), .events = POLLIN},
                       {.fd = wake, .events = POLLIN}};
      if (poll(fds, 2, waiting ? 0 : failed ? 1000 : -1) < 0 && errno != EINTR)
        return;
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t n = 0;
        (void)!read(wake, &n, sizeof n);
      }
      if (stop)
        return;
      uint64_t change = 0;
      std::string who;
      {
        std::lock_guard lock(mu);
        Drain();
        waiting = !undecided.empty();
        if (foreign == put_back)
          continue;
        change = foreign;
        who = by;
      }
      if (told != change && !failed)
        Log(
            fmt::format("kill switch: the nftables table inet zivo was changed by {}; putting "
                        "the rules back",
                        who));
      told = change;
      auto done = Rerender(options);
      std::lock_guard lock(mu);
      // Our own batch is ours; one of another that came meanwhile is handled next round.
      Drain();
      waiting = !undecided.empty();
      if (!done) {
        if (!failed)
          Log(fmt::format("kill switch: putting the rules back: {}", done.error()));
        failed = true;
        continue;
      }
      if (failed || foreign == change)
        Log("kill switch: rules back in force");
      failed = false;
      put_back = change;
    }
  }
};

TableWatch::TableWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TableWatch::~TableWatch() {
  impl_->stop = true;
  impl_->Wake();
  if (impl_->thread.joinable())
    impl_->thread.join();
}

Result<std::unique_ptr<TableWatch>> TableWatch::Start(Options options, WatchHooks hooks) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->hooks = std::move(hooks);
  impl->nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (impl->nl == nullptr)
    return Fail(base::FromErrno("mnl_socket_open2"));
  ZIVO_TRY(BindAside(impl->nl));
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_setsockopt(impl->nl, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0)
    return Fail(base::FromErrno("join the nftables notifications"));
  // A distribution's ruleset is many messages at once; room for them, as far as allowed.
  const int room = 8 << 20;
  const int fd = mnl_socket_get_fd(impl->nl);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0)
    return Fail(base::FromErrno("eventfd"));
  Impl* raw = impl.get();
  if (raw->hooks.unknown_before) {
    std::lock_guard lock(raw->mu);
    raw->Foreign("an unknown process (the table was not watched before)");
    raw->Wake();
  }
  raw->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<TableWatch>(new TableWatch(std::move(impl)));
}

bool TableWatch::InForce() {
  std::unique_lock lock(impl_->mu);
  impl_->Drain();
  if (!impl_->undecided.empty()) {
    // A commit of ours is under way, which a change read may be: told once it ended. One that
    // does not end soon leaves the answer "not in force".
    lock.unlock();
    const bool settled = internal::OwnCommits::Get().Settle(std::chrono::seconds(2));
    lock.lock();
    impl_->Drain();
    if (!settled || !impl_->undecided.empty()) {
      impl_->Wake();
      return false;
    }
  }
  if (impl_->foreign == impl_->put_back)
    return true;
  // What was read here is no longer on the socket for the watch's own thread.
  impl_->Wake();
  return false;
}

}  // namespace zivo::platform::wfp
