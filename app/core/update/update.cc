/*
 * Checks the backend's "app" announcement against this build's number and ABI, keeps an offer on
 * the controller, and runs an install by handing the announcement text to the host and polling its
 * status. checkForUpdate reads appInfo and calls checkDesktopUpdate, which also arms the 6-hour
 * timer that spawns checkForUpdate again. skipUpdate stores the declined version in prefs, and
 * startUpdate spawns runDesktopUpdate. While updateProgress is set, checks return early and
 * startUpdate does nothing, until EndRun clears it after a refusal, a failure, the deadline or a
 * long silence.
 */
#include "app/core/update/update.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/core/records/records.h"

namespace zivo::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckEvery = 6h;
constexpr auto kPollEvery = 500ms;
constexpr auto kRunLimit = 35min;
constexpr auto kSilenceLimit = 180s;
// A build that does not read as a number compares above anything announced, so nothing is
// offered to it.
constexpr std::int64_t kUnknownBuild = std::int64_t{1} << 30;
// Progress is shown again only after it moves by at least 0.02: from 0.40, a report of 0.41 is not
// shown but 0.42 is.
constexpr double kShownStep = 0.02;

// The whole text must be a base-10 integer: "1042" gives 1042, while "", "1042 " or an
// out-of-range value give none.
std::optional<std::int64_t> ParseWhole(std::string_view s) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    return std::nullopt;
  return n;
}

// Exactly 64 characters, digits or lowercase a–f; an uppercase digest fails.
bool IsLowerHexDigest(const nlohmann::json& v) {
  if (!v.is_string())
    return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::ranges::all_of(s, [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// A JSON number as a whole number: truncated, saturated at the 64-bit limits.
std::int64_t WholeOf(const nlohmann::json& v) {
  if (v.is_number_integer())
    return v.is_number_unsigned()
               ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                     v.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()))
               : v.get<std::int64_t>();
  // Compared against ±2^63 before the cast so the cast stays in range: 3.9 gives 3, and 1e19 gives
  // the maximum.
  const double t = std::trunc(v.get<double>());
  if (t <= -9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::min();
  if (t >= 9223372036854775808.0)
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(t);
}

// A missing key, NaN or another type gives 0; the result is clamped, so 1.5 gives 1 and -3 gives
// 0.
double ProgressOf(const InfoMap& status) {
  auto it = status.find("progress");
  if (it == status.end())
    return 0;
  double p = 0;
  if (const auto* d = it->second.If<double>())
    p = std::isnan(*d) ? 0 : *d;
  else if (const auto* n = it->second.If<std::int64_t>())
    p = static_cast<double>(*n);
  else if (const auto* n = it->second.If<std::int32_t>())
    p = *n;
  return std::clamp(p, 0.0, 1.0);
}

// Clearing progress lets checks and startUpdate run again, and the change notification lets the
// view show the offer again.
void EndRun(AppController& c) {
  c.updateProgress.reset();
  c.notifyChanged();
}

}  // namespace

// Each level must be an object. A "windows-" ABI also needs type "exe". Only https URLs are kept
// (http too with allowHttp), and non-strings are skipped. The entry is refused without a URL, a
// 64-hex digest, an integer size above 0 and a numeric build; a real build is truncated.
std::optional<AppUpdateEntry> parseAppUpdateEntry(const nlohmann::json& payload,
                                                  std::string_view abi, bool allowHttp) {
  if (!payload.is_object())
    return std::nullopt;
  auto app = payload.find("app");
  if (app == payload.end() || !app->is_object())
    return std::nullopt;
  auto abis = app->find("abis");
  if (abis == app->end() || !abis->is_object())
    return std::nullopt;
  auto found = abis->find(abi);
  if (found == abis->end() || !found->is_object())
    return std::nullopt;
  const nlohmann::json& e = *found;

  if (abi.starts_with("windows-")) {
    auto type = e.find("type");
    if (type == e.end() || *type != "exe")
      return std::nullopt;
  }
  AppUpdateEntry out;
  if (auto urls = e.find("urls"); urls != e.end() && urls->is_array())
    for (const auto& u : *urls) {
      if (!u.is_string())
        continue;
      const auto& s = u.get_ref<const std::string&>();
      if (s.starts_with("https://") || (allowHttp && s.starts_with("http://")))
        out.urls.push_back(s);
    }
  auto sha = e.find("sha256");
  auto size = e.find("size");
  auto build = e.find("build");
  if (sha == e.end() || !IsLowerHexDigest(*sha) || size == e.end() || !size->is_number_integer() ||
      build == e.end() || !build->is_number() || out.urls.empty())
    return std::nullopt;
  out.size = WholeOf(*size);
  if (out.size <= 0)
    return std::nullopt;
  out.sha256 = sha->get<std::string>();
  out.build = WholeOf(*build);
  if (auto v = e.find("version"); v != e.end() && !v->is_null())
    out.version = TextForm(*v);
  return out;
}

Task<void> checkForUpdate(AppController& controller) {
  const LifetimeToken token = controller.token();
  InfoMap info = co_await controller.bridge().appInfo();
  if (!token)
    co_return;
  co_await checkDesktopUpdate(controller, std::move(info));
}

Task<void> checkDesktopUpdate(AppController& c, InfoMap appInfo) {
  // Armed only when not pending, so checks run in between do not restart the 6-hour wait.
  if (!c.updateTimer.pending())
    c.updateTimer.Start(kCheckEvery, [&c] {
      // Armed again here, so a check whose host call never answers does not end the polls.
      c.updateTimer.Cancel();
      spawn(checkForUpdate(c));
    });
  if (c.updateProgress)
    co_return;
  // An unreadable build becomes 2^30, so any announced build up to 2^30 counts as not newer and
  // nothing is offered.
  const std::int64_t current = ParseWhole(TextOf(appInfo, "build")).value_or(kUnknownBuild);
  std::string abi = TextOf(appInfo, "abi");
  if (abi.empty())
    abi = "windows-x64";

  const LifetimeToken token = c.token();
  std::optional<SignedEnvelope> envelope = co_await c.fetchLatestAppEnvelope();
  // An update started while the announcement was on its way keeps the offer it runs.
  if (!token || !envelope || c.updateProgress)
    co_return;
  std::optional<AppUpdateEntry> entry = parseAppUpdateEntry(envelope->payload, abi, false);
  // Only a strictly newer build is offered: current 1042 against 1042 returns.
  if (!entry || current >= entry->build)
    co_return;
  const std::optional<std::string> skipped =
      c.prefs ? c.prefs->GetString("updateSkipped") : std::nullopt;
  if (skipped == entry->version)
    co_return;
  // The offer shows the first kept URL.
  c.updateOffer = UpdateOffer{entry->version, entry->urls.front()};
  c.updateEntry = std::move(*entry);
  c.updateBundle = std::move(envelope->text);
  c.notifyChanged();
}

void skipUpdate(AppController& c) {
  if (!c.updateOffer)
    return;
  if (c.prefs)
    c.prefs->Set("updateSkipped", c.updateOffer->version);
  c.updateOffer.reset();
  c.updateEntry.reset();
  c.notifyChanged();
}

void startUpdate(AppController& c) {
  if (c.updateOffer && !c.updateProgress)
    spawn(runDesktopUpdate(c));
}

Task<void> runDesktopUpdate(AppController& c) {
  if (!c.updateBundle)
    co_return;
  const LifetimeToken token = c.token();
  // Set before the host call, so a second startUpdate or a check that arrives meanwhile stops
  // early.
  c.updateProgress = 0.0;
  c.notifyChanged();
  std::optional<std::string> refusal = co_await c.bridge().installUpdate(*c.updateBundle);
  if (!token)
    co_return;
  if (refusal) {
    Log("update refused: " + *refusal);
    EndRun(c);
    co_return;
  }
  // No success exit: once the service starts the installer, it ends the service and this
  // process. The deadline and the silence limit end a run where that never happens.
  const auto deadline = CurrentLoop().Steady() + kRunLimit;
  std::optional<std::chrono::nanoseconds> silentSince;
  while (true) {
    if (CurrentLoop().Steady() >= deadline) {
      EndRun(c);
      co_return;
    }
    co_await sleep(kPollEvery);
    if (!token)
      co_return;
    std::optional<InfoMap> status = co_await c.bridge().updateStatus();
    if (!token)
      co_return;
    const auto now = CurrentLoop().Steady();
    // The first missed status starts the silence clock, and any answer resets it. The run ends
    // once misses have lasted 180 s.
    if (!status) {
      if (!silentSince)
        silentSince = now;
      else if (now - *silentSince >= kSilenceLimit) {
        EndRun(c);
        co_return;
      }
      continue;
    }
    silentSince.reset();
    const std::string state = TextOf(*status, "state");
    if (state == "failed" || state == "idle") {
      Log("update failed: " + TextOf(*status, "error"));
      EndRun(c);
      co_return;
    }
    // States other than "downloading" count as 1.0, which is always shown.
    const double p = state == "downloading" ? ProgressOf(*status) : 1.0;
    if (p == 1.0 || std::abs(p - c.updateProgress.value_or(0.0)) >= kShownStep) {
      c.updateProgress = p;
      c.notifyChanged();
    }
  }
}

}  // namespace zivo::app
