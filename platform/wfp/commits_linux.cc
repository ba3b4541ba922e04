/*
 * Tells which nftables generations came from this process's own commits by reading the kernel's
 * generation count just before and just after each commit. Run raises a shared count of commits
 * under way, brackets the commit with two CurrentGeneration reads, and records the new generation
 * only when the count moved by exactly one. Of and Settle read that count and the recorded
 * generations under the same mutex, so a watch can wait for our commits to finish before judging a
 * generation. CurrentGeneration opens a fresh netfilter netlink socket on each call, sends one
 * NFT_MSG_GETGEN request and reads replies until the generation attribute arrives.
 */
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "platform/wfp/commits.h"

namespace zivo::platform::wfp::internal {
namespace {

// Enough for a watch that fell far behind; one older than these counts as another's.
constexpr size_t kKept = 4096;

// Sets the optional behind `data` only from an NFTA_GEN_ID attribute that validates as 32 bits,
// converted from network byte order; any other attribute is skipped and parsing goes on.
int OnGenAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == NFTA_GEN_ID && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
    *static_cast<std::optional<uint32_t>*>(data) = ntohl(mnl_attr_get_u32(attr));
  return MNL_CB_OK;
}

int OnGen(const nlmsghdr* nlh, void* data) {
  // Only NFT_MSG_NEWGEN replies carry the generation; other messages, such as the ack, leave the
  // result unset.
  if (NFNL_MSG_TYPE(nlh->nlmsg_type) == NFT_MSG_NEWGEN)
    mnl_attr_parse(nlh, sizeof(nfgenmsg), OnGenAttr, data);
  return MNL_CB_OK;
}

}  // namespace

OwnCommits& OwnCommits::Get() {
  // Allocated once and never destroyed, so it stays usable during static destruction.
  static OwnCommits* const one = new OwnCommits;
  return *one;
}

base::Result<void> OwnCommits::Run(const std::function<base::Result<void>()>& commit) {
  {
    std::lock_guard lock(mu_);
    // Raised before the first read, so a generation of this commit that Of sees before it is
    // recorded comes out kUndecided rather than kOther.
    ++running_;
  }
  const auto before = CurrentGeneration();
  auto done = commit();
  // The second read happens only when the commit and the first read both succeeded; the
  // placeholder 0 is never compared, since the check below also needs `done` and `before`.
  const auto after = done && before ? CurrentGeneration() : base::Result<uint32_t>(0u);
  std::lock_guard lock(mu_);
  // Only a step of exactly one is ours: before 41 and after 42 records 42, while after 43 means
  // another batch came between, so nothing is recorded. The sum wraps in uint32_t, so before
  // 0xFFFFFFFF and after 0 also counts as one step.
  if (done && before && after && *after == *before + 1) {
    own_.push_back(*after);
    if (own_.size() > kKept)
      own_.pop_front();
  }
  // Wakes every Settle waiting for the last commit under way to end.
  if (--running_ == 0)
    idle_.notify_all();
  return done;
}

OwnCommits::Verdict OwnCommits::Of(uint32_t generation) {
  std::lock_guard lock(mu_);
  if (std::find(own_.rbegin(), own_.rend(), generation) != own_.rend())
    return Verdict::kOwn;
  // One of ours that is under way is kept before running_ drops.
  return running_ > 0 ? Verdict::kUndecided : Verdict::kOther;
}

bool OwnCommits::Settle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns the predicate's value, so it is false only when the limit passed with a commit still
  // running.
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void OwnCommits::ChangedByOther() {
  std::lock_guard lock(mu_);
  ++by_others_;
}

uint64_t OwnCommits::ChangesByOthers() {
  std::lock_guard lock(mu_);
  return by_others_;
}

base::Result<uint32_t> CurrentGeneration() {
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(
      mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), mnl_socket_close);
  if (nl == nullptr)
    return base::Fail(base::FromErrno("mnl_socket_open2"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return base::Fail(base::FromErrno("mnl_socket_bind"));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // The sequence number lets mnl_cb_run drop replies that do not answer this request.
  nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0)
    return base::Fail(base::FromErrno("mnl_socket_sendto"));
  const uint32_t seq = nlh->nlmsg_seq;
  const uint32_t port = mnl_socket_get_portid(nl.get());
  std::optional<uint32_t> generation;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return base::Fail(base::FromErrno("mnl_socket_recvfrom"));
    }
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, port, OnGen, &generation);
    if (rc == MNL_CB_ERROR)
      return base::Fail(base::FromErrno("NFT_MSG_GETGEN"));
    // Stops at the end of the exchange or as soon as the generation is read, without waiting for
    // more replies.
    if (rc == MNL_CB_STOP || generation)
      break;
  }
  if (!generation)
    return base::Fail("NFT_MSG_GETGEN: no generation in the answer");
  return *generation;
}

}  // namespace zivo::platform::wfp::internal
