/*
 * Builds the running application from the engine's api and takes it down again. The constructor
 * sets up the loop and channels, the optional key-value store, the HTTP client, the account API
 * and the reporter, each only when the engine or network allows. It then fills `ports_` and the
 * controller's hooks with closures over `this`, and those closures check for a missing client or
 * account before using one. The root view mounts last and runs `RunStartUp` through the start-up
 * ports. Only after start-up does `Changed` log the controller's status line, and only when the
 * line differs. The destructor tears things down in reverse order of dependency.
 */
#include "app/main/app.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "app/core/connect/connect.h"
#include "app/core/envelope/envelope.h"
#include "app/core/envelope/sealed_store.h"
#include "app/core/refresh/refresh.h"
#include "app/core/reports/reports.h"
#include "app/core/routes/routes.h"
#include "app/core/startup/root_certificate.h"
#include "app/core/update/update.h"
#include "app/screens/root/root.h"
#include "app/screens/texts/texts.h"
#include "base/setting/setting.h"
#include "toolkit/engine/app_data.h"
#include "toolkit/ui/probe.h"
#include "toolkit/ui/ui.h"

namespace zivo::app {

namespace {

// The sign-up port's answer when no HTTP client could be made: an immediate failure keyed
// "errSignupUnreachable", so callers see an error rather than a null API.
Task<SignUpResult> NoAccountApi() {
  co_return std::unexpected(AccountApiError{"errSignupUnreachable", "no account API client"});
}

// The reachability port's answer without an HTTP client: every URL counts as unreachable.
Task<bool> Unanswered() {
  co_return false;
}

}  // namespace

App::App(const zivo_app_api* api)
    : loop_(api->task_runner, api->clock),
      caller_(toolkit::engine::Messenger(api->messenger)),
      state_(toolkit::engine::Messenger(api->messenger)),
      bridge_(caller_, state_.events()),
      tray_(toolkit::engine::Messenger(api->messenger)),
      view_(api) {
  // The loop is registered before anything below can spawn a task, and the destructor unregisters
  // it only as its last step.
  SetLoop(&loop_);
  // A build without envelope keys only logs this; the start-up still goes on.
  if (envelopeKeys().empty())
    Log("unsigned build: updates and configuration cannot be verified");
  trustExtraRootCertificate();
  if (api->key_value_store)
    prefs_ = std::make_unique<toolkit::engine::StoreView>(api->key_value_store);

  // Only the fields set below replace the defaults; the rest keep their default behaviour.
  ports_ = DefaultStartupPorts();
  ports_.secureStart = base::SecureStart();
  // A missing store becomes a failed result for the start-up, never a null pointer.
  ports_.keyValueStore = [this]() -> Task<base::Result<toolkit::prefs::KeyValueStore*>> {
    if (!prefs_)
      co_return base::Fail("the engine has no key-value store");
    co_return prefs_.get();
  };
  const zivo_assets* assets = api->assets;
  // The closure copies the assets pointer rather than capturing `this`, so it does not depend on
  // the App for the assets.
  ports_.readAsset = [assets](std::string path) -> Task<base::Result<std::string>> {
    if (!assets)
      co_return base::Fail("the engine has no assets");
    co_return toolkit::engine::ReadAsset(assets, path);
  };

  // The service objects built without an HTTP client: only the report queue. The branch below
  // replaces this when a client exists.
  ports_.buildServiceObjects = [](AppController& c) {
    c.reportQueue.Set(makeReportQueue(*c.prefs));
  };
  // Only one resume listener is held: a second call replaces the first, and either returned
  // function clears whatever is stored.
  ports_.listenResumed = [this](std::function<void()> resumed) {
    resumed_ = std::move(resumed);
    return std::function<void()>([this] { resumed_ = nullptr; });
  };
  // Without a lifecycle the window notifiers keep their initial values, and `resumed_` is never
  // called.
  if (const zivo_lifecycle* life = api->lifecycle) {
    life->set_listener(
        life->context,
        [](void* self, const char* state) {
          auto* app = static_cast<App*>(self);
          const std::string_view s(state);
          // The host's state is its window's: the window notifiers follow it from the start, as
          // the tray bridge's window messages do once the shell stands, so that a window started
          // hidden animates nothing on the launch and intro screens either.
          if (s == "hidden" || s == "inactive" || s == "resumed") {
            // "inactive" gives visible and not active; "hidden" gives neither; "resumed" gives
            // both. Any other state changes nothing.
            windowVisible().set(s != "hidden");
            windowActive().set(s == "resumed");
          }
          // The resume callback runs only on "resumed" and only while a listener is stored.
          if (s == "resumed" && app->resumed_)
            app->resumed_();
        },
        this, nullptr);
    life->set_exit_handler(
        life->context, [](void*) { return answerAppExit(); }, nullptr, nullptr);
  }

  controller_ = std::make_unique<AppController>(bridge_);
  // A null locale becomes the empty string.
  controller_->locale = api->locale ? api->locale : "";
  // Every controller notification goes to `Changed`, which filters out notifications before
  // start-up and unchanged lines.
  controller_->addListener([this] { Changed(); });
  network_ = RealNetwork(api->io);
  // If the client cannot be made, the failure is logged and `http_` stays null; each port and hook
  // below checks for that.
  if (auto http = HttpClient::Create(api->io, network_->resolver(),
                                     {.extraRoots = ExtraRootCertificates()}))
    http_ = std::move(*http);
  else
    Log("HTTP client: " + http.error().Text());
  // Without a client, the account API, the alternates, restore, the reporter and `initReporting`
  // all keep their defaults.
  if (http_) {
    account_ = std::make_unique<AccountApi>(*http_);
    controller_->alternates = account_.get();
    controller_->accountGet = AccountGet(*account_);
    controller_->restoreAccount = [this](std::string code) {
      return account_->restoreAccount(*controller_, std::move(code));
    };
    // This replaces the default above: it also builds the API objects through the client and the
    // asset port.
    ports_.buildServiceObjects = [this](AppController& c) {
      buildApiObjects(c, *http_, ports_.readAsset);
      c.reportQueue.Set(makeReportQueue(*c.prefs));
    };
    reporter_ = std::make_unique<Reporter>(*http_, account_.get(), &bridge_);
    // The reporter is registered globally; the destructor clears that registration before the
    // reporter is destroyed.
    SetReporter(reporter_.get());
    ports_.initReporting = [](AppController& c, std::optional<std::string> url,
                              std::optional<std::string> token) -> Task<base::Result<void>> {
      co_return initReporting(*c.prefs, std::move(url), std::move(token));
    };
  }
  // Each call makes a fresh client with the same resolver and extra roots as the first one.
  controller_->newHttpClient = [this, io = api->io] {
    return HttpClient::Create(io, network_->resolver(), {.extraRoots = ExtraRootCertificates()});
  };
  ports_.installSource = [this] { return startInstallSource(*controller_); };
  choice_ = std::make_unique<ServerChoice>(*controller_, network_);
  installConnectFlow(*controller_, *choice_, network_->resolver(), ConnectFlowPorts());
  ports_.startConnection = [](AppController& c) { spawn(startConnection(c)); };
  ports_.refreshProfile = [this](AppController& c) {
    if (!account_)
      return;
    spawn(refreshProfile(
        c, [this](AppController& c, ServerEntry server, std::optional<std::string> key) {
          return account_->signUpDevice(c, std::move(server), std::move(key));
        }));
  };
  ports_.refreshHintsAndDirectApps = [this](AppController& c) {
    spawn(refreshHintsAndDirectApps(c, [this] { return choice_->pingAllServers(); }));
  };
  // The controller's hook goes through the start-up port, so both routes spawn the same refresh.
  controller_->choicePorts.refreshHintsAndDirectApps = [this] {
    ports_.refreshHintsAndDirectApps(*controller_);
  };
  ports_.applySmartRouting = [this](AppController&) { spawn(choice_->applySmartRouting()); };
  ports_.checkForUpdate = [](AppController& c) { spawn(checkForUpdate(c)); };
  // The coroutine lambda captures nothing and takes the controller as a parameter. Its frame
  // therefore holds only the reference, not a lambda object that would die at the end of this
  // statement.
  controller_->reloadRoutes = [this] {
    spawn([](AppController& c) -> Task<void> {
      co_await allowedIpsForCountry(c, true);
    }(*controller_));
  };
  view_.mount(screens::VpnApp(
      *controller_, [this] { return RunStartUp(); }, &tray_));
  // The probe starts after mounting, so the view's tree exists when it answers.
  StartUiProbe(api->io);
}

void App::StartUiProbe(const zivo_io* io) {
  const std::optional<std::string> path = base::Setting("ZIVO_UI_PROBE");
  if (!path)
    return;
  const AppController& c = *controller_;
  // A text key's text in the language the window shows now; none for a key no table has.
  ui::ProbeTextResolver texts = [&c](std::string_view key) -> std::optional<std::string> {
    // The first table's keys are the full set of known keys. A key missing from it gets no text,
    // even in another language.
    const auto english = screens::appTextTable().front().texts;
    if (std::none_of(english.begin(), english.end(),
                     [key](const screens::AppText& t) { return t.key == key; }))
      return std::nullopt;
    return screens::localizedText(screens::resolveAppLanguage(c.language, c.locale), key);
  };
  auto server =
      UiProbeServer::Listen(io, *path, [this, texts = std::move(texts)](std::string_view request) {
        return ui::probeAnswer(view_.tree(), request, texts);
      });
  // A failure to listen is only logged, and the app runs without a probe.
  if (!server) {
    Log(server.error().Text());
    return;
  }
  probe_ = std::move(*server);
  Log(fmt::format("ui probe: listening on {}", *path));
}

ConnectPorts App::ConnectFlowPorts() {
  return {
      .refreshServerList = [](AppController& c) { return refreshServerList(c); },
      .refreshConfigOnce = [](AppController& c) { return refreshConfigOnce(c); },
      .refreshConfigThrottled = [](AppController& c) { return refreshConfigThrottled(c); },
      .configRefresh = [](AppController& c) { return configRefresh(c); },
      .startSessionStats = [](AppController& c) { startSessionStats(c); },
      .stopSessionStats = [](AppController& c) { stopSessionStats(c); },
      // Without an HTTP client there is no account API to sign up with or to report to.
      .signUpDevice =
          [this](AppController& c, ServerEntry server, std::string key) {
            return account_ ? account_->signUpDevice(c, std::move(server), std::move(key))
                            : NoAccountApi();
          },
      .sendDailyActive =
          [this](AppController& c) {
            if (account_)
              spawn(account_->sendDailyActive(c));
          },
      .verifyFallbackBundle = [](AppController&, std::string_view text) -> EnvelopeCheck {
        // A failed verification is passed on as the error; a verified envelope is wrapped in an
        // optional.
        auto envelope = verifySignedEnvelope(text, "fallback");
        if (!envelope)
          return std::unexpected(envelope.error());
        return std::optional<SignedEnvelope>(std::move(*envelope));
      },
      .builtInFallbackBundle = [](AppController& c) -> Task<std::optional<SignedEnvelope>> {
        // With no config store, or a failed read (which is logged), the caller gets an empty
        // optional either way.
        SealedConfigStore* store = c.configStore.get();
        if (!store)
          co_return std::nullopt;
        auto bundle = co_await store->builtInFallbackBundle();
        if (!bundle) {
          Log("fallback bundle: " + bundle.error().Text());
          co_return std::nullopt;
        }
        co_return std::move(*bundle);
      },
      .reachable =
          [this](std::string url) {
            return http_ ? reachabilityGet(*http_, std::move(url)) : Unanswered();
          },
  };
}

Task<void> App::RunStartUp() {
  // The token is taken before the await. If the controller is disposed during start-up, the code
  // after it touches nothing.
  const LifetimeToken alive = controller_->token();
  co_await startUp(*controller_, ports_);
  if (!alive)
    co_return;
  // From now on `Changed` logs. The first line is logged here unconditionally, and later ones only
  // when they differ from it.
  started_ = true;
  last_line_ = StatusLine(*controller_);
  Log(last_line_);
}

App::~App() {
  // The probe goes first because it reads the view's tree and the controller's language.
  probe_.reset();
  // The root goes first: it disposes the controller it holds.
  view_.mount(nullptr);
  controller_->dispose();
  controller_.reset();
  // A transfer still open ends as its client goes, waking its waiter through the loop: the
  // client goes while the loop is there.
  choice_.reset();
  // Reporting ends and the global reporter is cleared before the reporter, the account API and the
  // client it posts through are destroyed, in that order.
  endReporting();
  SetReporter(nullptr);
  reporter_.reset();
  account_.reset();
  http_.reset();
  // The loop is unregistered only after every object that could still schedule on it is gone.
  SetLoop(nullptr);
}

void App::Changed() {
  // Notifications before the start-up ends are ignored. After that, a notification that leaves the
  // line as it was (for example a theme change followed by its reversal) logs nothing new.
  if (!started_)
    return;
  std::string line = StatusLine(*controller_);
  if (line == last_line_)
    return;
  last_line_ = std::move(line);
  Log(last_line_);
}

std::string App::StatusLine(const AppController& c) {
  // With no pause, no language and no key, a fresh start reads "state=disconnected paused_until=-
  // servers=6/6 chosen=auto theme=0 language=- smart=off key=K=". The theme is printed as its
  // integer.
  return fmt::format(
      "controller: state={} paused_until={} servers={}/{} chosen={} theme={} language={} "
      "smart={} key={}",
      Name(c.state), c.pausedUntil ? std::to_string(*c.pausedUntil) : "-", c.visibleServers.size(),
      c.allServers.size(), c.chosenServer, static_cast<std::int64_t>(c.themeMode),
      c.language.value_or("-"), c.smartRouting ? "on" : "off",
      c.devicePublicKey.empty() ? "-" : c.devicePublicKey);
}

}  // namespace zivo::app
