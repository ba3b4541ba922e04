#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/format/format.h"
#include "platform/hostnet/hostnet.h"
#include "platform/wfp/nft.h"

namespace zivo::platform::wfp {
namespace {

using base::Fail;
using base::Result;

Result<void> RunNft(const std::string& batch) {
  std::unique_ptr<nft_ctx, void (*)(nft_ctx*)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (ctx == nullptr)
    return Fail("nft_ctx_new failed");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), batch.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' '))
      why.pop_back();
    return Fail("nft_run_cmd_from_buffer: {}", why.empty() ? "failed" : why);
  }
  return {};
}

// Deletes every connection tracking entry of this namespace (a delete without a tuple).
Result<void> FlushConntrack() {
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(
      mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC), mnl_socket_close);
  if (nl == nullptr)
    return Fail(base::FromErrno("mnl_socket_open2"));
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0)
    return Fail(base::FromErrno("mnl_socket_bind"));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_UNSPEC;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = 0;
  const uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(nl.get(), nlh, nlh->nlmsg_len) < 0)
    return Fail(base::FromErrno("mnl_socket_sendto"));
  const uint32_t portid = mnl_socket_get_portid(nl.get());
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Fail(base::FromErrno("mnl_socket_recvfrom"));
    }
    const int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, nullptr, nullptr);
    if (rc == MNL_CB_ERROR)
      return Fail(base::FromErrno("IPCTNL_MSG_CT_DELETE"));
    if (rc == MNL_CB_STOP)
      return {};
  }
}

std::string OwnExecutable() {
  auto id = AppIdFromFileName("/proc/self/exe");
  return id ? id->data : std::string();
}

class Nft final : public Renderer {
 public:
  explicit Nft(NftOptions options) : options_(std::move(options)) {
    if (options_.own_app.empty())
      options_.own_app = OwnExecutable();
    if (!options_.identify) {
      options_.identify = [own = options_.own_app](std::string_view app) {
        return AppIdentity{.mark = !own.empty() && app == own};
      };
    }
  }

  Result<void> Apply(std::span<const Filter> filters) override {
    if (!options_.host_network && hostnet::InMachineNetns(options_.machine_netns))
      return Fail("refusing to change the host's firewall: set ZIVO_HOST_NETWORK=1");
    auto applied = RunNft(RenderNft(filters, Identities(filters)));
    // A job that closed between the look-up and the load takes its cgroup along, which fails the
    // whole batch; looked up again, it is no longer named.
    if (!applied)
      applied = RunNft(RenderNft(filters, Identities(filters)));
    ZIVO_TRY(std::move(applied));
    ZIVO_TRY_WRAP(FlushConntrack(), "flush conntrack");
    return {};
  }

 private:
  // Every program of `filters` identified once, those without an identity logged once per reason.
  Identify Identities(std::span<const Filter> filters) {
    auto ids = std::make_shared<std::map<std::string, AppIdentity, std::less<>>>();
    for (const Filter& f : filters) {
      for (const Condition& c : f.conditions) {
        const auto* blob = std::get_if<ByteBlob>(&c.value);
        if (c.field != Field::kAleAppId || blob == nullptr)
          continue;
        const std::string& app = blob->data;
        if (ids->contains(app))
          continue;
        AppIdentity id = options_.identify(app);
        if (!id.missing.empty() && options_.logf) {
          std::lock_guard lock(mu_);
          if (told_.emplace(app, id.missing).second)
            options_.logf(
                fmt::format("kill switch: no permit for {}: {}", base::Quote(app), id.missing));
        }
        ids->emplace(app, std::move(id));
      }
    }
    return [ids](std::string_view app) {
      auto it = ids->find(app);
      return it == ids->end() ? AppIdentity{} : it->second;
    };
  }

  NftOptions options_;
  std::mutex mu_;
  std::set<std::pair<std::string, std::string>> told_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Renderer> NftRenderer(NftOptions options) {
  return std::make_shared<Nft>(std::move(options));
}

}  // namespace zivo::platform::wfp
