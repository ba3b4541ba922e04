// AppController: the application's one owner of state — the tunnel's state as the app sees it,
// the server lists and the user's choice, the persisted settings, the connect bookkeeping and the
// service objects. Logic only: no drawing, no sockets, no threads; everything runs on the UI
// thread, and every change that a screen can show ends with notifyChanged().
//
// Work that resumes later (timers, awaited calls) checks the controller's lifetime token first,
// so dispose() or the controller's end stops all of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/bridge/bridge.h"
#include "app/core/envelope/envelope.h"
#include "app/core/records/records.h"
#include "base/error/error.h"
#include "toolkit/prefs/prefs.h"

namespace zivo::app {

// The connect flow's own objects (app/core/connect).
struct ConnectFlow;

enum class ConnState { disconnected, connecting, connected, error };
// "disconnected", ...
std::string_view Name(ConnState state);

enum class ThemeMode : std::int64_t { system = 0, light = 1, dark = 2 };

// The account API's table of alternate base addresses (base -> alternate).
class AlternateBases {
 public:
  virtual ~AlternateBases() = default;
  virtual void SetAlternate(const std::string& base, const std::string& alternate) = 0;
};
class AlternateMap final : public AlternateBases {
 public:
  void SetAlternate(const std::string& base, const std::string& alternate) override {
    table[base] = alternate;
  }
  std::map<std::string, std::string> table;
};

// The service objects that start-up fills in: the sealed configuration store
// (app/core/envelope), the v1 API client (app/core/v1) and the report queue. Each slot takes its
// object once.
class SealedConfigStore;
class ApiClient;
// The loop's HTTP client (app/core/net).
class HttpClient;
// The single flights of the refreshes (app/core/refresh).
struct RefreshFlights;
// The v1 report queue's state: the store that keeps the queue, a clock of epoch seconds and the
// flag of an upload under way. Its operations are the reports package's.
class ReportQueue {
 public:
  ReportQueue(toolkit::prefs::KeyValueStore& store, std::function<std::int64_t()> epochSeconds)
      : store(store), epochSeconds(std::move(epochSeconds)) {}
  virtual ~ReportQueue() = default;

  toolkit::prefs::KeyValueStore& store;
  std::function<std::int64_t()> epochSeconds;
  bool busy = false;
};

// The installer an "app" envelope announces for this build's ABI, as accepted.
struct AppUpdateEntry {
  std::int64_t build = 0;
  std::string version;  // "" when the announcement has none
  std::string sha256;   // 64 lower-case hex digits
  std::int64_t size = 0;
  std::vector<std::string> urls;  // "https://" only, in their order; never empty
  friend bool operator==(const AppUpdateEntry&, const AppUpdateEntry&) = default;
};

// What the update banner offers.
struct UpdateOffer {
  std::string version;
  std::string url;  // the first download URL
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

template <class T>
class SetOnce {
 public:
  // False (and `value` dropped) when the slot is filled already.
  bool Set(std::unique_ptr<T> value) {
    if (value_)
      return false;
    value_ = std::move(value);
    return true;
  }
  T* get() const { return value_.get(); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::unique_ptr<T> value_;
};

// A value with listeners of its own (the one-second tick). A listener removed while the others
// are called is not called after its removal, so a view that goes away mid-tick hears nothing.
class IntNotifier {
 public:
  void Set(std::int64_t v);
  std::int64_t value() const { return value_; }
  // The id for RemoveListener.
  std::uint64_t AddListener(std::function<void()> listener);
  void RemoveListener(std::uint64_t id);
  void Dispose() { listeners_.clear(); }

 private:
  std::int64_t value_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> listeners_;
  std::uint64_t next_id_ = 1;
};

class AppController {
 public:
  // `prefs` may be set later (start-up waits for the store); `bridge` outlives the controller.
  explicit AppController(NativeBridge& bridge);
  AppController(const AppController&) = delete;
  AppController& operator=(const AppController&) = delete;
  ~AppController();

  // Listeners run in the order they were added, synchronously; one may call back in.
  std::uint64_t addListener(std::function<void()> listener);
  void removeListener(std::uint64_t id);
  void notifyChanged();

  // Setters: the field, then the store's write (not awaited), then the notification.
  void setThemeMode(ThemeMode mode);
  void setAppLanguage(std::optional<std::string> code);
  void setAutoConnect(bool on);
  void setOnboarded();
  void setSmartRouting(bool on);
  void storeBlockAds(bool on);
  // A failure of stopping the tunnel reaches the caller; the setting is stored by then.
  Task<Answer<void>> setBlockAds(bool on);
  Task<void> applyDnsFilter(bool on);
  void storeNotice(const nlohmann::json& value);
  // Split tunnelling of sites. Stored and notified at once; the next connect's routes use them.
  void setSitesOnly(bool on);
  void setSitePresetEnabled(const std::string& id, bool enabled);
  // False when the input is not a site's domain; true when added now or listed already.
  bool addCustomSite(std::string_view input);
  void removeCustomSite(const std::string& domain);

  // A pick of a location ("auto" or a server id): the choice is stored, and while connected the
  // tunnel moves to the server the new choice gives, without a disconnect, when that is another
  // server than the one in use.
  void selectServer(const std::string& id);
  // Stores the choice and notifies. Going to "auto" from a fixed location forgets the best server
  // of every network (the "best:" keys); "auto" again keeps them.
  void setServer(const std::string& id);
  bool usesAutoChoice() const { return chosenServer == "auto"; }
  // The choicePorts' answer; unset, the chosen visible server, else the first visible one.
  std::optional<ServerEntry> bestServer();
  // The server of the running tunnel while connecting or connected, else bestServer().
  std::optional<ServerEntry> currentOrBestServer();

  // sessionRx + sessionTx; a negative count is none and the sum stops at the 64-bit limit.
  std::int64_t sessionTraffic() const;
  // The stored "lifetimeBytes" (none when negative) plus sessionTraffic(), held at the limit.
  std::int64_t lifetimeTraffic() const;
  // Adds bytes of a finished tunnel to the stored "lifetimeBytes".
  void addLifetimeBytes(std::int64_t bytes);
  // Ends the session's byte counts: they go into "lifetimeBytes" and the counters start from
  // zero, so whatever ends a session counts its bytes once.
  void endSessionTraffic();
  double balanceSeed();
  // Today's local date, "YYYY-MM-DD".
  std::string todayKey() const;
  std::int64_t countUseDays();
  void recordConnectDay();
  static std::string noticeId(const CampaignNotice& notice);
  bool noticeExpired(const CampaignNotice& notice) const;
  std::string shortInstallId() const;
  const ServerEntry* accountServer() const;

  // The server list, hints and profile. The applies tell whether the text was taken.
  bool applyServerList(std::string_view text);
  void updateVisibleServers();
  bool applyRoutingHints(const std::optional<std::string>& text);
  void storeServerAddress(const ServerEntry& server, const AccountProfile& profile);
  void applyProfile(const AccountProfile& profile, const ServerEntry& server);

  // Ends the controller: subscriptions, listeners and every timer, the connect's included.
  void dispose();

  std::int64_t nowMs() const { return CurrentLoop().EpochMs(); }
  LifetimeToken token() const { return lifetime_.token(); }
  NativeBridge& bridge() { return bridge_; }

  // Connection state.
  ConnState state = ConnState::disconnected;
  std::optional<std::string> errorCode;
  std::optional<std::string> stageHint;
  std::optional<std::int64_t> pausedUntil;  // epoch ms
  std::optional<ServerEntry> currentServer;
  std::chrono::nanoseconds sessionDuration{0};
  std::int64_t sessionRx = 0, sessionTx = 0, rxRate = 0, txRate = 0;
  IntNotifier tick;
  Timer statsTimer;

  // Servers and network.
  std::vector<ServerEntry> allServers;
  std::vector<ServerEntry> visibleServers;
  std::string chosenServer = "auto";
  std::vector<ServerEntry> fallbackServers;
  std::set<std::string> triedServers;
  std::map<std::string, std::optional<std::int64_t>> pings;
  bool pinging = false;
  std::map<std::string, ServerLoad> serverLoads;
  std::map<std::string, std::vector<std::string>> routingHints;
  std::set<std::string> realityFirst, awgOff;
  std::set<std::string> probeOk;
  std::int64_t probeAt = 0;
  std::string networkKey, timeZone, netMccMnc, simMccMnc, mcc;
  std::string country;
  std::string routesCountry = "RU";
  std::optional<DirectAppsRules> directApps;
  std::set<std::string> excludedApps;
  // The platform's locale name ("ru_RU"), for hiding servers when no mobile country is known.
  std::string locale;

  // Settings.
  ThemeMode themeMode = ThemeMode::system;
  std::optional<std::string> language;
  bool autoConnect = false;
  bool smartRouting = false;
  bool blockAds = false;
  bool onboarded = false;
  std::set<std::string> enabledSites;
  std::vector<std::string> customSites;
  bool sitesOnly = false;
  std::optional<CampaignNotice> campaignNotice;
  std::optional<std::string> restoreCode;

  bool dnsFilterRunning = false;
  bool dnsFilterBusy = false;
  std::int64_t dnsFilterChangedAt = 0;

  // Connect bookkeeping.
  std::int64_t attemptSeq = 0;
  bool preparing = false, userStopped = false, reconnectPending = false;
  // The attempt whose AmneziaWG failure was queued as a connect report; -1 for none. A report
  // belongs to the attempt that was current when it began, so one that ends after the next
  // attempt started still marks its own.
  std::int64_t awgOutcomeAttempt = -1;
  // The service's run as the connect flow follows it: the attempt whose "connect" the service
  // took and whose failure has not been counted yet (0: none); the app's "disconnect" calls still
  // on their way, while which the ended run's texts change nothing; and whether the
  // "disconnected" to come answers an end the app made on its own (a final error, a wait before
  // a retry), which leaves the state shown; and the "connect" calls not yet answered.
  std::int64_t runSeq = 0;
  int disconnecting = 0;
  bool ownDisconnect = false;
  int connectsInFlight = 0;
  std::int64_t connectTapAt = 0, attemptStartAt = 0, prepEndAt = 0;
  std::int64_t failovers = 0;
  std::map<std::string, std::int64_t> stepTimings;
  Timer watchdog, retryTimer;
  std::int64_t retryCount = 0;
  std::optional<ServerEntry> retryServer;
  bool failoverWaiting = false;
  bool configRefreshTried = false;
  std::shared_ptr<ConnectFlow> connectFlow;
  std::optional<std::int64_t> lastConfigRefreshAt;
  std::int64_t lastProfileRefreshAt = 0;  // epoch ms
  std::shared_ptr<RefreshFlights> refreshFlights;

  // Desktop update: the standing offer, its entry and envelope text, the running update's
  // progress (0..1) and the periodic check.
  std::optional<UpdateOffer> updateOffer;
  std::optional<AppUpdateEntry> updateEntry;
  std::optional<std::string> updateBundle;
  std::optional<double> updateProgress;
  Timer updateTimer;

  // Service objects and subscriptions.
  toolkit::prefs::KeyValueStore* prefs = nullptr;
  std::unique_ptr<toolkit::prefs::KeyValueStore> ownedPrefs;  // when the real store failed
  SetOnce<SealedConfigStore> configStore;
  SetOnce<ApiClient> api;
  SetOnce<ReportQueue> reportQueue;
  AlternateBases* alternates;
  std::string devicePublicKey;
  std::optional<Future<std::optional<std::string>>> installSourceFuture;
  StateEvents::Subscription stateSubscription;
  std::function<void()> removeResumeListener;

  // What the picks of a location need of the server choice and the connect flow, which build on
  // the controller; set where those are made. An unset entry does nothing.
  struct ChoicePorts {
    std::function<std::optional<ServerEntry>()> bestServer;
    // A new connect (none) or a switch to the server given, started and not awaited.
    std::function<void(std::optional<ServerEntry>)> startConnection;
    // The one action of every connect control: resume, nothing, stop or connect, by the state.
    std::function<void()> connectPressed;
    std::function<void()> pingAllServers;
    // The server list, the routing hints and the direct-apps rules, then a ping of every server.
    std::function<void()> refreshHintsAndDirectApps;
  } choicePorts;

  // A new HTTP client of its own, for work that must drop its connections at once when it ends
  // (a speed test's run). Set where the network is made; unset, there is no client to have.
  std::function<base::Result<std::unique_ptr<HttpClient>>()> newHttpClient;

  // Started when smart routing is switched on: the forced reload of the country's routes.
  std::function<void()> reloadRoutes;
  // Stops the tunnel for setBlockAds; the bridge's disconnect until the connect flow is installed.
  std::function<Task<Answer<void>>()> stopVpn;
  // The account API's GET with a time limit at a base address with its token: the status and the
  // body, none without an answer. Answers none until the account API is wired in.
  std::function<Task<std::optional<std::pair<int, std::string>>>(
      std::string base, std::optional<std::string> token, std::string path,
      std::chrono::nanoseconds limit)>
      accountGet =
          [](std::string, std::optional<std::string>, std::string,
             std::chrono::nanoseconds) -> Task<std::optional<std::pair<int, std::string>>> {
    co_return std::nullopt;
  };

  // The account API's restore with a restore code: none when the account moved here, else the
  // failure's text key. Answers "errSignupUnreachable" until the account API is wired in.
  std::function<Task<std::optional<std::string>>(std::string code)> restoreAccount =
      [](std::string) -> Task<std::optional<std::string>> {
    co_return std::string("errSignupUnreachable");
  };

  // The latest update announcement (GET /v1/app/latest), verified as an "app" envelope; none
  // without one. The API client's once the service objects are built; none before.
  std::function<Task<std::optional<SignedEnvelope>>()> fetchLatestAppEnvelope =
      []() -> Task<std::optional<SignedEnvelope>> { co_return std::nullopt; };

 private:
  void Store(std::string_view key, toolkit::prefs::Value value);

  NativeBridge& bridge_;
  AlternateMap own_alternates_;
  struct Listener {
    std::uint64_t id;
    std::function<void()> fn;
  };
  std::vector<Listener> listeners_;
  std::uint64_t next_listener_ = 1;
  Lifetime lifetime_;
};

}  // namespace zivo::app
