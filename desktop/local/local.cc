/*
 * Answers the channel methods that concern this PC in the host itself instead of passing them to
 * the service. HandleLocally dispatches: it answers the listed phone-only names as not
 * implemented, maps each known method to a helper or an Options callback, replies once and returns
 * true, and returns false otherwise. Argument helpers turn a missing key or a value of the wrong
 * kind into "", false or null. Seal and Unseal use seal_scope with Base64; links and the service's
 * repair go through start_detached. Autostart lives in the current user's registry, where the
 * AutostartSet flag lets FirstRunAutostart act once.
 */
#include "desktop/local/local.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/base64/base64.h"
#include "base/crypto/crypto.h"
#include "base/setting/setting.h"
#include "desktop/pipe/log.h"
#include "desktop/sysinfo/sysinfo.h"
#include "platform/process/process.h"

namespace zivo::desktop {
namespace {

namespace registry = platform::registry;
using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;

constexpr std::string_view kAbi = "windows-x64";
constexpr std::array<std::string_view, 4> kLinkPrefixes = {"https://", "http://",
                                                           "mailto:", "tg://"};
constexpr std::array<std::string_view, 12> kPhoneOnly = {
    "listApps",          "appIcons",        "setAppIcon",          "installReferrer",
    "installApk",        "openVpnSettings", "openBatterySettings", "openNetworkSettings",
    "batteryRestricted", "privateDns",      "setDnsFilter",        "dnsFilterRunning"};

// RGB(241, 242, 244) and RGB(22, 24, 27) in the system's colour order.
constexpr std::uint32_t kDarkText = 241 | 242 << 8 | 244 << 16;
// Low byte red: 22 + 24·256 + 27·65536 is 0x001B1816.
constexpr std::uint32_t kLightText = 22 | 24 << 8 | 27 << 16;

// Null when args is not a map or lacks the key; keys match as string ChannelValues.
const ChannelValue* GetArg(const ChannelValue& args, std::string_view key) {
  const auto* map = args.If<ChannelMap>();
  if (!map)
    return nullptr;
  auto it = map->find(ChannelValue(std::string(key)));
  return it == map->end() ? nullptr : &it->second;
}

bool GetBoolArg(const ChannelValue& args, std::string_view key) {
  const ChannelValue* v = GetArg(args, key);
  return v && v->Is<bool>() && v->Get<bool>();
}

std::string GetStringArg(const ChannelValue& args, std::string_view key) {
  const ChannelValue* v = GetArg(args, key);
  return v && v->Is<std::string>() ? v->Get<std::string>() : "";
}

// The cast matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and count as
// control characters.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

void WipeString(std::string& s) {
  base::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

MethodResponse Ok(ChannelValue value = {}) {
  return MethodResponse::Success(std::move(value));
}

}  // namespace

std::string_view ProgramVersion() {
  return ZIVO_VERSION;
}

std::optional<std::string> AutostartCommand(std::string_view path) {
  if (HasControl(path))
    return std::nullopt;
  // Quoting inside the argument first, then the escapes of the entry's string value.
  std::string quoted;
  // Example /opt/a$b\c: this loop gives /opt/a\$b\\c, the next doubles each backslash, and the
  // result is "/opt/a\\$b\\\\c" --tray. A % passes here and becomes %% below.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  std::string command = "\"";
  for (char c : quoted) {
    if (c == '\\')
      command += "\\\\";
    else if (c == '%')
      command += "%%";
    else
      command += c;
  }
  command += "\" --tray";
  return command;
}

WindowTheme ThemeFromArgs(const ChannelValue& args) {
  std::uint32_t argb = 0;
  if (const ChannelValue* color = GetArg(args, "color")) {
    if (const auto* i32 = color->If<std::int32_t>())
      argb = static_cast<std::uint32_t>(*i32);
    else if (const auto* i64 = color->If<std::int64_t>())
      argb = static_cast<std::uint32_t>(*i64);
  }
  const bool dark = GetBoolArg(args, "dark");
  // ARGB 0xFF336699 gives r 0x33, g 0x66, b 0x99 and caption 0x00996633; alpha is dropped, and a
  // negative int32 keeps its bits through the cast.
  const std::uint32_t r = argb >> 16 & 0xff, g = argb >> 8 & 0xff, b = argb & 0xff;
  return {.dark = dark, .caption = r | g << 8 | b << 16, .text = dark ? kDarkText : kLightText};
}

LocalMethods::Options LocalMethods::FromEnvironment(Options options) {
  // Read at each call; only these two fields change, the rest of `options` passes through.
  options.url_opener = base::Setting("ZIVO_URL_OPENER").value_or("/usr/bin/xdg-open");
  options.elevate = base::Setting("ZIVO_ELEVATE").value_or("/usr/bin/pkexec");
  return options;
}

LocalMethods::LocalMethods(Options options) : options_(std::move(options)) {}

void LocalMethods::Log(std::string_view text) const {
  if (options_.log)
    options_.log(text);
  else
    LogLine(text);
}

bool LocalMethods::HandleLocally(std::string_view method, const ChannelValue& args,
                                 const Reply& reply) {
  if (std::find(kPhoneOnly.begin(), kPhoneOnly.end(), method) != kPhoneOnly.end()) {
    reply(MethodResponse::NotImplemented());
    return true;
  }
  // Turns a failed Seal or Unseal into a null answer rather than an error.
  auto or_null = [](const std::optional<std::string>& text) {
    return text ? ChannelValue(*text) : ChannelValue();
  };
  if (method == "appInfo") {
    reply(Ok(AppInfo()));
  } else if (method == "seal") {
    reply(Ok(or_null(Seal(GetStringArg(args, "text")))));
  } else if (method == "unseal") {
    reply(Ok(or_null(Unseal(GetStringArg(args, "box")))));
  } else if (method == "openUrl") {
    reply(Ok(OpenUrl(GetStringArg(args, "url"))));
  } else if (method == "share") {
    // False without a clipboard, else SetText's own result; a missing "text" is sent as "".
    reply(Ok(options_.clipboard != nullptr &&
             options_.clipboard->SetText(GetStringArg(args, "text"))));
  } else if (method == "vpnPermitted") {
    reply(Ok(true));
  } else if (method == "serviceStatus") {
    reply(Ok(ServiceStatus()));
  } else if (method == "repairService") {
    reply(Ok(RepairService()));
  } else if (method == "getAutostart") {
    reply(Ok(GetAutostart()));
  } else if (method == "setAutostart") {
    // Set first, so that the first-run step never overrides the user's choice; a choice that
    // cannot be kept is no success, since that step would undo it at the next start.
    const bool kept = SetProductDword(kAutostartSet, 1);
    // Runs even when the flag could not be written; both results decide the answer.
    const bool applied = ApplyAutostart(GetBoolArg(args, "on"));
    reply(Ok(kept && applied));
  } else if (method == "setWindowTheme") {
    if (options_.store_window_theme)
      options_.store_window_theme(ThemeFromArgs(args));
    reply(Ok());
  } else if (method == "updateTray") {
    if (options_.update_tray) {
      std::map<std::string, std::string> labels;
      // Only string-to-string pairs are kept; other entries, or a "labels" that is not a map, are
      // dropped. Without update_tray nothing is read and the answer is still a null success.
      if (const ChannelValue* given = GetArg(args, "labels"); given && given->Is<ChannelMap>())
        for (const auto& [key, value] : given->Get<ChannelMap>())
          if (key.Is<std::string>() && value.Is<std::string>())
            labels.emplace(key.Get<std::string>(), value.Get<std::string>());
      options_.update_tray(GetStringArg(args, "state"), GetStringArg(args, "server"),
                           std::move(labels));
    }
    reply(Ok());
  } else if (method == "notify") {
    if (options_.notify)
      options_.notify(GetStringArg(args, "title"), GetStringArg(args, "text"));
    reply(Ok());
  } else if (method == "quitApp") {
    // The answer goes first, so the application has it before the host ends.
    reply(Ok());
    if (options_.quit)
      options_.quit();
  } else if (method == "windowState") {
    reply(Ok(options_.window_state
                 ? options_.window_state()
                 : ChannelValue(ChannelMap{{"active", false}, {"visible", false}})));
  } else {
    // Unknown method: reply is not called, so the caller must forward it.
    return false;
  }
  return true;
}

ChannelValue LocalMethods::AppInfo() const {
  const std::string_view version = ProgramVersion();
  // Split at the first '+': "0.7.3+48" gives "0.7.3" and build "48"; without '+' substr(0, npos)
  // keeps all and build is "0".
  const size_t plus = version.find('+');
  const std::string model = ReadDeviceModel(options_.roots);
  ChannelList av;
  // Without the callback "av" is an empty list.
  if (options_.antivirus_names) {
    for (auto& name : options_.antivirus_names())
      av.emplace_back(std::move(name));
  }
  return ChannelMap{
      {"version", std::string(version.substr(0, plus))},
      {"build", plus == std::string_view::npos ? "0" : std::string(version.substr(plus + 1))},
      {"installer", ""},
      {"abi", std::string(kAbi)},
      {"os", ReadOsVersion()},
      {"osName", ReadOsDisplayName(options_.roots)},
      {"device", model},
      {"model", model},
      {"arch", ReadNativeArch()},
      {"av", std::move(av)},
      {"svcVersion", options_.service_version ? options_.service_version() : ""},
      {"isTv", false},
  };
}

std::optional<std::string> LocalMethods::Seal(std::string text) const {
  auto blob = options_.seal_scope->Protect(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
  // The text arrives by value so this copy can be wiped right after Protect, whether or not it
  // succeeded.
  WipeString(text);
  if (!blob) {
    Log("seal: " + blob.error().Text());
    return std::nullopt;
  }
  std::string box = base::Base64Encode(*blob);
  // An empty encoding is answered as null, like a failed Protect.
  if (box.empty())
    return std::nullopt;
  return box;
}

std::optional<std::string> LocalMethods::Unseal(std::string_view box) const {
  auto blob = base::Base64Decode(box);
  // Text that is not Base64 is answered as null without a log line.
  if (!blob)
    return std::nullopt;
  auto plain = options_.seal_scope->Unprotect(*blob, {});
  if (!plain) {
    Log("unseal: " + plain.error().Text());
    return std::nullopt;
  }
  return std::string(plain->view().begin(), plain->view().end());
}

bool LocalMethods::Start(const std::string& program, std::vector<std::string> argv,
                         std::string_view step) const {
  // The child gets this process's environment; callers pass the program path as argv[0]. Only a
  // failure to start counts; the child's exit status is never seen.
  auto started = options_.start_detached(
      {.path = program, .argv = std::move(argv), .env = platform::process::Environment()});
  if (!started) {
    Log(std::string(step) + ": " + started.error().Text());
    return false;
  }
  return true;
}

bool LocalMethods::OpenUrl(std::string_view url) const {
  // A link must have a known prefix, no control byte, and come back unchanged from ValidUtf8
  // before the opener runs.
  if (std::none_of(kLinkPrefixes.begin(), kLinkPrefixes.end(),
                   [&](std::string_view p) { return url.starts_with(p); }))
    return false;
  // The opener gets the link as one argument, never through a shell; a line break or an invalid
  // sequence could still make it read the link as something else.
  if (HasControl(url) || ValidUtf8(url) != url)
    return false;
  return Start(options_.url_opener, {options_.url_opener, std::string(url)}, "openUrl");
}

std::string LocalMethods::ServiceStatus() const {
  namespace scm = platform::scm;
  // A failure to reach the manager, to open the service for another reason than nonexistence, or
  // to query it reports "running"; only kErrServiceDoesNotExist gives "missing", and only a
  // queried state other than start-pending or running gives "stopped".
  auto manager = options_.connect_scm();
  if (!manager)
    return "running";
  auto service = (*manager)->Open("zivo");
  if (!service)
    return service.error().Is(scm::kErrServiceDoesNotExist) ? "missing" : "running";
  auto status = (*service)->Query();
  if (!status)
    return "running";
  return status->state == scm::State::kStartPending || status->state == scm::State::kRunning
             ? "running"
             : "stopped";
}

bool LocalMethods::RepairService() const {
  // True once the elevation program has started, not once the service runs.
  return Start(options_.elevate, {options_.elevate, ProgramFolder() + "/zivo-svc", "start"},
               "repairService");
}

std::string LocalMethods::ProgramFolder() const {
  return std::filesystem::path(options_.program_path).parent_path().string();
}

bool LocalMethods::GetAutostart() const {
  if (options_.registry == nullptr)
    return false;
  auto value = options_.registry->GetValue(registry::Root::kCurrentUser, kRunKey, kRunValue);
  // On whenever the Run value is a string, whatever command it holds.
  return value && value->type == registry::Type::kString;
}

bool LocalMethods::SetProductDword(std::string_view name, std::uint32_t value) {
  if (options_.registry == nullptr)
    return false;
  registry::Registry& reg = *options_.registry;
  auto made = reg.CreateKey(registry::Root::kCurrentUser, kProductKey);
  // A failed CreateKey is carried into `set`, so either failure reaches the one log line.
  auto set = made ? reg.SetValue(registry::Root::kCurrentUser, kProductKey, name,
                                 registry::Value::Dword(value))
                  : base::Result<void>(base::Fail(made.error()));
  if (!set)
    Log(fmt::format("registry: {}: {}", name, set.error()));
  return set.has_value();
}

bool LocalMethods::ApplyAutostart(bool on) {
  if (options_.registry == nullptr)
    return false;
  registry::Registry& reg = *options_.registry;
  if (!on) {
    auto deleted = reg.DeleteValue(registry::Root::kCurrentUser, kRunKey, kRunValue);
    // A value that was already absent counts as turned off.
    if (deleted || deleted.error().Is(registry::kErrNotFound))
      return true;
    Log("autostart: " + deleted.error().Text());
    return false;
  }
  auto command = AutostartCommand(options_.program_path);
  // A path with a control character fails here without a log line.
  if (!command)
    return false;
  if (auto made = reg.CreateKey(registry::Root::kCurrentUser, kRunKey); !made) {
    Log("autostart: " + made.error().Text());
    return false;
  }
  auto set = reg.SetValue(registry::Root::kCurrentUser, kRunKey, kRunValue,
                          registry::Value::String(*command));
  if (!set)
    Log("autostart: " + set.error().Text());
  return set.has_value();
}

void LocalMethods::FirstRunAutostart() {
  if (options_.registry == nullptr)
    return;
  auto set = options_.registry->GetValue(registry::Root::kCurrentUser, kProductKey, kAutostartSet);
  // Any nonzero DWORD means a choice was made; a missing value or one of another type lets the
  // step go on.
  if (set && set->type == registry::Type::kDword && set->dword != 0)
    return;
  struct stat st {};
  // stat follows links; only a regular file beside the program counts.
  if (stat((ProgramFolder() + "/zivo-svc").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return;
  ApplyAutostart(true);
  // If this write fails, the next start finds the flag unset and repeats the step.
  SetProductDword(kAutostartSet, 1);
}

}  // namespace zivo::desktop
