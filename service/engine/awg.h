// The AmneziaWG tunnel on this PC: the "Zivo" adapter, the in-process device on it configured
// through its text configuration, the adapter's addresses, routes, interface settings and DNS
// servers, and the host route that keeps the tunnel's own UDP traffic to the server outside the
// tunnel. Also the plain logic behind it (the configuration text, the counters' reading, the
// header-range loss), which needs no adapter.
//
// The tunnel's own datagrams never go into its adapter: they carry the kill switch's mark, which
// the IP helper keeps off the adapter (so a lost host route leaves them without a route rather
// than in a loop through the tunnel), and while the tunnel is up the host route is planned again
// at every route change, so that it is back as soon as the physical link is.
//
// Threads. Up and Close may come from any thread and hold the tunnel's lock for their whole run,
// across the calls into the data plane and the IP helper. From the first Up on, a keeper thread
// of the tunnel hears the route changes and takes that lock to put the host route back; it ends
// with the tunnel. Stats takes that lock only to pick up
// the device, which it holds by shared ownership and queries outside the lock: a query may overlap
// a Close, and one that comes after it answers zeros. Log lines come from Up and Close and from the
// device's own workers, so the log function must take concurrent calls.
//
// Secrets. The configuration text and the device's get text hold the private key: neither is ever
// logged, both are wiped once read, and no error text carries key material.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "awg/conn/conn.h"
#include "awg/device/device.h"
#include "awg/tun/native_tun.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/iphlp/iphlp.h"
#include "service/engine/config.h"
#include "service/engine/host_route.h"
#include "service/engine/manager.h"
#include "service/engine/route_plan.h"
#include "service/engine/route_record.h"

namespace zivo::engine {

// The adapter's name.
inline constexpr std::string_view kAwgAdapter = "Zivo";

struct AwgOptions {
  // Must outlive the tunnel. None: a native one of the tunnel's own, whose neighbour look-ups
  // carry the kill switch's mark.
  platform::iphlp::IpHelper* ip = nullptr;
  // Every wait of the tunnel (adapter retries, the wait for the adapter to go) runs on it.
  base::Clock* clock = &base::RealClock();
  // The UDP bind of each new device. None: the registered-I/O bind, which falls back to the
  // standard one by itself.
  std::function<std::unique_ptr<awg::conn::Bind>()> new_bind;
  // Where the host route to the server is kept while it is in the table; none: nowhere.
  std::shared_ptr<RouteRecord> routes;
};

// The transport the service gives the Manager: an AWG that logs through `logf` (absent: nothing
// is logged), every line starting with "awg: ". Making one sets two settings of the process: the
// data plane's adapter type "Zivo", and the kill switch's mark on every socket the binds open, so
// that the tunnel's own datagrams pass the kill switch.
std::unique_ptr<AwgTransport> NewAWG(LogFunc logf, AwgOptions options = {});

class AWG final : public AwgTransport {
 public:
  AWG(LogFunc logf, AwgOptions options);
  ~AWG() override;  // Close
  AWG(const AWG&) = delete;
  AWG& operator=(const AWG&) = delete;

  // Brings the tunnel up on `port`, keeping the adapter and the device of an earlier Up. A bad
  // configuration text fails before anything is touched (a tunnel that was up stays up); any
  // later failure ends closed, except that a failed configuration of a kept adapter is retried
  // once on a fresh one. Blocks: up to 3 s of adapter retries and 3 s of waiting for a closed
  // adapter to go, plus the IP helper's calls.
  base::Result<void> Up(const base::Key32& key, const AwgConfig& cfg, const Port& port) override;
  // Received and sent bytes and the last handshake; zeros while closed or when the device cannot
  // be read.
  TunnelStats Stats() override;
  // Removes the host route, closes the device and the adapter and waits up to 3 s for the
  // adapter to go. Safe when already closed.
  void Close() override;

 private:
  // On the keeper thread, at a route change: the host route of the tunnel that is up, planned
  // again; nothing while there is no physical route to the server.
  void keepHostRoute();
  base::Result<void> setRoutes(platform::iphlp::Luid luid, platform::iphlp::Family family,
                               const std::vector<platform::iphlp::Route>& routes);
  base::Result<void> setHostRoute(const Plan& plan, const base::IpAddr& server);
  base::Result<void> configure(const AwgConfig& cfg, const Port& port);
  // The rest of configure for one family, with the plan of this run.
  base::Result<void> configureFamily(const AwgConfig& cfg, const Port& port, const Plan& plan,
                                     platform::iphlp::Family family);
  // With mu_ held.
  base::Result<void> createLocked();
  void closeLocked();
  void waitGone();
  void sleep(base::Duration d);
  void logf(std::string_view line) const;

  const LogFunc logf_;
  const AwgOptions opt_;
  std::unique_ptr<platform::iphlp::IpHelper> own_ip_;
  platform::iphlp::IpHelper& ip_;

  std::mutex mu_;  // guards every field below
  std::shared_ptr<awg::tun::NativeTun> tun_;
  // Present while an adapter and a device exist that a later Up may reuse.
  std::shared_ptr<awg::device::Device> dev_;
  // Left in place by Close: the wait for the adapter to go looks it up.
  platform::iphlp::Luid luid_ = 0;
  Plan plan_;  // of the last successful configuration
  HostRoute host_route_;
  std::shared_ptr<const AwgConfig> cfg_;  // the configuration that is up
  std::unique_ptr<RouteKeeper> keeper_;   // made at the first Up
};

// The configuration text of one port, one "key=value" line each, in the device's order:
// private_key, replace_peers, the obfuscation parameters (in byte order of their names),
// public_key, endpoint, persistent_keepalive_interval=25, replace_allowed_ips, then an allowed_ip
// per allowed prefix (masked). Fails with "private key: %d bytes", "awg: unknown key %q",
// "awg: %s: newline in value" or "awg: HeaderProtectionKey: <keyHex's error>". The text holds the
// private key.
base::Result<std::string> BuildUAPI(std::span<const uint8_t> private_key, const AwgConfig& cfg,
                                    const Port& port);

// A 32-byte key as 64 lower-case hex digits, from 64 hex digits of either case or from padded
// standard base64; anything else fails with "want a 32-byte key in base64 or hex".
base::Result<std::string> keyHex(std::string_view text);

// The counters of a get text: rx_bytes and tx_bytes summed over the peers, the last handshake
// from the last last_handshake_time_sec and _nsec lines (the zero time unless the seconds are
// above 0). Reading ends at a line of 64 KiB or more.
TunnelStats ParseStats(std::string_view text);

// The share of data packets that the device takes for handshakes because their random type
// field falls into the H1-H3 ranges: 0 unless RandomTrailers reads as true.
double LookalikeLoss(const ipc::AwgParams& params);

struct HeaderRange {
  uint32_t low = 0;
  uint32_t high = 0;
  bool operator==(const HeaderRange&) const = default;
};
// "N" or "LOW-HIGH" (decimal, 32 bits, LOW <= HIGH, spaces around the parts allowed); none for
// anything else.
std::optional<HeaderRange> headerRange(std::string_view text);

// The IP helper's errors that mean the route is already gone or already there are none:
// ERROR_NOT_FOUND (1168), ERROR_FILE_NOT_FOUND (2) and ERROR_OBJECT_ALREADY_EXISTS (5010).
base::Result<void> routeErr(base::Result<void> result);

}  // namespace zivo::engine
