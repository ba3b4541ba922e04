/*
 * Drives the AmneziaWG tunnel on a wintun adapter. BuildUAPI turns the device key, config and
 * chosen port into the device's key=value configuration text, and ParseStats reads the device's
 * get text back into byte counts and a handshake time. The AWG class creates the adapter,
 * configures its routes, addresses, interface settings and resolvers per family, and tears it all
 * down. dev_, tun_, cfg_, plan_ and the host route are guarded by mu_. A RouteKeeper started on
 * the first Up calls keepHostRoute to hold the server's route outside the tunnel.
 */
#include "service/engine/awg.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <utility>

#include "awg/conn/win_ring_bind.h"
#include "awg/device/text.h"
#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/format/format.h"
#include "platform/wfp/wfp.h"

namespace zivo::engine {
namespace {

using namespace std::chrono_literals;
using base::Fail;
using base::Result;
using base::Wrap;
using platform::iphlp::Family;
using platform::iphlp::Luid;
namespace iphlp = platform::iphlp;
namespace wintun = platform::wintun;

constexpr std::string_view kAdapterName = kAwgAdapter;
// A fixed GUID is requested, so each creation asks for the same adapter identity.
constexpr wintun::Guid kAdapterGuid = {
    0x7a69766f, 0x7670, 0x6e01, {0x8e, 0x2a, 0x4c, 0x1d, 0x5f, 0x93, 0x07, 0xb6}};
constexpr int kMTU = 1280;
constexpr std::string_view kTunnelType = "Zivo";
// Creation is retried every 250 ms for up to 3 s. After close, the adapter's row is polled every
// 50 ms for up to 3 s.
constexpr base::Duration kCreateLimit = 3s;
constexpr base::Duration kCreateRetry = 250ms;
constexpr base::Duration kGoneLimit = 3s;
constexpr base::Duration kGonePoll = 50ms;
// This is written as persistent_keepalive_interval, in seconds.
constexpr int kKeepalive = 25;
// Reading a get text ends at a line this long, its line feed not counted.
constexpr size_t kMaxStatsLine = 64 * 1024;

// ERROR_FILE_NOT_FOUND: a route call's answer for a route that is gone, as ERROR_NOT_FOUND is.
constexpr int kErrorFileNotFound = 2;

// The parameter names of the connect arguments and the configuration keys they become.
struct KeyName {
  std::string_view param;
  std::string_view key;
};
// ConfigKey searches this table linearly, and a parameter absent from it makes BuildUAPI fail.
constexpr std::array<KeyName, 20> kKeyMap = {{
    {"Jc", "jc"},
    {"Jmin", "jmin"},
    {"Jmax", "jmax"},
    {"S1", "s1"},
    {"S2", "s2"},
    {"S3", "s3"},
    {"S4", "s4"},
    {"H1", "h1"},
    {"H2", "h2"},
    {"H3", "h3"},
    {"H4", "h4"},
    {"I1", "i1"},
    {"I2", "i2"},
    {"I3", "i3"},
    {"I4", "i4"},
    {"I5", "i5"},
    {"HeaderProtectionKey", "header_protection_key"},
    {"RandomTrailers", "random_trailers"},
    {"ContentPaddingAddition", "content_padding_addition"},
    {"DisableCookies", "disable_cookies"},
}};

std::optional<std::string_view> ConfigKey(std::string_view param) {
  for (const KeyName& k : kKeyMap) {
    if (k.param == param)
      return k.key;
  }
  return std::nullopt;
}

// Views the string's own storage, so a wipe through it overwrites the characters in place.
std::span<uint8_t> Bytes(std::string& s) {
  return std::span(reinterpret_cast<uint8_t*>(s.data()), s.size());
}

// Overwrites a text holding key material when it goes.
struct Wiped {
  // Held by reference, so the string must outlive the guard; each use declares the guard right
  // after the string.
  std::string& text;
  ~Wiped() { base::Wipe(Bytes(text)); }
};

// Writes two lowercase digits per byte, high nibble first, so 0x3a gives "3a".
void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

// ParseUint's limit rejects values above 2^32-1, so the cast cannot truncate.
std::optional<uint32_t> Uint32(std::string_view s) {
  auto v = awg::device::ParseUint(s, std::numeric_limits<uint32_t>::max());
  if (!v)
    return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// On overflow both operands share a sign, so b's sign picks the bound that is returned.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

// --- The configuration text and the plain logic ------------------------------------------------

Result<std::string> BuildUAPI(std::span<const uint8_t> private_key, const AwgConfig& cfg,
                              const Port& port) {
  // Rejects any key that is not exactly 32 bytes before any text is built.
  if (private_key.size() != 32)
    return Fail("private key: {} bytes", private_key.size());
  // A port without AmneziaWG parameters uses an empty map, so only the plain WireGuard keys are
  // written.
  static const ipc::AwgParams kNone;
  const ipc::AwgParams& params = port.Awg ? *port.Awg : kNone;

  // Room for the whole text up front: a reallocation would leave a copy of the key behind.
  size_t room = 512 + cfg.Allowed.size() * 64;
  for (const auto& [name, value] : params)
    room += name.size() + value.size() + 32;
  std::string text;
  text.reserve(room);
  text += "private_key=";
  AppendHex(text, private_key);
  text += "\nreplace_peers=true\n";
  // The map's order is the byte order of the parameter names.
  for (const auto& [name, value] : params) {
    const auto key = ConfigKey(name);
    // Each early failure wipes the text first, because the private key's hex is already in it.
    if (!key) {
      base::Wipe(Bytes(text));
      return Fail("awg: unknown key {}", base::Quote(name));
    }
    // A line break in a value would start another key in this line-based text.
    if (value.find_first_of("\r\n") != std::string::npos) {
      base::Wipe(Bytes(text));
      return Fail("awg: {}: newline in value", name);
    }
    text += *key;
    text += '=';
    // Only the header protection key is normalised, from base64 or hex to lowercase hex, and the
    // temporary hex is wiped once it is copied.
    if (name == "HeaderProtectionKey") {
      auto hex = keyHex(value);
      if (!hex) {
        base::Wipe(Bytes(text));
        return Fail(Wrap(hex.error(), fmt::format("awg: {}", name)));
      }
      text += *hex;
      base::Wipe(Bytes(*hex));
    } else {
      text += value;
    }
    text += '\n';
  }
  text += "public_key=";
  AppendHex(text, cfg.ServerKey);
  text += '\n';
  // IPv6 endpoints are bracketed so that the port's colon is not read as part of the address.
  text += cfg.Host.Is4() ? fmt::format("endpoint={}:{}\n", cfg.Host, port.Port)
                         : fmt::format("endpoint=[{}]:{}\n", cfg.Host, port.Port);
  text += fmt::format("persistent_keepalive_interval={}\n", kKeepalive);
  text += "replace_allowed_ips=true\n";
  for (const base::IpPrefix& p : cfg.Allowed)
    text += fmt::format("allowed_ip={}\n", p.Masked());
  return text;
}

// Accepts 64 hex digits of either case and returns them lowercased. Anything else is decoded as
// base64 and must give exactly 32 bytes. A 32-byte key in base64 is 44 characters, so the two
// forms never share a length.
Result<std::string> keyHex(std::string_view text) {
  if (text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    std::string out(text);
    // In ASCII, adding 32 maps 'A' through 'F' to 'a' through 'f'.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c; });
    return out;
  }
  auto raw = base::Base64Decode(text);
  // A decoded value of the wrong size is wiped before the call fails.
  if (!raw || raw->size() != 32) {
    if (raw)
      base::Wipe(*raw);
    return Fail("want a 32-byte key in base64 or hex");
  }
  std::string out;
  out.reserve(64);
  AppendHex(out, *raw);
  base::Wipe(*raw);
  return out;
}

// Reads key=value lines. It sums rx_bytes and tx_bytes over every peer with saturation, and it
// keeps the last handshake seconds and nanoseconds seen. Unparsable values count as 0, and lines
// without '=' are skipped.
TunnelStats ParseStats(std::string_view text) {
  TunnelStats st;
  int64_t sec = 0, nsec = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // An overlong line stops the whole parse, and what was read before it is kept.
    if (line.size() >= kMaxStatsLine)
      break;
    // The last line may lack a line feed, and then the rest becomes empty and the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    const std::string_view key = line.substr(0, eq);
    const int64_t value = awg::device::ParseInt(line.substr(eq + 1)).value_or(0);
    if (key == "rx_bytes")
      st.rx = SaturatingAdd(st.rx, value);
    else if (key == "tx_bytes")
      st.tx = SaturatingAdd(st.tx, value);
    else if (key == "last_handshake_time_sec")
      sec = value;
    else if (key == "last_handshake_time_nsec")
      nsec = value;
  }
  // A zero or negative second count leaves handshake unset.
  if (sec > 0) {
    // A time past what the clock's nanoseconds hold saturates rather than wrapping around.
    constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
    // Example: sec=2 and nsec=500 give 2000000500 ns. nsec is clamped to less than one second in
    // either direction.
    const int64_t ns = std::min(sec, kMaxSec) * 1'000'000'000 +
                       std::clamp<int64_t>(nsec, -999'999'999, 999'999'999);
    st.handshake = base::WallTime(std::chrono::nanoseconds(ns));
  }
  return st;
}

// Estimates the share of data packets dropped as fake handshakes. With RandomTrailers true, each
// of H1 to H3 whose range parses covers high-low+1 of the 2^32 header values, and the loss is one
// minus the product of the uncovered shares. A single range of 2^31 values gives 0.5.
double LookalikeLoss(const ipc::AwgParams& params) {
  // The device's own reading of the flag: a value it takes for false drops nothing.
  const auto trailers = params.find("RandomTrailers");
  if (trailers == params.end() || !awg::device::ParseBool(trailers->second).value_or(false))
    return 0;
  double product = 1;
  for (std::string_view name : {"H1", "H2", "H3"}) {
    const auto it = params.find(std::string(name));
    const auto range = headerRange(it == params.end() ? std::string_view() : it->second);
    if (range)
      product *= 1 - (double(range->high) - double(range->low) + 1) / 4294967296.0;
  }
  return 1 - product;
}

// Takes either one number, which gives a range of that value alone, or low-high with spaces
// allowed around each part. A high below low or a value over 32 bits gives nothing. For example,
// "7 - 9" gives 7 to 9.
std::optional<HeaderRange> headerRange(std::string_view text) {
  text = base::TrimSpace(text);
  const size_t dash = text.find('-');
  const auto low = Uint32(base::TrimSpace(text.substr(0, dash)));
  if (!low)
    return std::nullopt;
  if (dash == std::string_view::npos)
    return HeaderRange{*low, *low};
  const auto high = Uint32(base::TrimSpace(text.substr(dash + 1)));
  if (!high || *high < *low)
    return std::nullopt;
  return HeaderRange{*low, *high};
}

// Counts a route already gone or already present as success, so the deletions and additions can be
// repeated without failing.
Result<void> routeErr(Result<void> result) {
  if (result)
    return {};
  const auto code = result.error().Code();
  if (code == iphlp::kErrorNotFound || code == kErrorFileNotFound ||
      code == iphlp::kErrorObjectAlreadyExists)
    return {};
  return result;
}

// --- The tunnel ----------------------------------------------------------------------------------

std::unique_ptr<AwgTransport> NewAWG(LogFunc logf, AwgOptions options) {
  return std::make_unique<AWG>(std::move(logf), std::move(options));
}

// Uses the caller's IP helper when one is given; otherwise it creates and owns a native one, and
// ip_ refers to whichever is in use.
AWG::AWG(LogFunc logf, AwgOptions options)
    : logf_(std::move(logf)),
      opt_(std::move(options)),
      // The resolver file's watch says here when it gives up on another program's servers.
      own_ip_(opt_.ip != nullptr ? nullptr : iphlp::NativeIpHelper({.logf = logf_})),
      ip_(opt_.ip != nullptr ? *opt_.ip : *own_ip_),
      host_route_(
          ip_, opt_.routes, [this](std::string_view line) { this->logf(line); },
          "server host route", true) {
  awg::tun::SetTunnelType(std::string(kTunnelType));
  // The kill switch lets the service's marked traffic pass, the tunnel's own datagrams among it.
  awg::conn::SetProcessMark(platform::wfp::kOwnTrafficMark);
}

// Close clears dev_ and cfg_ first, so keepHostRoute returns at once if the keeper calls it while
// it is being stopped.
AWG::~AWG() {
  Close();
  keeper_.reset();
}

void AWG::logf(std::string_view line) const {
  if (logf_)
    logf_(fmt::format("awg: {}", line));
}

// Builds the text outside the lock, and the Wiped guard overwrites it on every return. A kept
// adapter is reused; if configuring it fails, it is closed and one fresh adapter is tried.
Result<void> AWG::Up(const base::Key32& key, const AwgConfig& cfg, const Port& port) {
  std::string text = ZIVO_TRY(BuildUAPI(key, cfg, port));
  Wiped wiped{text};

  std::lock_guard lock(mu_);
  if (keeper_ == nullptr)
    keeper_ = RouteKeeper::Start(
        ip_, [this] { keepHostRoute(); }, [this](std::string_view line) { logf(line); });
  const bool kept = dev_ != nullptr;
  if (!kept)
    ZIVO_TRY(createLocked());

  static const ipc::AwgParams kNone;
  const double loss = LookalikeLoss(port.Awg ? *port.Awg : kNone);
  // Only a loss above 1% is logged, and the configuration is applied in any case.
  if (loss > 0.01) {
    logf(
        fmt::format("port {}: H1-H3 + RandomTrailers drop {:.1f}% of data packets as fake "
                    "handshakes",
                    port.Port, 100 * loss));
  }

  if (auto set = dev_->IpcSet(text); !set) {
    closeLocked();
    return Fail(Wrap(set.error().AsError(), "awg config"));
  }
  if (auto configured = configure(cfg, port); !configured) {
    closeLocked();
    if (!kept)
      return configured;
    logf(fmt::format("configure on the kept adapter failed ({}); retrying on a fresh adapter",
                     configured.error()));
    ZIVO_TRY(createLocked());
    if (auto set = dev_->IpcSet(text); !set) {
      closeLocked();
      return Fail(Wrap(set.error().AsError(), "awg config"));
    }
    if (auto again = configure(cfg, port); !again) {
      closeLocked();
      return again;
    }
  }
  if (auto up = dev_->Up(); !up) {
    closeLocked();
    return Fail(Wrap(up.error(), "device up"));
  }
  // cfg_ is set only after the device is up, and keepHostRoute acts only once it is set.
  cfg_ = std::make_shared<const AwgConfig>(cfg);
  return {};
}

// Copies the device pointer under the lock and queries it outside, so the get does not hold mu_.
// An absent or closed device, or a failed get, gives empty stats.
TunnelStats AWG::Stats() {
  std::shared_ptr<awg::device::Device> dev;
  {
    std::lock_guard lock(mu_);
    dev = dev_;
  }
  if (dev == nullptr || dev->IsClosed())
    return {};
  auto text = dev->IpcGet();
  if (!text)
    return {};
  // The device's get text can carry key material, so it is wiped after parsing.
  Wiped wiped{*text};
  return ParseStats(*text);
}

void AWG::Close() {
  std::lock_guard lock(mu_);
  closeLocked();
}

// Retries adapter creation every kCreateRetry until kCreateLimit has passed.
Result<void> AWG::createLocked() {
  const base::SteadyTime deadline = base::DeadlineAfter(opt_.clock->Steady(), kCreateLimit);
  std::unique_ptr<awg::tun::NativeTun> tun;
  for (;;) {
    auto made = awg::tun::CreateTUNWithRequestedGUID(kAdapterName, kAdapterGuid, kMTU);
    if (made) {
      tun = std::move(*made);
      break;
    }
    // The deadline is checked only after a failure, so one more attempt is made after a sleep that
    // ends past it.
    if (opt_.clock->Steady() > deadline)
      return Fail(Wrap(made.error(), "create adapter (is wintun.dll next to zivo-svc.exe?)"));
    logf(fmt::format("create adapter: {}; retrying", made.error()));
    sleep(kCreateRetry);
  }
  tun_ = std::move(tun);
  luid_ = tun_->LUID();
  // Before any route points into the adapter. Without it the tunnel still works; only a lost host
  // route would then loop the tunnel's datagrams through it.
  if (auto kept = ip_.KeepMarkOff(luid_, platform::wfp::kOwnTrafficMark); !kept)
    logf(fmt::format("keep the tunnel's own datagrams off the adapter: {}", kept.error()));
  awg::device::Logger log{
      .verbose = awg::device::DiscardLogf,
      .error = [this](std::string_view line) { logf(line); },
  };
  // A bind from the options replaces the native ring bind when one is given.
  auto bind = opt_.new_bind ? opt_.new_bind() : awg::conn::NewWinRingBind();
  dev_ = awg::device::NewDevice(tun_, std::move(bind), std::move(log));
  return {};
}

// The host route is removed and cfg_ cleared even without a device; the resolver reset, teardown
// and wait run only when a device exists.
void AWG::closeLocked() {
  host_route_.Remove();
  if (dev_ != nullptr) {
    // Given back before the adapter goes, so that the system's resolver is the network's again
    // at once, and the resolver daemon reverts the link while its index is still the adapter's.
    for (Family f : {Family::kIPv4, Family::kIPv6})
      (void)ip_.SetDnsServers(luid_, f, {});
    dev_->Close();
    dev_.reset();
    tun_.reset();
    // The mark is released only after the adapter's row is gone or the wait has timed out.
    waitGone();
    (void)ip_.ReleaseMark(platform::wfp::kOwnTrafficMark);
  }
  cfg_.reset();
}

// Returns as soon as luid_ has no interface row. The last sleep is cut to the time left, and a
// timeout only logs.
void AWG::waitGone() {
  const base::SteadyTime deadline = base::DeadlineAfter(opt_.clock->Steady(), kGoneLimit);
  for (;;) {
    if (!ip_.InterfaceRow(luid_))
      return;
    const base::SteadyTime now = opt_.clock->Steady();
    if (now >= deadline)
      break;
    sleep(std::min<base::Duration>(kGonePoll, deadline - now));
  }
  logf(fmt::format("adapter {} still present {} after close", base::Quote(kAdapterName),
                   base::FormatDuration(kGoneLimit)));
}

// The predicate never holds and nothing notifies the local condition variable, so this waits until
// opt_.clock reaches the deadline.
void AWG::sleep(base::Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  opt_.clock->WaitUntil(lock, cv, base::DeadlineAfter(opt_.clock->Steady(), d),
                        [] { return false; });
}

// The host route is placed before either family is configured, and plan_ is stored only when both
// families succeed.
Result<void> AWG::configure(const AwgConfig& cfg, const Port& port) {
  const Plan plan = RoutePlan(cfg.Allowed, cfg.Host);
  ZIVO_TRY(setHostRoute(plan, cfg.Host));
  ZIVO_TRY(configureFamily(cfg, port, plan, Family::kIPv4));
  ZIVO_TRY(configureFamily(cfg, port, plan, Family::kIPv6));
  plan_ = plan;
  return {};
}

// Replaces the routes, then the addresses of one family. IPv6 settings that cannot be read are
// skipped, while IPv4 settings must be readable.
Result<void> AWG::configureFamily(const AwgConfig& cfg, const Port& port, const Plan& plan,
                                  Family family) {
  const bool v4 = family == Family::kIPv4;
  std::vector<base::IpPrefix> addresses;
  for (const base::IpPrefix& p : port.Address) {
    if (p.Addr().Is4() == v4)
      addresses.push_back(p);
  }
  std::vector<iphlp::Route> routes;
  for (const base::IpPrefix& p : plan.Routes) {
    if (p.Addr().Is4() == v4)
      routes.push_back(iphlp::Route{.destination = p, .luid = luid_, .metric = 0});
  }
  ZIVO_TRY_WRAP(setRoutes(luid_, family, routes), "set routes");
  ZIVO_TRY_WRAP(ip_.SetAddresses(luid_, family, addresses), "set addresses");

  auto settings = ip_.InterfaceSettings(luid_, family);
  if (!settings) {
    // An adapter without IPv6 still carries IPv4: only IPv4 must be configurable.
    if (v4)
      return Fail(settings.error());
    return {};
  }
  // Router discovery, duplicate address detection and stateful configuration are turned off, and
  // the MTU is set to 1280.
  settings->router_discovery = false;
  settings->dad_transmits = 0;
  settings->managed_address_configuration = false;
  settings->other_stateful_configuration = false;
  settings->mtu = kMTU;
  // A full tunnel of this family takes a fixed metric of 0, the lowest there is, in place of the
  // automatic one.
  if (v4 ? plan.Full4 : plan.Full6) {
    settings->use_automatic_metric = false;
    settings->metric = 0;
  }
  ZIVO_TRY_WRAP(ip_.SetInterfaceSettings(*settings), "set mtu/metric");

  // Only a full IPv4 tunnel takes the resolvers over; a split one leaves the system's in charge.
  std::vector<base::IpAddr> dns;
  // Servers are set only when the IPv4 plan is full, even for the IPv6 call. Otherwise the empty
  // list clears any servers the adapter had.
  if (plan.Full4) {
    for (const base::IpAddr& a : cfg.DNS) {
      if (a.Is4() == v4)
        dns.push_back(a);
    }
  }
  ZIVO_TRY_WRAP(ip_.SetDnsServers(luid_, family, dns), "set dns");
  return {};
}

// Deletes every route of the family bound to this adapter and then adds the wanted ones. Any other
// failure stops at the first route it hits.
Result<void> AWG::setRoutes(Luid luid, Family family, const std::vector<iphlp::Route>& routes) {
  const std::vector<iphlp::Route> table = ZIVO_TRY(ip_.RouteTable(family));
  for (const iphlp::Route& row : table) {
    if (row.luid != luid)
      continue;
    if (auto deleted = routeErr(ip_.DeleteRoute(row)); !deleted)
      return Fail(Wrap(deleted.error(), fmt::format("delete route {}", row.destination)));
  }
  for (const iphlp::Route& route : routes) {
    if (auto added = routeErr(ip_.CreateRoute(route)); !added)
      return Fail(Wrap(added.error(), fmt::format("add route {}", route.destination)));
  }
  return {};
}

Result<void> AWG::setHostRoute(const Plan& plan, const base::IpAddr& server) {
  const base::IpAddr addr = server.WithoutZone();
  const base::IpPrefix dest = HostPrefix(addr);
  // A recorded route is removed when no host route is planned or when it targets another
  // destination.
  if (host_route_ && (!plan.HostRoute || host_route_.route()->dest != dest))
    host_route_.Remove();
  if (!plan.HostRoute)
    return {};
  // Searched again also when one is recorded: after a new address or a link that went and came
  // back, the recorded route may be gone or lead through a gateway that is no longer there. One
  // that is still in the table stays when there is nothing better to put in its place.
  const Luid own[] = {luid_};
  // The tunnel's own adapter is excluded, so the route found cannot lead into the tunnel.
  auto found = physicalRoute(ip_, addr, own);
  if (!found) {
    if (host_route_ && host_route_.InTable())
      return {};
    return Fail(Wrap(found.error(), "no route to the server outside the tunnel"));
  }
  ZIVO_TRY(host_route_.Place(dest, *found));
  return {};
}

// Called by the route keeper. It holds mu_, so it cannot run during Up or Close, and it acts only
// when a configured device with a planned host route exists.
void AWG::keepHostRoute() {
  std::lock_guard lock(mu_);
  if (cfg_ == nullptr || dev_ == nullptr || !plan_.HostRoute)
    return;
  const Luid own[] = {luid_};
  host_route_.Keep(cfg_->Host.WithoutZone(), own);
}

}  // namespace zivo::engine
