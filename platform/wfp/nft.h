// The Linux renderer: the whole filter set as one nftables table "inet zivo", replaced in one
// libnftables batch, followed by a flush of the namespace's connection tracking table so that
// flows already open are judged again by the new set.
//
// The chains "output" (connect layers) and "input" (accept layers) first accept packets of flows
// already authorised ("ct state established,related"), then hold every filter of their layers by
// weight, highest first (equal weights in store order), limited to the layer's family and
// commented "Zivo: ..." after the filter's display name. Outbound the local address and port are
// the source, inbound the destination; the loopback flag is the interface "lo". No filters: no
// table.
//
// nftables cannot see which program sent a packet. A condition on the renderer's own program
// becomes "meta mark kOwnTrafficMark", on output only; any other program is known to the engine's
// model alone, so a permit that needs one is left out and a block that needs one blocks without
// it: the table is never more open than the model.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp {

struct NftOptions {
  // The application id rendered as the mark; empty: that of this process's executable.
  std::string own_app;
  // In the machine's own network namespace (/proc/self/ns/net is /proc/1/ns/net; where that
  // cannot be read, the kernel's initial namespace) Apply acts only when this is set, and
  // otherwise fails with "refusing to change the host's firewall: set ZIVO_HOST_NETWORK=1". In
  // any other namespace it always acts.
  bool host_network = false;
  // The namespace that counts as the machine's own; tests name their own to see the refusal.
  std::string machine_netns = "/proc/1/ns/net";
};

// Acts on the network namespace of the calling thread. Safe to call from any thread.
std::shared_ptr<Renderer> NftRenderer(NftOptions options);

// The libnftables batch for `filters` (in store order): the table made, deleted and made again
// with the set, so that it replaces whatever was there in one step.
std::string RenderNft(std::span<const Filter> filters, std::string_view own_app);

}  // namespace zivo::platform::wfp
