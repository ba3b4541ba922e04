/*
 * Runs the controller's start-up as one coroutine. It takes the key-value store and builds the
 * service objects, then copies the stored settings into the controller. Next it loads the direct
 * apps and the server list from the store or the assets, and awaits reporting, the device key and
 * the service's state. Last it subscribes to state events and starts the background work. After
 * each await in startUp the copied lifetime token is checked, and the start-up stops there if the
 * controller has ended. onAppResumed is reached through the callback registered at step 18.
 */
#include "app/core/startup/startup.h"

#include <algorithm>
#include <array>

#include "app/core/connect/connect.h"

namespace zivo::app {

namespace {

using toolkit::prefs::KeyValueStore;

// Countries where smart routing starts on when the store holds no smartRouting value; they are
// compared with the upper-cased stored country.
constexpr std::array<std::string_view, 6> kSmartCountries = {"RU", "IR", "TR", "KZ", "UZ", "BY"};

// Upper-cases ASCII letters only and passes other bytes through, so "tr" becomes "TR" and matches
// kSmartCountries.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

void Failed(std::string_view step, const std::string& error) {
  // Every failed wait is logged in this one shape, which the tests compare line by line.
  Log(fmt::format("start-up: {}: {}", step, error));
}

// An absent list gives an empty set, and duplicate entries collapse into one.
std::set<std::string> AsSet(const std::optional<std::vector<std::string>>& list) {
  if (!list)
    return {};
  return {list->begin(), list->end()};
}

// A text stored under `key` unless `stored_too` is false, else the asset's; none (logged) when
// the asset cannot be read.
Task<std::optional<std::string>> StoredOrAsset(AppController& c, StartupPorts& ports,
                                               std::string key, std::string asset,
                                               bool stored_too = true) {
  // With stored_too false the store is never consulted, so only the asset can supply the text.
  if (auto stored = stored_too ? c.prefs->GetString(key) : std::nullopt)
    co_return stored;
  auto text = co_await ports.readAsset(asset);
  if (!text) {
    // The asset path doubles as the step name, giving lines such as "start-up:
    // assets/servers.json: ...".
    Failed(asset, text.error().Text());
    co_return std::nullopt;
  }
  co_return std::move(*text);
}

// The callbacks outlive the start-up, so they are made outside its coroutine and capture
// nothing of its frame.
std::function<void()> ResumeCallback(AppController& c, StartupPorts& ports) {
  // The token is copied when the callback is made and turns false once the controller ends, so a
  // resume after that does nothing.
  return [&c, &ports, alive = c.token()] {
    if (alive)
      onAppResumed(c, ports);
  };
}

void Subscribe(AppController& c) {
  // The subscription is kept in the controller so it lives as long as the controller does; stream
  // errors are only logged.
  c.stateSubscription = c.bridge().stateEvents().Subscribe(
      [&c](const std::string& state) { onVpnStateEvent(c, state); },
      [](const ChannelError& error) { Log("state stream: " + error.Text()); });
}

}  // namespace

StartupPorts DefaultStartupPorts() {
  StartupPorts p;
  p.keyValueStore = []() -> Task<base::Result<KeyValueStore*>> {
    // This is a function-local static, so every DefaultStartupPorts result hands out the same
    // store. It is made on first use and kept for the rest of the process, which meets the rule
    // that the store outlives the controller.
    static std::unique_ptr<toolkit::prefs::FileStore> memory =
        toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    co_return memory.get();
  };
  p.readAsset = [](std::string path) -> Task<base::Result<std::string>> {
    co_return base::Fail("no asset {}", path);
  };
  p.buildServiceObjects = [](AppController&) {};
  // The future is completed before it is returned, so anyone waiting on it sees nullopt at once.
  p.installSource = [] {
    Future<std::optional<std::string>> none;
    none.Set(std::nullopt);
    return none;
  };
  p.initReporting = [](AppController&, std::optional<std::string>,
                       std::optional<std::string>) -> Task<base::Result<void>> {
    co_return base::Result<void>();
  };
  p.listenResumed = [](std::function<void()>) { return std::function<void()>(); };
  p.startConnection = [](AppController&) {};
  p.refreshProfile = [](AppController&) {};
  p.refreshHintsAndDirectApps = [](AppController&) {};
  p.applySmartRouting = [](AppController&) {};
  p.checkForUpdate = [](AppController&) {};
  return p;
}

Task<void> startUp(AppController& c, StartupPorts& ports) {
  // Copied before the first await; each later check returns before the controller is touched
  // again.
  const LifetimeToken alive = c.token();

  // 1
  auto store = co_await ports.keyValueStore();
  if (!alive)
    co_return;
  // Both a failed result and a successful null pointer fall back to a store the controller owns
  // through ownedPrefs, so prefs is never null after step 1.
  if (!store || !*store) {
    Failed("key-value store", store ? "none" : store.error().Text());
    c.ownedPrefs = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    c.prefs = c.ownedPrefs.get();
  } else {
    c.prefs = *store;
  }
  KeyValueStore& prefs = *c.prefs;
  // 2, 3
  ports.buildServiceObjects(c);
  c.installSourceFuture = ports.installSource();
  // 4
  c.excludedApps = AsSet(prefs.GetStringList("excluded"));
  c.enabledSites = AsSet(prefs.GetStringList("sites"));
  c.customSites = prefs.GetStringList("customSites").value_or(std::vector<std::string>{});
  c.sitesOnly = prefs.GetBool("sitesOnly").value_or(false);
  // 5: a stored theme outside the three modes is as good as none.
  const std::int64_t theme = prefs.GetInt("theme").value_or(0);
  // Only 0 to 2 are cast. A stored 7 or -1 gives system, and a stored 2 gives dark, as the tests
  // show.
  c.themeMode = theme >= 0 && theme <= 2 ? static_cast<ThemeMode>(theme) : ThemeMode::system;
  c.autoConnect = prefs.GetBool("autoConnect").value_or(false);
  c.language = prefs.GetString("language");
  // 6, 7
  c.applyRoutingHints(prefs.GetString("hints"));
  if (auto notice = prefs.GetString("noticeJson")) {
    const auto doc = nlohmann::json::parse(*notice, nullptr, false);
    // The notice is parsed without exceptions. It is kept only when parseCampaignNotice yields one
    // for the current time in seconds.
    if (auto parsed = parseCampaignNotice(doc, c.nowMs() / 1000))
      c.campaignNotice = std::move(parsed);
  }
  // 8
  c.country = prefs.GetString("country").value_or("");
  // A stored smartRouting value wins either way; only without one does the country decide. For
  // example, country "tr" with nothing stored turns it on, while "RU" with false stored keeps it
  // off.
  if (auto smart = prefs.GetBool("smartRouting"))
    c.smartRouting = *smart;
  else
    c.smartRouting = std::find(kSmartCountries.begin(), kSmartCountries.end(), Upper(c.country)) !=
                     kSmartCountries.end();
  // 9
  // Each task is made before it is awaited: GCC 12 fails on some temporaries inside co_await.
  Task<std::optional<std::string>> read_direct =
      StoredOrAsset(c, ports, "directAppsJson", "assets/direct_apps.json");
  auto direct = co_await std::move(read_direct);
  if (!alive)
    co_return;
  if (direct)
    c.directApps = loadDirectApps(*direct);
  // 10
  c.blockAds = prefs.GetBool("blockAds").value_or(false);
  c.onboarded = prefs.GetBool("onboarded").value_or(false);
  c.mcc = prefs.GetString("mcc").value_or("");
  // 11
  if (ports.secureStart && prefs.Get("serversJson"))
    Log("start-up: the stored server list is not read: the program runs set-group-id for its "
        "caller, whose store it is");
  // In a secure start stored_too is false, so any stored serversJson is skipped and the built-in
  // asset is read instead.
  Task<std::optional<std::string>> read_servers =
      StoredOrAsset(c, ports, "serversJson", "assets/servers.json", !ports.secureStart);
  auto servers = co_await std::move(read_servers);
  if (!alive)
    co_return;
  // With no list from either source, applyServerList is not called.
  if (servers)
    c.applyServerList(*servers);
  // 12
  {
    // Reporting gets the account server's sign-up address and token, or neither when there is no
    // account server.
    const ServerEntry* account = c.accountServer();
    std::optional<std::string> url, token;
    if (account) {
      url = account->signupUrl;
      token = account->signupToken;
    }
    Task<base::Result<void>> init = ports.initReporting(c, std::move(url), std::move(token));
    auto reporting = co_await std::move(init);
    if (!alive)
      co_return;
    if (!reporting)
      Failed("reporting", reporting.error().Text());
  }
  // 13
  c.chosenServer = prefs.GetString("server").value_or("auto");
  // A stored server not among visibleServers falls back to "auto". This covers a server that is
  // gone, or one hidden for the stored mcc, as the tests show.
  if (c.chosenServer != "auto" &&
      std::none_of(c.visibleServers.begin(), c.visibleServers.end(),
                   [&](const ServerEntry& e) { return e.id == c.chosenServer; }))
    c.chosenServer = "auto";
  // 14
  auto key = co_await c.bridge().getPublicKey();
  if (!alive)
    co_return;
  if (key)
    c.devicePublicKey = *key;
  else
    Failed("device key", key.error().Text());
  // 15
  Subscribe(c);
  // 16
  auto state = co_await c.bridge().getState();
  if (!alive)
    co_return;
  // Only "connected" and "paused:..." states are replayed into the controller; "connecting" or an
  // error state is not replayed.
  if (!state)
    Failed("state", state.error().Text());
  else if (*state == "connected" || state->starts_with("paused:"))
    onVpnStateEvent(c, *state);
  // 17
  c.dnsFilterRunning = co_await c.bridge().dnsFilterRunning();
  if (!alive)
    co_return;
  // 18
  c.removeResumeListener = ports.listenResumed(ResumeCallback(c, ports));
  // 19 to 21
  c.notifyChanged();
  if (c.autoConnect)
    ports.startConnection(c);
  ports.refreshProfile(c);
  ports.refreshHintsAndDirectApps(c);
  ports.applySmartRouting(c);
  ports.checkForUpdate(c);
}

void onAppResumed(AppController& c, StartupPorts& ports) {
  // Refreshes only when more than 60,000 ms have passed since the last refresh. A refresh at 61 s
  // followed by a resume at 91 s gives 30,000 ms, so nothing runs.
  if (c.nowMs() - c.lastProfileRefreshAt > 60'000)
    ports.refreshProfile(c);
}

bool answerAppExit() {
  return true;
}

}  // namespace zivo::app
