/*
 * Finds one address for a CDN host. An IP literal answers at once, unmapped; a name goes to the
 * options' resolver on a detached thread, which asks for IPv4 only and then for any family, and
 * pushes its first unmapped address, or nothing, into a one-slot queue it co-owns with the caller.
 * The caller pops under a context bounded by options.limit, so on timeout or cancellation it fails
 * while the worker may still run and push later.
 */
#include "service/engine/cdn.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format/format.h"
#include "base/sync/queue.h"

namespace zivo::engine {

base::Result<std::vector<base::IpAddr>> SystemResolver(const std::string& host, bool ipv4_only) {
  addrinfo hints{};
  hints.ai_family = ipv4_only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0)
    return base::Fail("lookup {}: {}", host, gai_strerror(rc));
  // Ownership is taken only after getaddrinfo succeeded, so every return below frees the list.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  std::vector<base::IpAddr> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(base::IpAddr::V4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(base::IpAddr::V6(b));
    }
  }
  return out;
}

base::Result<base::IpAddr> resolveCDN(const base::Context& ctx, const std::string& host,
                                      const ResolveOptions& options) {
  if (auto literal = base::IpAddr::Parse(host))
    return literal->Unmap();

  // Shared with the worker, which may report after this call gave up on it.
  auto answer = std::make_shared<base::BoundedQueue<std::optional<base::IpAddr>>>(1);
  try {
    // Everything is captured by value so the thread owns its copies; its single push into a
    // capacity-one queue never blocks, and is dropped unread once the caller has gone.
    std::thread([answer, resolver = options.resolver, host] {
      std::optional<base::IpAddr> found;
      for (const bool ipv4_only : {true, false}) {
        auto addrs = resolver(host, ipv4_only);
        if (addrs && !addrs->empty()) {
          found = addrs->front().Unmap();
          break;
        }
      }
      (void)answer->TryPush(found);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws std::system_error when no thread can be started.
    return base::Fail("can't resolve {}", base::Quote(host));
  }

  auto [limited, cancel] = base::WithTimeout(ctx, options.limit);
  auto got = answer->Pop(limited);
  cancel();
  // !got means the wait ended by timeout or cancellation; !*got means both look-ups found nothing.
  if (!got || !*got)
    return base::Fail("can't resolve {}", base::Quote(host));
  return **got;
}

}  // namespace zivo::engine
