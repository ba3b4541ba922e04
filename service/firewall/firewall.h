// The kill switch as filtering-platform objects: two rule sets under one persistent provider and
// sublayer. The dynamic set lives in a dynamic session of the running service and goes with it;
// the strict set is persistent and keyed, and outlives service stops and reboots. This package
// has no policy: the kill-switch controller decides when each set is on and with which inputs.
//
// Building a set is pure (Rules::Build, StrictRules::Build, Outside4). Writing one takes a single
// platform transaction, so a set is in force whole or not at all; a failed write leaves the
// previous set in force.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "platform/wfp/wfp.h"

namespace zivo::firewall {

// The four flow layers, walked in this order wherever a rule is made for each, and the two that
// judge every packet that leaves, flows already open included.
enum Layer : uint8_t { Out4 = 0, In4 = 1, Out6 = 2, In6 = 3, Packet4 = 4, Packet6 = 5 };
bool V6(Layer layer);
// "out4", "in4", "out6", "in6", "packet4", "packet6".
std::string_view String(Layer layer);

enum Action : uint8_t { Permit = 0, Block = 1 };

enum CondKind : uint8_t {
  CondApp = 0,         // App: a program path
  CondLocalAddr = 1,   // Prefix
  CondRemoteAddr = 2,  // Prefix
  CondLocalPort = 3,   // N; for ICMP the type
  CondRemotePort = 4,  // N
  CondProtocol = 5,    // N
  CondLoopback = 6,
  CondInterface = 7,  // Interface: an adapter by its name, the one a flow leaves or arrives by
};

// Conditions on the same field are alternatives; on different fields all must hold.
struct Cond {
  CondKind Kind = CondApp;
  std::string App;
  std::optional<base::IpPrefix> Prefix;
  uint16_t N = 0;
  std::string Interface;
  bool operator==(const Cond&) const = default;
};

// One filter; its display name is "Zivo: " + Name.
struct Spec {
  std::string Name;
  firewall::Layer Layer = Out4;
  firewall::Action Action = Permit;
  uint8_t Weight = 0;       // class 0..15 in the sublayer, higher wins
  std::vector<Cond> Conds;  // empty: all traffic at the layer

  // "out4 block w0 block (0 conds)": layer, action, weight, name, number of conditions.
  std::string String() const;
  bool operator==(const Spec&) const = default;
};

// The inputs of the dynamic set.
struct Rules {
  std::vector<base::IpPrefix> Tunnel;   // matched as local addresses: the tunnel's own
  std::vector<base::IpPrefix> Outside;  // IPv4 that may be reached outside the tunnel
  std::vector<base::IpAddr> DNS;        // the DNS servers that may be asked; empty: no DNS rules
  std::vector<std::string> Apps;        // programs always let through
  bool LAN = false;                     // whether local networks may be reached
  // The tunnel's adapters by name: what exists only for the tunnel (its own addresses, its DNS
  // servers) passes only through them, so that it never leaves by the physical link while the
  // tunnel's routes are not (yet, or any more) in force. Empty: through any interface. With
  // them, no packet from the tunnel's addresses leaves by any other interface (loopback aside),
  // whatever flow it belongs to: the packet layers' "tunnel only" rules.
  std::vector<std::string> Adapters;
  // Addresses of earlier tunnels that flows still tracked may send from: bound to the adapters
  // as the tunnel's own are (the packet layers' rules only), so that no packet of such a flow
  // leaves by another link whatever route it takes. They let no new flow through.
  std::vector<base::IpPrefix> Former;

  std::vector<Spec> Build() const;
};

// The tunnel's own addresses and its adapters, for the rules that keep every packet from those
// addresses to the adapters (and loopback). Only an address itself is bound, whatever the length
// it came with: the network around it (a server's 10.8.0.2/24) may be a LAN's.
struct TunnelBinding {
  std::vector<base::IpPrefix> Tunnel;
  std::vector<std::string> Adapters;
  bool operator==(const TunnelBinding&) const = default;
};

// The inputs of the strict set.
struct StrictRules {
  std::vector<std::string> Apps;
  bool LAN = false;
  // The last tunnel's addresses and adapters: its flows outlive it (a socket keeps its source
  // address after the adapter and the address went), and the strict set, which outlives the
  // service, keeps them off every other link. None: no such rules.
  TunnelBinding Last;

  // The position in the list is the filter's key index.
  std::vector<Spec> Build() const;
  // Only the rules of `Last`, what stays while the internet is allowed.
  std::vector<Spec> BuildBinding() const;
};

// The IPv4 space not covered by the IPv4 members of `prefixes`, as CIDR blocks, low to high.
std::vector<base::IpPrefix> Outside4(const std::vector<base::IpPrefix>& prefixes);

// One line of the service log.
using Logf = std::function<void(std::string_view line)>;

// The holder of the dynamic set. On and Off are serialised by the caller; the lock inside guards
// only the session and is never held across a platform call.
class Firewall {
 public:
  explicit Firewall(Logf logf = {},
                    platform::wfp::Options platform = platform::wfp::DefaultOptions());
  ~Firewall();  // the dynamic set goes with it
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Builds the dynamic set and puts it in place of the previous one: the new set is committed
  // before the old one goes, so no moment is left unfiltered. On failure the previous set stays.
  // Blocks while another session's transaction is open.
  base::Result<void> On(const Rules& rules);
  // Removes the dynamic set; nothing happens without one.
  void Off();

 private:
  Logf logf_;
  platform::wfp::Options platform_;
  std::set<std::string> missing_;  // the programs whose permits the last set lacked
  std::mutex mu_;
  std::unique_ptr<platform::wfp::Engine> session_;  // guarded by mu_
};

// Replaces the strict set with the one for `apps` and `lan`, or only removes it when `on` is
// false; `last`, when given, binds the last tunnel's addresses to its adapters in either case. A
// refused or failed write leaves the previous strict set as it was.
base::Result<void> SetStrict(
    bool on, const std::vector<std::string>& apps, bool lan,
    const platform::wfp::Options& platform = platform::wfp::DefaultOptions(),
    const TunnelBinding& last = {});
// Whether any strict filter of the flow layers is present (the binding of the last tunnel alone
// is no strict set); false when the platform cannot be opened.
bool StrictInstalled(const platform::wfp::Options& platform = platform::wfp::DefaultOptions());
// The tunnel binding the strict set in force holds (none when it holds none or the platform
// cannot be opened): what a service that starts again after a crash must keep. A "tunnel only"
// filter of another form than SetStrict writes (a remote address, no adapter or no address,
// another field, action or layer) is damaged: an error, and nothing of it is taken.
base::Result<TunnelBinding> StrictBinding(
    const platform::wfp::Options& platform = platform::wfp::DefaultOptions());
// Removes the strict set, the sublayer and the provider; success when none of them is there.
base::Result<void> Cleanup(
    const platform::wfp::Options& platform = platform::wfp::DefaultOptions());

namespace internal {
// The key of strict filter i (0..127).
platform::wfp::Guid strictKey(int i);
inline constexpr int kMaxStrict = 128;
}  // namespace internal

}  // namespace zivo::firewall
