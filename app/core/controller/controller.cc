/*
 * AppController keeps the app's settings, server lists, traffic and day counters, and connection
 * choices in memory. Each setter changes a field, writes it through Store to prefs when prefs is
 * set, and then calls notifyChanged so listeners can redraw. Server text is parsed into allServers
 * and filtered by region code into visibleServers, from which bestServer picks. The byte and day
 * counters saturate at fixed caps before they are stored. dispose, which the destructor also runs,
 * cancels timers and ends the lifetime that pending coroutines check after each await.
 */
#include "app/core/controller/controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "app/core/envelope/sealed_store.h"
#include "app/core/v1/api_client.h"
#include "base/bounds/bounds.h"
#include "base/random/random.h"

namespace zivo::app {

// Each of the four enumerators has its own text; any other value falls through to the empty
// string.
std::string_view Name(ConnState state) {
  switch (state) {
    case ConnState::disconnected:
      return "disconnected";
    case ConnState::connecting:
      return "connecting";
    case ConnState::connected:
      return "connected";
    case ConnState::error:
      return "error";
  }
  return "";
}

// Ids are copied first and each one is looked up again before its call. A listener removed by an
// earlier one in the same Set is skipped, and one added during the call does not run until the
// next Set.
void IntNotifier::Set(std::int64_t v) {
  value_ = v;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, fn] : listeners_)
    ids.push_back(id);
  for (std::uint64_t id : ids) {
    auto it = std::ranges::find(listeners_, id, &decltype(listeners_)::value_type::first);
    if (it == listeners_.end())
      continue;
    auto fn = it->second;  // a copy: the listener may remove itself
    fn();
  }
}

// Ids start at next_id_ and rise by one, so an id is never reused; RemoveListener takes the
// returned value.
std::uint64_t IntNotifier::AddListener(std::function<void()> listener) {
  listeners_.emplace_back(next_id_, std::move(listener));
  return next_id_++;
}

// An id that is not registered matches nothing and is ignored.
void IntNotifier::RemoveListener(std::uint64_t id) {
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

// alternates points at the controller's own store until it is reassigned. stopVpn defaults to the
// bridge's disconnect but can be replaced.
AppController::AppController(NativeBridge& bridge) : alternates(&own_alternates_), bridge_(bridge) {
  stopVpn = [this] { return bridge_.disconnect(); };
}

AppController::~AppController() {
  dispose();
}

// next_listener_ is never reset, not even by dispose, so ids stay unique for the controller's
// whole life.
std::uint64_t AppController::addListener(std::function<void()> listener) {
  listeners_.push_back({next_listener_, std::move(listener)});
  return next_listener_++;
}

void AppController::removeListener(std::uint64_t id) {
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

// Because the copy still holds them, listeners removed by an earlier listener during this call
// still run once.
void AppController::notifyChanged() {
  // A listener may add or remove listeners: walk a copy.
  for (auto listeners = listeners_; auto& l : listeners)
    l.fn();
}

// Without prefs, a setting lives only in memory and is gone at the next start.
void AppController::Store(std::string_view key, toolkit::prefs::Value value) {
  if (prefs)
    prefs->Set(key, std::move(value));
}

void AppController::setThemeMode(ThemeMode mode) {
  themeMode = mode;
  Store("theme", static_cast<std::int64_t>(mode));
  notifyChanged();
}

// nullopt deletes the stored key instead of storing an empty code, so the next load finds no
// language.
void AppController::setAppLanguage(std::optional<std::string> code) {
  language = std::move(code);
  if (language)
    Store("language", *language);
  else if (prefs)
    prefs->Remove("language");
  notifyChanged();
}

void AppController::setAutoConnect(bool on) {
  autoConnect = on;
  Store("autoConnect", on);
  notifyChanged();
}

void AppController::setOnboarded() {
  onboarded = true;
  Store("onboarded", true);
  notifyChanged();
}

void AppController::setSmartRouting(bool on) {
  smartRouting = on;
  Store("smartRouting", on);
  notifyChanged();
  // Routes reload only when the switch turns on, and only after listeners have seen the new value.
  if (on && reloadRoutes)
    reloadRoutes();
}

void AppController::storeBlockAds(bool on) {
  blockAds = on;
  Store("blockAds", on);
  notifyChanged();
}

// An unchanged value does nothing. While connected, the VPN is stopped, reconnectPending is set
// and the stop's answer is returned. When disconnected or in error, or when switching off while
// connecting, the DNS filter is applied. Switching on while connecting only stores the flag.
Task<Answer<void>> AppController::setBlockAds(bool on) {
  if (on == blockAds)
    co_return Answer<void>();
  storeBlockAds(on);
  if (state == ConnState::connected) {
    reconnectPending = true;
    co_return co_await stopVpn();
  }
  if (state == ConnState::disconnected || state == ConnState::error || !on)
    co_await applyDnsFilter(on);
  co_return Answer<void>();
}

// Only switching off a running filter acts. The flag clears and listeners hear of it before the
// bridge call. If the controller is disposed during the await, alive reads false and no field is
// touched afterwards.
Task<void> AppController::applyDnsFilter(bool on) {
  // The desktop never runs the standalone filter; switching off acts only if a host reported it.
  if (on || !dnsFilterRunning)
    co_return;
  const LifetimeToken alive = token();
  dnsFilterRunning = false;
  notifyChanged();
  dnsFilterBusy = true;
  co_await bridge_.setDnsFilter(false);
  if (!alive)
    co_return;
  dnsFilterChangedAt = nowMs();
  dnsFilterBusy = false;
}

// Expiry is judged in seconds. A notice that does not parse deletes the stored JSON. A valid one
// is stored compact, with bad UTF-8 replaced instead of throwing.
void AppController::storeNotice(const nlohmann::json& value) {
  campaignNotice = parseCampaignNotice(value, nowMs() / 1000);
  if (!campaignNotice) {
    if (prefs)
      prefs->Remove("noticeJson");
    return;
  }
  Store("noticeJson", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Leaving a fixed server for "auto" drops every "best:" key. Choosing "auto" again while already
// on "auto" keeps them.
void AppController::setServer(const std::string& id) {
  if (id == "auto" && chosenServer != "auto" && prefs) {
    for (const std::string& key : prefs->Keys("best:"))
      prefs->Remove(key);
  }
  chosenServer = id;
  Store("server", id);
  notifyChanged();
}

// before is taken before setServer changes chosenServer. Example: connected to A, the user picks
// B, so before is A and after is B, and a fresh connection starts to B with triedServers emptied.
// Picking A again while on A does nothing.
void AppController::selectServer(const std::string& id) {
  const std::optional<ServerEntry> before = currentOrBestServer();
  setServer(id);
  if (state != ConnState::connected)
    return;
  const std::optional<ServerEntry> after = bestServer();
  if (!after || (before && before->id == after->id))
    return;
  triedServers.clear();
  if (choicePorts.startConnection)
    choicePorts.startConnection(after);
}

// Without a choice port, the answer is the visible entry whose id equals chosenServer, or else the
// first visible entry.
std::optional<ServerEntry> AppController::bestServer() {
  if (choicePorts.bestServer)
    return choicePorts.bestServer();
  if (visibleServers.empty())
    return std::nullopt;
  for (const ServerEntry& e : visibleServers)
    if (e.id == chosenServer)
      return e;
  return visibleServers.front();
}

// A server being connected to counts as current, the same as one already connected.
std::optional<ServerEntry> AppController::currentOrBestServer() {
  if ((state == ConnState::connected || state == ConnState::connecting) && currentServer)
    return currentServer;
  // A tunnel that was up before this run, to a server the app cannot know, is named by none.
  if (state == ConnState::connected)
    return std::nullopt;
  return bestServer();
}

void AppController::setSitesOnly(bool on) {
  sitesOnly = on;
  Store("sitesOnly", on);
  notifyChanged();
}

void AppController::setSitePresetEnabled(const std::string& id, bool enabled) {
  if (enabled)
    enabledSites.insert(id);
  else
    enabledSites.erase(id);
  Store("sites", std::vector<std::string>(enabledSites.begin(), enabledSites.end()));
  notifyChanged();
}

bool AppController::addCustomSite(std::string_view input) {
  std::optional<std::string> domain = normalizeSiteDomain(input);
  if (!domain)
    return false;
  if (std::ranges::find(customSites, *domain) != customSites.end())
    return true;
  customSites.push_back(std::move(*domain));
  Store("customSites", customSites);
  notifyChanged();
  return true;
}

void AppController::removeCustomSite(const std::string& domain) {
  std::erase(customSites, domain);
  Store("customSites", customSites);
  notifyChanged();
}

// Negative counters count as zero, and the sum stops at INT64_MAX instead of overflowing.
std::int64_t AppController::sessionTraffic() const {
  return base::SaturatingAdd(std::max<std::int64_t>(sessionRx, 0),
                             std::max<std::int64_t>(sessionTx, 0));
}

// A stored value that base::Within rejects, or no value at all, counts as 0.
std::int64_t AppController::lifetimeTraffic() const {
  const std::optional<std::int64_t> stored =
      prefs ? base::Within(prefs->GetInt("lifetimeBytes"), 0, INT64_MAX) : std::nullopt;
  return base::SaturatingAdd(stored.value_or(0), sessionTraffic());
}

// Zero or negative byte counts, or no prefs, leave the stored total unchanged.
void AppController::addLifetimeBytes(std::int64_t bytes) {
  if (bytes <= 0 || !prefs)
    return;
  const std::optional<std::int64_t> stored =
      base::Within(prefs->GetInt("lifetimeBytes"), 0, INT64_MAX);
  prefs->Set("lifetimeBytes", base::SaturatingAdd(stored.value_or(0), bytes));
}

// The counters are zeroed after folding, so a second call adds nothing.
void AppController::endSessionTraffic() {
  addLifetimeBytes(sessionTraffic());
  sessionRx = sessionTx = 0;
}

// A stored seed is reused only if it lies in [0, 1). Shifting right by 11 leaves 53 bits, so the
// largest value is (2^53−1)/2^53, which is below 1. Without prefs, a new seed is made on every
// call.
double AppController::balanceSeed() {
  if (prefs)
    if (auto seed = prefs->GetDouble("balanceSeed"); seed && *seed >= 0 && *seed < 1)
      return *seed;
  // 53 random bits: uniform in [0, 1).
  const double seed = static_cast<double>(base::Fast().Uint64() >> 11) * 0x1.0p-53;
  Store("balanceSeed", seed);
  return seed;
}

// Zero-padded year-month-day in local time, so comparing the strings orders the dates.
std::string AppController::todayKey() const {
  const std::time_t t = static_cast<std::time_t>(nowMs() / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// No more days of use than the wall clock has days.
constexpr std::int64_t kMaxUseDays = base::kMaxUnixMs / 86'400'000;

// The count goes up at most once per local day. With no valid stored count, it is seeded from the
// distinct okDays other than today. Example: okDays {d1, d2, today} gives 2, plus 1 for today,
// which is 3.
std::int64_t AppController::countUseDays() {
  const std::string today = todayKey();
  const std::optional<std::int64_t> days =
      prefs ? base::Within(prefs->GetInt("useDays"), 0, kMaxUseDays) : std::nullopt;
  if (days && prefs->GetString("useDayLast") == today)
    return *days;
  std::int64_t n = 0;
  if (days) {
    n = *days;
  } else if (prefs) {
    const auto ok = prefs->GetStringList("okDays").value_or(std::vector<std::string>{});
    std::set<std::string> distinct(ok.begin(), ok.end());
    distinct.erase(today);
    n = static_cast<std::int64_t>(distinct.size());
  }
  n = std::min(n + 1, kMaxUseDays);
  Store("useDays", n);
  Store("useDayLast", today);
  return n;
}

// The set removes duplicates. Since the strings sort by date, keeping the last 10 drops the
// oldest; for example, 11 dates lose the first.
void AppController::recordConnectDay() {
  const auto stored = prefs ? prefs->GetStringList("okDays").value_or(std::vector<std::string>{})
                            : std::vector<std::string>{};
  std::set<std::string> days(stored.begin(), stored.end());
  days.insert(todayKey());
  std::vector<std::string> list(days.begin(), days.end());  // a set is sorted already
  if (list.size() > 10)
    list.erase(list.begin(), list.end() - 10);
  Store("okDays", list);
  countUseDays();
}

// The id depends only on the text map. Entries are joined as k=v with NUL separators, so insertion
// order does not change it. It is a 32-bit xor-multiply hash printed as unpadded hex.
std::string AppController::noticeId(const CampaignNotice& notice) {
  std::string joined;
  bool first = true;
  for (const auto& [k, v] : notice.text) {  // a std::map walks its keys sorted
    if (!first)
      joined.push_back('\0');
    first = false;
    joined += k + "=" + v;
  }
  std::uint32_t h = 0x811c9dc5;
  for (unsigned char c : joined) {
    h ^= c;
    h *= 16777619u;
  }
  return fmt::format("{:x}", h);
}

// A notice with no expiry never expires. One expires at the very second its time is reached.
bool AppController::noticeExpired(const CampaignNotice& notice) const {
  return notice.expiresAt && nowMs() / 1000 >= *notice.expiresAt;
}

// The id is cut to its first six characters, and only ASCII lowercase is raised to uppercase. A
// shorter or missing id gives a shorter or empty result.
std::string AppController::shortInstallId() const {
  std::string id = prefs ? prefs->GetString("installId").value_or("") : "";
  id = id.substr(0, 6);
  for (char& c : id)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return id;
}

// The result points into allServers, so applyServerList replacing the list leaves it dangling.
const ServerEntry* AppController::accountServer() const {
  for (const ServerEntry& e : allServers)
    if (e.signupUrl && !e.signupUrl->empty())
      return &e;
  return nullptr;
}

// A parse failure leaves allServers and visibleServers as they were. A fallback is registered only
// when it is non-empty and differs from its URL.
bool AppController::applyServerList(std::string_view text) {
  auto list = parseServerList(text);
  if (!list) {
    // The parser names the entry and the field only: an entry can carry a sign-up token.
    Log("bad server list: " + list.error().Text());
    return false;
  }
  allServers = std::move(*list);
  for (const ServerEntry& e : allServers)
    if (e.signupUrl && e.signupFallback && !e.signupFallback->empty() &&
        *e.signupFallback != *e.signupUrl)
      alternates->SetAlternate(*e.signupUrl, *e.signupFallback);
  updateVisibleServers();
  return true;
}

// mcc wins. When it is empty, a locale ending in "_RU" in any case gives a fixed code. If every
// entry is hidden for the code, all entries are shown.
void AppController::updateVisibleServers() {
  std::string code = mcc;
  if (code.empty() && locale.size() >= 3) {
    std::string upper = locale;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z')
        c = static_cast<char>(c - 'a' + 'A');
    if (upper.ends_with("_RU"))
      code = "250";
  }
  visibleServers.clear();
  for (const ServerEntry& e : allServers)
    if (std::find(e.hideIn.begin(), e.hideIn.end(), code) == e.hideIn.end())
      visibleServers.push_back(e);
  if (visibleServers.empty())
    visibleServers = allServers;
  // A chosen server that is no longer visible reverts to "auto" in memory.
  if (chosenServer != "auto" &&
      std::none_of(visibleServers.begin(), visibleServers.end(),
                   [&](const ServerEntry& e) { return e.id == chosenServer; }))
    chosenServer = "auto";
  notifyChanged();
}

// Absent text or a failed parse leaves all four hint fields as they were. On success, all four are
// replaced together.
bool AppController::applyRoutingHints(const std::optional<std::string>& text) {
  if (!text)
    return false;
  auto hints = parseRoutingHints(*text);
  if (!hints)
    return false;
  realityFirst = std::move(hints->realityFirst);
  awgOff = std::move(hints->awgOff);
  serverLoads = std::move(hints->loads);
  routingHints = std::move(hints->order);
  return true;
}

// The address is keyed by both server id and device public key, so a new key never reads an old
// address.
void AppController::storeServerAddress(const ServerEntry& server, const AccountProfile& profile) {
  Store("addr:" + server.id + ":" + devicePublicKey, profile.address);
  applyProfile(profile, server);
}

// realityId is stored only when present, while restoreCode is always overwritten.
void AppController::applyProfile(const AccountProfile& profile, const ServerEntry&) {
  if (profile.realityId)
    Store("realityId", *profile.realityId);
  restoreCode = profile.restoreCode;
  notifyChanged();
}

// std::exchange leaves removeResumeListener empty, so a repeated dispose does not call it again.
// Ending the lifetime turns held tokens false, as applyDnsFilter checks after its await.
void AppController::dispose() {
  stateSubscription.Cancel();
  statsTimer.Cancel();
  // A connect's timers go too: their firing would touch a controller that is gone.
  watchdog.Cancel();
  retryTimer.Cancel();
  updateTimer.Cancel();
  if (auto remove = std::exchange(removeResumeListener, nullptr))
    remove();
  tick.Dispose();
  listeners_.clear();
  lifetime_.End();
}

}  // namespace zivo::app
