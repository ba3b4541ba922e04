/*
 * Looks up the SSID of an interface through nl80211 over generic netlink. The internal functions
 * only build and parse message bytes, so they work without a socket. Native::Ssid runs two
 * exchanges on one Genl socket of its own: it resolves the nl80211 family id by name, then asks
 * that family about the interface's ifindex. Sequence numbers come from one process-wide atomic
 * counter. Every failure along the way answers the empty string.
 */
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <functional>

#include "platform/wlan/wlan.h"

namespace zivo::platform::wlan {
namespace internal {
namespace {

// A request with room for its one attribute.
constexpr size_t kRequestSize = 64;

// Addresses the message to `type`, either the control family or a resolved family id, and puts a
// generic netlink header after it. NLM_F_ACK makes the kernel end the exchange with an
// acknowledgement, which Run waits for. The mnl_attr_put_* calls that follow grow nlmsg_len.
nlmsghdr* PutGenlHeader(char* buf, uint16_t type, uint8_t cmd, uint8_t version, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  nlh->nlmsg_seq = seq;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = version;
  return nlh;
}

// Copies exactly nlmsg_len bytes, so the unused tail of the request buffer is not sent.
std::vector<uint8_t> Bytes(const nlmsghdr* nlh) {
  const auto* p = reinterpret_cast<const uint8_t*>(nlh);
  return {p, p + nlh->nlmsg_len};
}

// The generic netlink header of a whole message in `message`, or null.
const genlmsghdr* GenlOf(std::span<const uint8_t> message, uint16_t type) {
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
  // mnl_nlmsg_ok checks that the header fits and that nlmsg_len stays within the span. The length
  // check makes sure a genlmsghdr follows before it is read.
  if (!mnl_nlmsg_ok(nlh, static_cast<int>(message.size())) || nlh->nlmsg_type != type ||
      nlh->nlmsg_len < NLMSG_LENGTH(sizeof(genlmsghdr)))
    return nullptr;
  return static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(nlh));
}

// Calls `f` with each attribute after the generic netlink header.
template <class F>
void ForEachAttr(std::span<const uint8_t> message, F&& f) {
  // The message must already have passed GenlOf, since the header and payload offset are read here
  // without bounds checks.
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(message.data());
  const auto* start =
      static_cast<const char*>(mnl_nlmsg_get_payload_offset(nlh, sizeof(genlmsghdr)));
  const auto* end = reinterpret_cast<const char*>(nlh) + nlh->nlmsg_len;
  // mnl_attr_ok gets the bytes left up to nlmsg_len, so the walk stops at the first attribute that
  // would run past the message.
  for (auto* a = reinterpret_cast<const nlattr*>(start);
       mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)));
       a = mnl_attr_next(a))
    f(a);
}

}  // namespace

std::vector<uint8_t> FamilyRequest(uint32_t seq) {
  alignas(nlmsghdr) char buf[kRequestSize] = {};
  // GENL_ID_CTRL is the control family's fixed id. The family name goes in NUL-terminated.
  nlmsghdr* nlh = PutGenlHeader(buf, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, seq);
  mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
  return Bytes(nlh);
}

std::vector<uint8_t> InterfaceRequest(uint16_t family, uint32_t ifindex, uint32_t seq) {
  alignas(nlmsghdr) char buf[kRequestSize] = {};
  nlmsghdr* nlh = PutGenlHeader(buf, family, NL80211_CMD_GET_INTERFACE, 0, seq);
  mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, ifindex);
  return Bytes(nlh);
}

std::optional<uint16_t> FamilyID(std::span<const uint8_t> message) {
  const genlmsghdr* genl = GenlOf(message, GENL_ID_CTRL);
  if (genl == nullptr || genl->cmd != CTRL_CMD_NEWFAMILY)
    return std::nullopt;
  std::optional<uint16_t> id;
  ForEachAttr(message, [&](const nlattr* a) {
    // An attribute of the wrong size fails validation and is skipped. If the id appears more than
    // once, the last one wins.
    if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(a, MNL_TYPE_U16) >= 0)
      id = mnl_attr_get_u16(a);
  });
  return id;
}

std::string SsidOf(std::span<const uint8_t> message, uint16_t family) {
  const genlmsghdr* genl = GenlOf(message, family);
  if (genl == nullptr || genl->cmd != NL80211_CMD_NEW_INTERFACE)
    return {};
  std::string ssid;
  ForEachAttr(message, [&](const nlattr* a) {
    const size_t len = mnl_attr_get_payload_len(a);
    // An SSID of 0 bytes or over 32 bytes is ignored. The raw bytes are copied with no terminator,
    // so embedded NULs survive.
    if (mnl_attr_get_type(a) == NL80211_ATTR_SSID && len >= 1 && len <= kMaxSsidLength)
      ssid.assign(static_cast<const char*>(mnl_attr_get_payload(a)), len);
  });
  return ssid;
}

}  // namespace internal

namespace {

// One generic netlink socket for one look-up.
class Genl {
 public:
  // A socket that opens but cannot bind is closed at once, so ok() is false after either failure.
  Genl() : nl_(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC)) {
    if (nl_ != nullptr && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
      mnl_socket_close(nl_);
      nl_ = nullptr;
    }
  }
  Genl(const Genl&) = delete;
  Genl& operator=(const Genl&) = delete;
  ~Genl() {
    if (nl_ != nullptr)
      mnl_socket_close(nl_);
  }

  bool ok() const { return nl_ != nullptr; }

  // Sends `req` and hands each answer message to `each` until the acknowledgement; false on a
  // refusal (no such family, no such device) or a socket error.
  bool Run(const std::vector<uint8_t>& req,
           const std::function<void(std::span<const uint8_t>)>& each) {
    // mnl_cb_run checks each answer against this request's sequence number and the socket's port
    // id.
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(req.data());
    if (mnl_socket_sendto(nl_, req.data(), req.size()) < 0)
      return false;
    const unsigned portid = mnl_socket_get_portid(nl_);
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    // Captureless so that it converts to mnl_cb_t. The std::function reaches it through the void*
    // data pointer.
    auto cb = [](const nlmsghdr* m, void* data) -> int {
      const auto* p = reinterpret_cast<const uint8_t*>(m);
      (*static_cast<const std::function<void(std::span<const uint8_t>)>*>(data))(
          std::span(p, m->nlmsg_len));
      return MNL_CB_OK;
    };
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      // One datagram may hold several messages, and each one goes to cb. mnl_cb_run itself handles
      // the kernel's acknowledgement (MNL_CB_STOP) and its error messages (MNL_CB_ERROR).
      const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), nlh->nlmsg_seq, portid, cb,
                               const_cast<std::function<void(std::span<const uint8_t>)>*>(&each));
      if (r == MNL_CB_ERROR)
        return false;
      if (r == MNL_CB_STOP)
        return true;
    }
  }

 private:
  mnl_socket* nl_;
};

// Starts at 1, and each Ssid call takes two numbers. Concurrent look-ups on separate sockets still
// draw distinct ones.
uint32_t NextSeq() {
  static std::atomic<uint32_t> seq{1};
  return seq.fetch_add(1);
}

class Native final : public SsidSource {
 public:
  std::string Ssid(std::uint64_t luid) override {
    // An ifindex is a positive int, so 0 or anything above INT_MAX cannot name an interface. This
    // check also makes the uint32_t cast below lossless.
    if (luid == 0 || luid > static_cast<std::uint64_t>(INT_MAX))
      return {};
    Genl nl;
    if (!nl.ok())
      return {};
    std::optional<uint16_t> family;
    // First step: generic netlink family ids are assigned at run time, so nl80211's id is resolved
    // by name. A refusal, meaning no nl80211, or an answer without an id gives the empty string.
    if (!nl.Run(internal::FamilyRequest(NextSeq()),
                [&](std::span<const uint8_t> m) {
                  if (auto id = internal::FamilyID(m))
                    family = id;
                }) ||
        !family)
      return {};
    std::string ssid;
    // Second step: a refused request, such as no such device, gives the empty string. An answer
    // with no valid SSID attribute leaves ssid empty, as for an interface that is not connected.
    if (!nl.Run(internal::InterfaceRequest(*family, static_cast<uint32_t>(luid), NextSeq()),
                [&](std::span<const uint8_t> m) {
                  if (auto s = internal::SsidOf(m, *family); !s.empty())
                    ssid = std::move(s);
                }))
      return {};
    return ssid;
  }
};

}  // namespace

// The source holds no state, since each socket lives only inside one Ssid call.
std::unique_ptr<SsidSource> NativeSsidSource() {
  return std::make_unique<Native>();
}

}  // namespace zivo::platform::wlan
