// The Linux renderer: the whole filter set as one nftables table "inet zivo", its rules replaced
// in one libnftables batch, followed by a deletion of the connection tracking entries of this
// host's own flows that the new set drops, so that flows already open are judged again by it.
// Only flows that match a filter the change put in force or took away are looked at (every flow
// after another process changed the table, and after a flush that failed), each with the
// interface its route takes now; the local addresses the set binds to interfaces count as
// this host's also after they left it. Flows the host only forwards (a container's or virtual
// machine's behind a masquerade) are not the table's to judge, and keep their entries, NAT
// mappings included.
//
// The chains "output" (connect layers) and "input" (accept layers) first accept packets of flows
// already authorised ("ct state established,related"), then hold every filter of their layers by
// weight, highest first (equal weights in store order), limited to the layer's family and
// commented "Zivo: ..." after the filter's display name. The chain "packet", on output ahead of
// them, holds the packet layers' filters, which judge every packet whatever its flow's state.
// Outbound the local address and port are the source and the local interface the output one,
// inbound the destination and the input one; the loopback flag is the interface "lo". No filters:
// no table.
//
// nftables cannot see which program sent a packet, only what its sockets carry. So a condition on
// a program becomes what the renderer's Identify gives for it: the service's own mark, a group id
// that only that program's processes carry, or the cgroups of the jobs it runs in; on output only.
// A permit for a program without one is left out (and logged once per program and reason), and a
// block that needs one blocks without it: the table is never more open than the model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "platform/wfp/wfp.h"

namespace zivo::platform::wfp {

// A cgroup for nftables: its folder under /sys/fs/cgroup (where nftables looks it up) and its depth
// below the hierarchy's root.
struct CgroupMatch {
  std::string path;
  int level = 0;
  bool operator==(const CgroupMatch&) const = default;
};

// What the sockets of one program carry and no other program's do.
struct AppIdentity {
  bool mark = false;                 // kOwnTrafficMark: the renderer's own program
  std::optional<uint32_t> gid;       // the group of its sockets' files ("meta skgid")
  std::vector<CgroupMatch> cgroups;  // its jobs' cgroups ("socket cgroupv2")
  // Why the program cannot be told apart; empty when it can, also when it just has no job now.
  std::string missing;
  bool operator==(const AppIdentity&) const = default;
};
using Identify = std::function<AppIdentity(std::string_view app)>;

// A program that carries `group` through its file's set-group-id bit: the file must be set-group-id
// to that group, and the group must exist.
AppIdentity GroupIdentity(const std::string& app, const std::string& group);
// A program matched by the cgroups of its jobs, given as folders of the cgroup2 mount with their
// levels; a folder outside /sys/fs/cgroup, where nftables cannot find it, makes it `missing`.
AppIdentity JobIdentity(const std::vector<std::pair<std::string, int>>& cgroups);

struct NftOptions {
  // The application id rendered as the mark; empty: that of this process's executable.
  std::string own_app;
  // The identity of every program a filter names; empty: own_app by the mark and no other. Called
  // at every Apply, from the applying thread.
  Identify identify;
  // Told once per program and reason when a program's identity cannot be established.
  std::function<void(std::string_view line)> logf;
  // In the machine's own network namespace (/proc/self/ns/net is /proc/1/ns/net; where that
  // cannot be read, the kernel's initial namespace) Apply acts only when this is set, and
  // otherwise fails with "refusing to change the host's firewall: set ZIVO_HOST_NETWORK=1". In
  // any other namespace it always acts.
  bool host_network = false;
  // The namespace that counts as the machine's own; tests name their own to see the refusal.
  std::string machine_netns = "/proc/1/ns/net";
  // Tests' stand-in for a kernel that refuses a step of the flush that follows a change: asked
  // with the step's name ("RTM_GETROUTE" before the route look-ups, "IPCTNL_MSG_CT_DELETE" before
  // each deletion), a non-zero errno fails it. None: no step fails but by the kernel.
  std::function<int(std::string_view step)> fault;
};

// Acts on the network namespace of the calling thread. Safe to call from any thread.
std::shared_ptr<Renderer> NftRenderer(NftOptions options);

// The libnftables batch for `filters` (in store order): the table and its chains made where
// missing, their rules replaced in one step. The chains stay: a chain deleted and made again in
// one batch leaves a moment in which a packet that met the new chain first and the old one after
// is judged by neither. With `replace`, the table is deleted and made again first, for a table
// that another program reshaped. No filters: the table deleted.
std::string RenderNft(std::span<const Filter> filters, const Identify& identify,
                      bool replace = false);

// A named address set of the table: its family and its elements as nftables reads them.
struct NftSet {
  bool v6 = false;
  std::string elements;
  bool operator==(const NftSet&) const = default;
};
// The named sets in the table: those a batch of RenderNftChange made, as it made them, and those
// found there whose elements are not known.
struct NftSets {
  std::map<std::string, NftSet> made;
  std::set<std::string> found;
};

// RenderNft's batch for a change from what `in_table` says the table holds: the large address
// sets go into named sets, each named after its elements, so that the filters holding one list
// share one set. A set the table has as wanted is left alone (its elements are neither parsed nor
// committed again, and stay in force throughout), a found one is emptied and filled, others are
// made, and the sets no rule names any more are deleted after the rules, all in the one batch.
// `after` is what the table holds once the batch is committed.
std::string RenderNftChange(std::span<const Filter> filters, const Identify& identify,
                            const NftSets& in_table, NftSets* after);

}  // namespace zivo::platform::wfp
