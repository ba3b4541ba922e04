/*
 * Picks the server to connect to and reads which network the app is on. ServerChoice scores each
 * visible server from per-network memory in prefs: the last good server is stored under "best:"
 * and failure times under "bad:". It also uses a recent UDP probe and routing hints. It ranks
 * servers by score and ping, then lets pickBalancedServer move one equally scored server to the
 * front by load. The parsed memory is cached in Shared, dropped when the controller's listener
 * fires or an outcome is written, and reparsed when the network key changes. Coroutines hold
 * Shared by shared_ptr and check its lifetime token after each await before touching the
 * controller.
 */
#include "app/core/choice/choice.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/bounds/bounds.h"
#include "base/format/format.h"
#include "base/random/random.h"
#include "base/setting/setting.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;

// A probe datagram is kAsk followed by an 8-byte nonce, 13 bytes in all, and a reply must be
// kAnswer followed by the same nonce.
constexpr std::string_view kAsk = "ZIVO?";
constexpr std::string_view kAnswer = "ZIVO!";
constexpr std::size_t kProbeSize = 13;

// Accepts one leading '+' and rejects empty text, trailing characters and values out of range:
// "+7" gives 7, while "7x" and "+" give none.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+')
    s.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return std::nullopt;
  return n;
}

std::int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Turns a Future into a Task so that withTimeout can wait on it.
Task<bool> Await(Future<bool> done) {
  co_return co_await done;
}

// "apiCountryAt" above 0 and less than three days ago; a time after now is not recent.
bool ApiCountryIsRecent(const AppController& c) {
  const std::optional<std::int64_t> at = c.prefs->GetInt("apiCountryAt");
  return at && *at > 0 && base::AgeSince(at, c.nowMs()) < 259'200'000;
}

}  // namespace

// Read once from the ZIVO_PING_PORT setting and kept in a static. Text that is not an integer, or
// a value outside 1 to 65535, falls back to 443.
std::uint16_t pingPort() {
  static const std::uint16_t port = [] {
    if (const std::optional<std::string> set = base::Setting("ZIVO_PING_PORT"))
      if (auto n = ParseInt(*set); n && *n > 0 && *n < 65536)
        return static_cast<std::uint16_t>(*n);
    return std::uint16_t{443};
  }();
  return port;
}

std::optional<std::string> pickBalancedServer(
    const std::vector<std::string>& ids,
    const std::map<std::string, std::optional<std::int64_t>>& pings,
    const std::map<std::string, ServerLoad>& loads, double seed) {
  if (ids.empty())
    return std::nullopt;
  const auto ping = [&](const std::string& id) -> std::optional<std::int64_t> {
    auto it = pings.find(id);
    return it == pings.end() ? std::nullopt : it->second;
  };
  std::optional<std::int64_t> fastest;
  for (const std::string& id : ids)
    if (auto p = ping(id); p && (!fastest || *p < *fastest))
      fastest = p;
  std::vector<std::string> pool;
  for (const std::string& id : ids)
    if (!fastest || (ping(id) && *ping(id) <= *fastest + 60))
      pool.push_back(id);
  std::vector<double> weights;
  double sum = 0;
  for (const std::string& id : pool) {
    double capacity = 1, load = 0.5;
    if (auto it = loads.find(id); it != loads.end()) {
      capacity = it->second.capacity;
      load = it->second.load;
    }
    load = std::min(load, 0.99);
    double w = capacity * (1 - load) * (1 - load);
    if (w < 0.01)
      w = 0.01;
    weights.push_back(w);
    sum += w;
  }
  // Clamping the seed keeps r below the sum. The final pool.back() covers rounding that leaves r
  // at or above zero after every weight is subtracted.
  double r = std::min(std::max(seed, 0.0), 0.999999) * sum;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    r -= weights[i];
    if (r < 0)
      return pool[i];
  }
  return pool.back();
}

// Tries netIso and then simIso; the first value that trims to two characters is returned in upper
// case, otherwise the result is empty text.
std::string countryIsoFromNetInfo(const InfoMap& info) {
  for (const char* key : {"netIso", "simIso"}) {
    const std::string text = TextOf(info, key);
    if (const std::string_view t = base::TrimSpace(text); t.size() == 2)
      return base::AsciiUpper(t);
  }
  return "";
}

bool smartRoutingDefault(std::string_view country) {
  const std::string cc = base::AsciiUpper(country);
  for (const char* c : {"RU", "IR", "TR", "KZ", "UZ", "BY"})
    if (cc == c)
      return true;
  return false;
}

// A mobile key "m:<code>" is checked on its code alone and ignores the countries. Any other key
// matches when a two-letter country appears in the list as "cc:" followed by the code in lower
// case; empty or longer entries are skipped.
bool matchesNetworkList(const std::set<std::string>& list,
                        const std::vector<std::string>& countries, std::string_view networkKey) {
  if (networkKey.starts_with("m:"))
    return list.contains(std::string(networkKey.substr(2)));
  for (const std::string& c : countries)
    if (c.size() == 2 && list.contains("cc:" + base::AsciiLower(c)))
      return true;
  return false;
}

// The parsed "best:" and "bad:" records of one network key.
struct ServerChoice::Memory {
  std::string networkKey;
  std::optional<std::pair<std::string, std::int64_t>> best;  // id, time
  std::map<std::string, std::int64_t> failures;
};

// Coroutines keep this by shared_ptr so it can outlive ServerChoice. alive is the controller's
// token and guards every use of c after a wait.
struct ServerChoice::Shared {
  AppController* c;
  LifetimeToken alive;
  std::shared_ptr<Network> net;
  std::optional<Memory> memory;  // none: parse again
};

ServerChoice::ServerChoice(AppController& controller, std::shared_ptr<Network> net)
    : shared_(std::make_shared<Shared>(
          Shared{&controller, controller.token(), std::move(net), std::nullopt})) {
  listener_ = controller.addListener([shared = shared_.get()] { shared->memory.reset(); });
}

ServerChoice::~ServerChoice() {
  // The listener is removed only while the controller still exists.
  if (shared_->alive)
    shared_->c->removeListener(listener_);
}

// The best record must be "id|time" with exactly one bar; an unparsable time or one outside 0 to
// kMaxUnixMs becomes 0. So "s1|x" gives (s1, 0), and "a|b|c" gives no best. The bad record is
// parsed without exceptions, so broken JSON is simply not an object and yields no failures.
// Without prefs the memory is empty, but it is still cached for the key.
const ServerChoice::Memory& ServerChoice::memory() {
  AppController& c = *shared_->c;
  auto& cached = shared_->memory;
  if (cached && cached->networkKey == c.networkKey)
    return *cached;
  Memory m{c.networkKey, std::nullopt, {}};
  if (c.prefs) {
    const std::string best = c.prefs->GetString("best:" + c.networkKey).value_or("");
    if (const std::size_t bar = best.find('|');
        bar != std::string::npos && best.find('|', bar + 1) == std::string::npos)
      m.best.emplace(
          best.substr(0, bar),
          base::Within(ParseInt(std::string_view(best).substr(bar + 1)), 0, base::kMaxUnixMs)
              .value_or(0));
    const nlohmann::json bad = nlohmann::json::parse(
        c.prefs->GetString("bad:" + c.networkKey).value_or("{}"), nullptr, false);
    if (bad.is_object()) {
      for (const auto& [id, at] : bad.items()) {
        // A time out of range spoils the record as a value that is no integer does; an unsigned
        // one past the signed range reads as negative and is out of range too.
        const std::optional<std::int64_t> ms =
            at.is_number_integer() ? base::Within(at.get<std::int64_t>(), 0, base::kMaxUnixMs)
                                   : std::nullopt;
        if (!ms) {
          // A single bad entry discards the whole failure map, including entries already read.
          m.failures.clear();
          break;
        }
        m.failures[id] = *ms;
      }
    }
  }
  cached = std::move(m);
  return *cached;
}

bool ServerChoice::usesAutoChoice() const {
  return shared_->c->chosenServer == "auto";
}

std::optional<ServerEntry> ServerChoice::bestServer() {
  const AppController& c = *shared_->c;
  if (c.visibleServers.empty())
    return std::nullopt;
  // Under auto the top-ranked server wins. A chosen id that is not visible falls back to the first
  // visible server.
  if (usesAutoChoice())
    return rankServers(c.visibleServers).front();
  for (const ServerEntry& e : c.visibleServers)
    if (e.id == c.chosenServer)
      return e;
  return c.visibleServers.front();
}

std::optional<ServerEntry> ServerChoice::currentOrBestServer() {
  const AppController& c = *shared_->c;
  if ((c.state == ConnState::connected || c.state == ConnState::connecting) && c.currentServer)
    return c.currentServer;
  if (c.state == ConnState::connected)
    return std::nullopt;  // a tunnel up before this run, to a server the app cannot know
  return bestServer();
}

// Lower scores rank first. A fresh failure gives 1000 and overrides everything else. The
// remembered best gets only the probe penalty, and only while its load is below 0.8 or unknown. A
// hinted server gets the penalty plus its position plus 1, and any other server gets the penalty
// plus 100. Example: a server that missed a valid probe and has no hint scores 600.
std::int64_t ServerChoice::serverScore(const ServerEntry& server) {
  AppController& c = *shared_->c;
  const Memory& m = memory();
  const std::int64_t now = c.nowMs();
  // A time after now comes from a clock set back: it counts as expired, not as fresh for ever.
  const auto fresh = [now](std::int64_t at, std::int64_t span) {
    return at <= now && base::AgeSince(at, now) < span;
  };
  if (auto it = m.failures.find(server.id);
      it != m.failures.end() && fresh(it->second, kFailureMarkMs))
    return 1000;
  // The probe counts only while it is recent and at least one server answered, so a probe that
  // nobody answered penalizes no one.
  const bool probe_counts = now - c.probeAt < kProbeValidMs && !c.probeOk.empty();
  const std::int64_t p = probe_counts && !c.probeOk.contains(server.id) ? 500 : 0;

  std::optional<std::string> best_id;
  if (m.best && fresh(m.best->second, kBestMemoryMs)) {
    auto load = c.serverLoads.find(m.best->first);
    if (load == c.serverLoads.end() || load->second.load < 0.8)
      best_id = m.best->first;
  }
  if (best_id == server.id)
    return p;
  // Hints are looked up by the mobile network code taken from the key, or by the SIM code on other
  // networks.
  const std::string code = c.networkKey.starts_with("m:") ? c.networkKey.substr(2) : c.simMccMnc;
  if (!code.empty())
    if (auto hints = c.routingHints.find(code); hints != c.routingHints.end()) {
      const auto& order = hints->second;
      if (auto at = std::find(order.begin(), order.end(), server.id); at != order.end())
        return p + (at - order.begin()) + 1;
    }
  return p + 100;
}

// Stable sort by score, then ping, with missing pings as kNoPing. Among the servers sharing the
// lowest score, the balanced pick is rotated to the front and the rest keep their order, so
// [A,B,C] with pick B becomes [B,A,C].
std::vector<ServerEntry> ServerChoice::rankServers(const std::vector<ServerEntry>& candidates) {
  AppController& c = *shared_->c;
  const auto ping = [&](const std::string& id) {
    auto it = c.pings.find(id);
    return it != c.pings.end() && it->second ? *it->second : kNoPing;
  };
  struct Ranked {
    std::int64_t score, ping;
    const ServerEntry* entry;
  };
  std::vector<Ranked> ranked;
  for (const ServerEntry& e : candidates)
    ranked.push_back({serverScore(e), ping(e.id), &e});
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score < b.score : a.ping < b.ping;
  });
  std::vector<ServerEntry> sorted;
  for (const Ranked& r : ranked)
    sorted.push_back(*r.entry);
  if (sorted.size() < 2)
    return sorted;
  std::vector<std::string> top;
  for (const Ranked& r : ranked)
    if (r.score == ranked.front().score)
      top.push_back(r.entry->id);
  const auto pick = pickBalancedServer(top, c.pings, c.serverLoads, c.balanceSeed());
  if (!pick || *pick == sorted.front().id)
    return sorted;
  auto it = std::find_if(sorted.begin(), sorted.end(),
                         [&](const ServerEntry& e) { return e.id == *pick; });
  std::rotate(sorted.begin(), it, it + 1);
  return sorted;
}

std::map<std::string, std::int64_t> ServerChoice::recentFailures() {
  return memory().failures;
}

// Does nothing without a network key or prefs. Success clears that server's failure and, only
// under auto, stores "id|now" as best; failure stamps now. The bad record is rewritten as a JSON
// object mapping id to time, and the cache is dropped so the next read reparses it.
void ServerChoice::rememberServerOutcome(const ServerEntry& server, bool ok) {
  AppController& c = *shared_->c;
  if (c.networkKey.empty() || !c.prefs)
    return;
  // Failures of any age are carried over, not only fresh ones.
  std::map<std::string, std::int64_t> failures = recentFailures();
  const std::int64_t now = c.nowMs();
  if (ok) {
    if (usesAutoChoice())
      c.prefs->Set("best:" + c.networkKey, fmt::format("{}|{}", server.id, now));
    failures.erase(server.id);
  } else {
    failures[server.id] = now;
  }
  c.prefs->Set("bad:" + c.networkKey, nlohmann::json(failures).dump());
  shared_->memory.reset();
}

// Makes three attempts. Each has a 3-second budget shared by resolving and a TCP connect to the
// first address, and the time measured includes the resolve. Returns the smallest time in
// milliseconds among successful attempts, or none if all three fail.
Task<std::optional<std::int64_t>> ServerChoice::pingHost(std::string host) {
  // The frame holds the network, not this object.
  std::shared_ptr<Network> net = shared_->net;
  const std::uint16_t port = pingPort();
  std::optional<std::int64_t> best;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = CurrentLoop().Steady();
    const auto addrs = co_await net->resolver().resolve(host, Family::any, 3s);
    const auto left = 3s - (CurrentLoop().Steady() - start);
    if (addrs.empty() || left <= std::chrono::nanoseconds(0))
      continue;
    if (!co_await net->connector().connect(addrs.front(), port, left))
      continue;
    const std::int64_t ms = Milliseconds(CurrentLoop().Steady() - start);
    best = best ? std::min(*best, ms) : ms;
  }
  co_return best;
}

// The pinging flag makes a call that overlaps a running one return at once. One ping per visible
// server runs concurrently, and each stores its result, none included, under the server id. The
// flag is cleared only while the controller is alive.
Task<void> ServerChoice::pingAllServers() {
  AppController& c = *shared_->c;
  if (c.pinging)
    co_return;
  c.pinging = true;
  c.notifyChanged();
  const std::shared_ptr<Shared> shared = shared_;
  std::vector<Task<void>> pings;
  for (const ServerEntry& e : c.visibleServers)
    pings.push_back([](std::shared_ptr<Shared> shared, Task<std::optional<std::int64_t>> ping,
                       std::string id) -> Task<void> {
      const auto ms = co_await std::move(ping);
      if (shared->alive)
        shared->c->pings[id] = ms;
    }(shared, pingHost(e.host), e.id));
  co_await whenAll(std::move(pings));
  if (!shared->alive)
    co_return;
  shared->c->pinging = false;
  shared->c->notifyChanged();
}

// Opens one IPv4 UDP socket and resolves all candidates concurrently with 2 seconds each. It sends
// one datagram per resolved candidate, each with a fresh random nonce keyed by its comma-joined
// decimal bytes. Sending happens in up to two rounds, with a wait of up to 400 ms after each, then
// one final wait of up to 1100 ms. Results are stored even after a failure, holding whoever had
// answered by then.
Task<void> ServerChoice::probeServersUdp(std::vector<ServerEntry> candidates) {
  const std::shared_ptr<Shared> shared = shared_;
  const std::shared_ptr<Network> net = shared->net;
  struct Target {
    std::array<std::uint8_t, kProbeSize> datagram;
    base::IpAddr addr;
    std::uint16_t port;
  };
  struct Probe {
    std::set<std::string> answered;
    std::map<std::string, std::string> pending;  // nonce text -> id
    std::vector<Target> targets;
    Future<bool> done;
  };
  auto probe = std::make_shared<Probe>();
  std::optional<base::Error> failure;
  std::unique_ptr<DatagramSocket> socket;

  if (auto opened = net->openUdp4()) {
    socket = std::move(*opened);
    std::vector<Task<std::vector<base::IpAddr>>> lookups;
    for (const ServerEntry& e : candidates)
      lookups.push_back(net->resolver().resolve(e.host, Family::v4, 2s));
    const auto answers = co_await whenAll(std::move(lookups));
    for (std::size_t i = 0; i < candidates.size() && !failure; ++i) {
      if (answers[i].empty())
        continue;
      std::array<std::uint8_t, 8> nonce;
      if (auto drawn = base::Secure().Fill(nonce); !drawn) {
        failure = drawn.error();
        break;
      }
      std::string text;
      for (std::uint8_t b : nonce)
        text += (text.empty() ? "" : ",") + std::to_string(b);
      probe->pending[text] = candidates[i].id;
      Target t{{}, answers[i].front(), static_cast<std::uint16_t>(candidates[i].probePort)};
      std::copy(kAsk.begin(), kAsk.end(), t.datagram.begin());
      std::copy(nonce.begin(), nonce.end(), t.datagram.begin() + kAsk.size());
      probe->targets.push_back(t);
    }
    const std::string first = candidates.empty() ? "" : candidates.front().id;
    // The handler holds a raw Probe pointer; the socket is reset further down while probe is still
    // held.
    socket->onDatagram([probe = probe.get(), first](std::span<const std::uint8_t> data,
                                                    const base::IpAddr&) {
      if (data.size() != kProbeSize || !std::equal(kAnswer.begin(), kAnswer.end(), data.begin()))
        return;
      std::string text;
      for (std::uint8_t b : data.subspan(kAnswer.size()))
        text += (text.empty() ? "" : ",") + std::to_string(b);
      auto it = probe->pending.find(text);
      if (it == probe->pending.end())
        return;
      probe->answered.insert(it->second);
      // The probe ends early when the first candidate answers or when every target has answered.
      if (it->second == first || probe->answered.size() == probe->targets.size())
        probe->done.Set(true);
    });
    for (int round = 0; round < 2 && !failure && !probe->done.IsSet(); ++round) {
      for (const Target& t : probe->targets)
        if (auto sent = socket->send(t.addr, t.port, t.datagram); !sent) {
          failure = sent.error();
          break;
        }
      if (!failure)
        co_await withTimeout(Await(probe->done), 400ms);
    }
    if (!failure && !probe->done.IsSet())
      co_await withTimeout(Await(probe->done), 1100ms);
  } else {
    failure = opened.error();
  }
  if (failure)
    Log("probe failed: " + failure->Text());
  socket.reset();
  probe->done.Set(true);  // ends the waits that lost
  if (!shared->alive)
    co_return;
  AppController& c = *shared->c;
  c.probeOk = probe->answered;
  c.probeAt = c.nowMs();
  // Lists the answered ids in candidate order, each id once.
  std::string set;
  std::set<std::string> written;
  for (const ServerEntry& e : candidates)
    if (probe->answered.contains(e.id) && written.insert(e.id).second)
      set += (set.empty() ? "" : ", ") + e.id;
  Log(fmt::format("probe: {}/{} answered: {{{}}}", probe->answered.size(), candidates.size(), set));
}

// Reads netInfo through the bridge. On mobile with a code, the network key is "m:" plus that code;
// otherwise it is the net text. For example, mobile with mccmnc 12345 gives key m:12345 and mcc
// 123. The SIM code falls back to the network code. A new country is saved, and smartRouting takes
// its default only when no preference is stored. A new mcc updates the visible servers, and
// notifyChanged runs only when the key changes.
Task<void> ServerChoice::applySmartRouting() {
  const std::shared_ptr<Shared> shared = shared_;
  const InfoMap info = co_await shared->c->bridge().netInfo();
  if (!shared->alive)
    co_return;
  AppController& c = *shared->c;
  const std::string net = TextOf(info, "net");
  const std::string code = TextOf(info, "mccmnc");
  const std::string key = net == "mobile" && !code.empty() ? "m:" + code : net;
  const std::string sim = TextOf(info, "simMccmnc");
  c.simMccMnc = sim.empty() ? code : sim;
  if (const std::string cc = countryIsoFromNetInfo(info); !cc.empty() && cc != c.country) {
    c.country = cc;
    if (c.prefs) {
      c.prefs->Set("country", cc);
      if (!c.prefs->Get("smartRouting"))
        c.smartRouting = smartRoutingDefault(cc);
    }
  }
  if (code.size() >= 3 && code.substr(0, 3) != c.mcc) {
    c.mcc = code.substr(0, 3);
    if (c.prefs)
      c.prefs->Set("mcc", c.mcc);
    c.updateVisibleServers();
  }
  c.timeZone = TextOf(info, "tz");
  c.netMccMnc = code;
  if (key != c.networkKey) {
    c.networkKey = key;
    c.notifyChanged();
  }
}

std::string ServerChoice::recentApiCountry() {
  const AppController& c = *shared_->c;
  if (!c.prefs || !ApiCountryIsRecent(c))
    return "";
  return c.prefs->GetString("apiCountry").value_or("");
}

// Checks in a fixed order and reports the first that matches: a network code starting with 460,
// then a recent API country of CN, then one of the listed time zones.
std::optional<std::string> ServerChoice::chinaSignal() {
  const AppController& c = *shared_->c;
  if (base::TrimSpace(c.netMccMnc).starts_with("460"))
    return "mcc";
  if (c.prefs) {
    if (base::AsciiUpper(c.prefs->GetString("apiCountry").value_or("")) == "CN" &&
        ApiCountryIsRecent(c))
      return "api";
  }
  const std::string_view tz = base::TrimSpace(c.timeZone);
  for (const char* zone : {"Asia/Shanghai", "Asia/Urumqi", "Asia/Chongqing", "Asia/Chungking",
                           "Asia/Harbin", "Asia/Kashgar", "PRC"})
    if (tz == zone)
      return "tz";
  return std::nullopt;
}

// Any China signal decides on its own. Otherwise the realityFirst list is matched; a stale API
// country comes back as empty text and is skipped.
bool ServerChoice::prefersReality() {
  if (chinaSignal())
    return true;
  const AppController& c = *shared_->c;
  return matchesNetworkList(c.realityFirst, {c.country, recentApiCountry()}, c.networkKey);
}

// Uses the same matching as prefersReality, but against the awgOff list and with no China check.
bool ServerChoice::awgOffHere() {
  const AppController& c = *shared_->c;
  return matchesNetworkList(c.awgOff, {c.country, recentApiCountry()}, c.networkKey);
}

}  // namespace zivo::app
