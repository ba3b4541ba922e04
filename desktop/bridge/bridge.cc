/*
 * Routes the application's calls on vpnapp/vpn first to LocalMethods and otherwise through the
 * pipe client to the service, whose replies OnServiceReply shapes or replaces with a fallback.
 * State texts from the pipe client reach the state channel's current sink. A weak pointer to
 * alive_ ends the recurring expiry sweep once the bridge is destroyed. The antivirus names are
 * filled in on their own thread, under a mutex.
 */
#include "desktop/bridge/bridge.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "desktop/pipe/log.h"
#include "desktop/pipe/service.h"
#include "desktop/sysinfo/sysinfo.h"

namespace zivo::desktop {
namespace {

using namespace std::chrono_literals;
using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;
using toolkit::engine::MethodCall;
using toolkit::engine::MethodResult;

constexpr auto kExpirySweep = 5000ms;
constexpr char kNotRunning[] = "Zivo service is not running";

// Turns a LocalMethods response into exactly one call on the MethodResult, chosen by its kind.
void Answer(MethodResult& result, const MethodResponse& response) {
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      result.Success(response.value);
      break;
    case MethodResponse::Kind::kError:
      result.Error(response.code, response.message, response.details);
      break;
    case MethodResponse::Kind::kNotImplemented:
      result.NotImplemented();
      break;
  }
}

// Logs come either as one text, returned unchanged, or as a list whose string entries each get a
// newline while other entries are dropped: ["a", 3, "b"] gives "a\nb\n". Any other type gives an
// empty text.
ChannelValue JoinLogs(const ChannelValue& result) {
  if (const auto* text = result.If<std::string>())
    return *text;
  std::string joined;
  if (const auto* list = result.If<ChannelList>()) {
    for (const auto& line : *list) {
      if (const auto* s = line.If<std::string>()) {
        joined += *s;
        joined += '\n';
      }
    }
  }
  return joined;
}

// Copies the reply's map, or starts empty when the reply is no map, then sets adapter, replacing
// any adapter the service sent.
ChannelValue WithAdapter(const ChannelValue& result, std::string adapter) {
  ChannelMap map;
  if (const auto* m = result.If<ChannelMap>())
    map = *m;
  map.insert_or_assign("adapter", std::move(adapter));
  return map;
}

}  // namespace

std::optional<ChannelValue> FallbackReply(std::string_view method) {
  if (method == call::kGetState)
    return "disconnected";
  if (method == call::kConnectedSince)
    return std::int32_t{0};
  if (method == call::kTransport)
    return "awg";
  if (method == call::kGetStats)
    return ChannelList{std::int32_t{0}, std::int32_t{0}};
  if (method == call::kAwgInfo || method == call::kGetUsage || method == call::kMemInfo)
    return ChannelMap{};
  if (method == call::kLogs || method == call::kVersion)
    return "";
  if (method == call::kSetBootConnect)
    return ChannelValue();
  // Marked, so that the application does not take what it could not read for a setting.
  if (method == call::kGetProtect)
    return ChannelMap{{"fallback", true}, {"killSwitch", false}, {"lanAccess", true}};
  // Every other method gets none, netInfo included; OnServiceReply builds netInfo's answer itself
  // because it needs the live adapter kind.
  return std::nullopt;
}

ChannelBridge::ChannelBridge(Options options)
    : options_(std::move(options)),
      messenger_(options_.messenger),
      tasks_(options_.task_runner),
      ip_(options_.ip ? options_.ip
                      : std::shared_ptr<platform::iphlp::IpHelper>(
                            platform::iphlp::NativeIpHelper({.sysfs = options_.sysfs}))),
      vpn_channel_(messenger_, "vpnapp/vpn"),
      tray_channel_(messenger_, "vpnapp/tray"),
      state_channel_(messenger_, "vpnapp/state") {
  // The caller's local options are moved out and completed with callbacks into this bridge. A log
  // the caller gave is kept, while service_version, antivirus_names, window_state,
  // store_window_theme and quit are always set here.
  LocalMethods::Options local = std::move(options_.local);
  if (!local.log)
    local.log = [this](std::string_view text) { Log(text); };
  local.service_version = [this] { return ServiceVersion(); };
  local.antivirus_names = [this] { return antivirus_names(); };
  local.window_state = [this] { return WindowStateMap(); };
  // The theme is kept for window_theme() before the caller's hook applies it.
  local.store_window_theme = [this](const WindowTheme& theme) {
    window_theme_ = theme;
    if (options_.store_window_theme)
      options_.store_window_theme(theme);
  };
  local.quit = options_.quit;
  local_ = std::make_unique<LocalMethods>(std::move(local));

  vpn_channel_.SetMethodCallHandler(
      [this](const MethodCall& call, std::unique_ptr<MethodResult> result) {
        HandleVpnCall(call, std::shared_ptr<MethodResult>(std::move(result)));
      });
  // A new listener gets current_state at once instead of waiting for the next change; a second
  // listen replaces the earlier sink.
  state_channel_.SetStreamHandler({
      .on_listen =
          [this](const ChannelValue&, std::unique_ptr<toolkit::engine::EventSink> sink) {
            state_sink_ = std::move(sink);
            state_sink_->Success(current_state());
          },
      .on_cancel = [this](const ChannelValue&) { state_sink_.reset(); },
  });

  local_->FirstRunAutostart();

  try {
    // The query is built and run on the thread, so a slow query does not hold up the constructor;
    // antivirus_names() returns an empty list until it finishes.
    antivirus_thread_ = std::thread([this, make = options_.antivirus] {
      auto query = make ? make() : nullptr;
      std::vector<std::string> names;
      if (query)
        names = QueryAntivirusNames(*query);
      std::lock_guard lock(antivirus_mutex_);
      antivirus_names_ = std::move(names);
    });
  } catch (const std::system_error& e) {
    Log(std::string("antivirus thread: ") + e.what());
  }

  PipeClient::Options pipe{
      .path = options_.pipe_path,
      .post = [tasks = tasks_](std::function<void()> task) { tasks.Post(std::move(task)); },
      .publish_state = [this](const std::string& text) { PublishState(text); },
      .log = [this](std::string_view text) { Log(text); },
      .clock = options_.clock,
      .ticks = options_.ticks,
  };
  try {
    auto client = PipeClient::Start(std::move(pipe));
    // When Start reports an error, its text is logged and pipe_ stays null, so every forwarded
    // call takes the failure path.
    if (client)
      pipe_ = std::move(*client);
    else
      Log(client.error().Text());
  } catch (const std::system_error& e) {
    Log(std::string("pipe thread: ") + e.what());
  }
  ScheduleExpiry();
}

ChannelBridge::~ChannelBridge() {
  // alive_ is dropped first so queued sweeps find their weak pointer expired. The pipe client goes
  // next, and the antivirus thread is joined last, which may wait for a query still running.
  alive_.reset();
  pipe_.reset();
  if (antivirus_thread_.joinable())
    antivirus_thread_.join();
}

void ChannelBridge::Log(std::string_view text) const {
  if (options_.log)
    options_.log(text);
  else
    LogLine(text);
}

void ChannelBridge::ScheduleExpiry() {
  // Each sweep schedules the next; the weak pointer is checked before this is touched, which ends
  // the chain after destruction.
  tasks_.PostDelayed(kExpirySweep, [this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock())
      return;
    if (pipe_)
      pipe_->ExpirePendingCalls();
    ScheduleExpiry();
  });
}

std::string ChannelBridge::current_state() const {
  return pipe_ ? pipe_->current_state() : "disconnected";
}

std::string ChannelBridge::ServiceVersion() {
  // The newer of the pipe client's own version call (made at every link) and the application's.
  if (pipe_ && pipe_->service_version() != pipe_version_seen_) {
    // Remembering the pipe's value means a later version reply from the application is kept until
    // the pipe reports a different version.
    pipe_version_seen_ = pipe_->service_version();
    service_version_ = pipe_version_seen_;
  }
  return service_version_;
}

std::vector<std::string> ChannelBridge::antivirus_names() const {
  std::lock_guard lock(antivirus_mutex_);
  return antivirus_names_;
}

std::string ChannelBridge::AdapterKind() const {
  return ActiveAdapterKind(*ip_, options_.sysfs);
}

void ChannelBridge::PublishState(const std::string& text) {
  if (state_sink_)
    state_sink_->Success(text);
}

void ChannelBridge::HandleVpnCall(const MethodCall& call, std::shared_ptr<MethodResult> result) {
  // When LocalMethods takes the call it answers through Answer; otherwise the shared result goes
  // on to the service.
  const bool local = local_->HandleLocally(
      call.method, call.arguments,
      [&result](const MethodResponse& response) { Answer(*result, response); });
  if (!local)
    ForwardToService(call.method, call.arguments, std::move(result));
}

void ChannelBridge::ForwardToService(const std::string& method, const ChannelValue& args,
                                     std::shared_ptr<MethodResult> result) {
  // The callback's copy of the shared result keeps it alive until the service replies. With no
  // pipe, or when CallService does not send, the call fails at once with an empty error, which
  // leads to the fallback or to kNotRunning.
  const bool sent =
      pipe_ && pipe_->CallService(method, args,
                                  [this, method, result](bool ok, const ChannelValue& value,
                                                         const std::string& error) {
                                    OnServiceReply(method, *result, ok, value, error);
                                  });
  if (!sent)
    OnServiceReply(method, *result, false, ChannelValue(), "");
}

void ChannelBridge::OnServiceReply(const std::string& method, MethodResult& result, bool ok,
                                   const ChannelValue& value, const std::string& error) {
  if (ok) {
    // netInfo's map also gets the local adapter kind, for example {"net": …, "adapter": kind}.
    if (method == call::kLogs)
      result.Success(JoinLogs(value));
    else if (method == call::kNetInfo)
      result.Success(WithAdapter(value, AdapterKind()));
    else
      result.Success(value);
    // Records the pipe's version at the same moment, so ServiceVersion keeps this value until the
    // pipe reports a new one.
    if (method == call::kVersion && value.Is<std::string>()) {
      service_version_ = value.Get<std::string>();
      pipe_version_seen_ = pipe_ ? pipe_->service_version() : "";
    }
    return;
  }
  if (auto fallback = FallbackReply(method)) {
    result.Success(*fallback);
    return;
  }
  // netInfo has no fixed fallback because it carries the current adapter kind.
  if (method == call::kNetInfo) {
    result.Success(
        ChannelMap{{"net", "none"}, {"operator", ""}, {"mccmnc", ""}, {"adapter", AdapterKind()}});
    return;
  }
  // An empty error text, as when no pipe exists, becomes kNotRunning.
  result.Error("unavailable", error.empty() ? kNotRunning : error);
}

void ChannelBridge::InvokeTray(const std::string& method, const ChannelValue& args,
                               toolkit::engine::MethodReplyHandler on_reply) {
  tray_channel_.InvokeMethod(method, args, std::move(on_reply));
}

ChannelValue ChannelBridge::WindowStateMap() const {
  const bool visible = options_.window != nullptr && options_.window->Visible();
  // Active is asked only of a visible window, so a hidden window always reads as inactive.
  const bool active = visible && options_.window->Active();
  return ChannelMap{{"active", active}, {"visible", visible}};
}

void ChannelBridge::SendWindowStateIfChanged() {
  ChannelValue now = WindowStateMap();
  // Only a change in visible or active sends "window" on the tray channel, and no reply is
  // awaited.
  if (now == last_window_state_)
    return;
  last_window_state_ = now;
  InvokeTray("window", now);
}

}  // namespace zivo::desktop
