/*
 * Turns each host operation into one call on the MethodCaller and shapes the reply into the type
 * its callers expect. Invoke maps the raw MethodResponse to an Answer, with platform errors and
 * unimplemented methods as ChannelError values. Convert then gives each method's own default for a
 * null reply and passes any other value through a converter such as ToText or ToMap. Methods that
 * return a plain type fold every failure into a default with value_or, while the others let the
 * error through. StateEvents fans the channel's state events out to subscribers, opening the
 * listen for the first and cancelling it after the last, and atNextState rides on it for a
 * one-shot callback.
 */
#include "app/core/bridge/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zivo::app {

namespace {

using Kind = ChannelError::Kind;
using namespace std::string_literals;

// Builds a kWrongType error; Text() later shows it as "wrong type: " followed by `what`.
std::unexpected<ChannelError> WrongType(std::string what) {
  return std::unexpected(ChannelError{.kind = Kind::kWrongType, .message = std::move(what)});
}

// A number truncated to an integer; a real outside the 64-bit range is no number here.
std::optional<std::int64_t> Truncated(const ChannelValue& v) {
  // Integers pass unchanged; only a double is truncated, toward zero, so 3.9 gives 3 and -3.9
  // gives -3.
  if (auto i = AnyInteger(v))
    return i;
  if (const auto* d = v.If<double>()) {
    const double t = std::trunc(*d);
    // The range is [-2^63, 2^63). The upper bound is excluded because 2^63 itself does not fit an
    // int64. NaN fails both comparisons and infinities fall outside, so each gives none.
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0)
      return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

// The answer converted by `convert`; a null answer gives `if_null`.
template <class T, class F>
Answer<T> Convert(const Answer<ChannelValue>& a, T if_null, F convert) {
  // Errors pass through untouched, and a null reply never reaches `convert`, so converters only
  // see non-null values; getState's null, for example, gives "disconnected".
  if (!a)
    return std::unexpected(a.error());
  if (a->IsNull())
    return if_null;
  return convert(*a);
}

Answer<std::string> ToText(const ChannelValue& v) {
  if (const auto* s = v.If<std::string>())
    return *s;
  return WrongType("not a text");
}

// Never yields an empty optional itself; the empty one comes only from Convert's null default.
Answer<std::optional<std::string>> ToOptionalText(const ChannelValue& v) {
  if (const auto* s = v.If<std::string>())
    return std::optional<std::string>(*s);
  return WrongType("not a text");
}

Answer<bool> ToBool(const ChannelValue& v) {
  if (const auto* b = v.If<bool>())
    return *b;
  return WrongType("not a bool");
}

Answer<ChannelMap> ToMap(const ChannelValue& v) {
  if (const auto* m = v.If<ChannelMap>())
    return *m;
  return WrongType("not a map");
}

Answer<InfoMap> ToInfoMap(const ChannelValue& v) {
  const auto* m = v.If<ChannelMap>();
  if (!m)
    return WrongType("not a map");
  InfoMap out;
  for (const auto& [key, value] : *m) {
    // A single key that is not a text fails the whole map rather than skipping that entry.
    const auto* k = key.If<std::string>();
    if (!k)
      return WrongType("a key that is not a text");
    out.emplace(*k, value);
  }
  return out;
}

// The first two items of a list of numbers, whatever list kind carried them.
Answer<Traffic> ToTraffic(const ChannelValue& v) {
  std::vector<std::optional<std::int64_t>> items;
  // A list of another kind, or a value that is no list, leaves items empty and fails below.
  std::visit(
      [&](const auto& list) {
        using L = std::decay_t<decltype(list)>;
        if constexpr (std::is_same_v<L, ChannelList>) {
          for (const ChannelValue& item : list)
            items.push_back(Truncated(item));
        } else if constexpr (std::is_same_v<L, std::vector<std::int32_t>> ||
                             std::is_same_v<L, std::vector<std::int64_t>> ||
                             std::is_same_v<L, std::vector<double>>) {
          for (auto item : list)
            items.push_back(Truncated(ChannelValue(item)));
        }
      },
      v.variant());
  // Only the first two items are checked, so [10, 20.7, "x"] gives rx 10 and tx 20, while [10,
  // "x"] fails.
  if (items.size() < 2 || !items[0] || !items[1])
    return WrongType("not a list of two numbers");
  return Traffic{*items[0], *items[1]};
}

// Keeps only success or failure; the value, null or not, is dropped.
Answer<void> Done(const Answer<ChannelValue>& a) {
  if (!a)
    return std::unexpected(a.error());
  return {};
}

ChannelMap TextMap(const std::map<std::string, std::string>& m) {
  ChannelMap out;
  for (const auto& [k, v] : m)
    out.emplace(k, v);
  return out;
}

}  // namespace

// Doubles use fmt's shortest form, so 1.5 gives "1.5"; int64 and int32 both write the plain
// number.
std::string TextOf(const InfoMap& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end())
    return "";
  const ChannelValue& v = it->second;
  if (const auto* s = v.If<std::string>())
    return *s;
  if (const auto* n = v.If<std::int64_t>())
    return std::to_string(*n);
  if (const auto* n = v.If<std::int32_t>())
    return std::to_string(*n);
  if (const auto* b = v.If<bool>())
    return *b ? "true" : "false";
  if (const auto* d = v.If<double>())
    return fmt::format("{}", *d);
  return "";
}

// Unlike Truncated, a double is not accepted, even a whole one such as 2.0.
std::optional<std::int64_t> AnyInteger(const ChannelValue& v) {
  if (const auto* i = v.If<std::int32_t>())
    return *i;
  if (const auto* i = v.If<std::int64_t>())
    return *i;
  return std::nullopt;
}

std::string ChannelError::Text() const {
  switch (kind) {
    case Kind::kPlatform:
      // An empty message counts as none, so the code is shown instead.
      return message && !message->empty() ? *message : code;
    case Kind::kNotImplemented:
      return "not implemented";
    case Kind::kWrongType:
      return "wrong type: " + message.value_or("");
  }
  // Reached only for a kind outside the three cases, which gets its code.
  return code;
}

Task<Answer<ChannelValue>> NativeBridge::Invoke(std::string method, ChannelValue arguments) {
  MethodResponse r = co_await caller_.Call(std::move(method), std::move(arguments));
  switch (r.kind) {
    case MethodResponse::Kind::kSuccess:
      co_return std::move(r.value);
    case MethodResponse::Kind::kError:
      co_return std::unexpected(
          ChannelError{.kind = Kind::kPlatform, .code = r.code, .message = r.message});
    case MethodResponse::Kind::kNotImplemented:
      // Not implemented breaks out of the switch, so it and any kind the switch does not list end
      // in the kNotImplemented error below.
      break;
  }
  co_return std::unexpected(ChannelError{.kind = Kind::kNotImplemented});
}

Task<Answer<void>> NativeBridge::pause(std::int64_t micros) {
  // Integer division truncates toward zero: 1999 micros send 1 ms, and -1500 send -1.
  ChannelMap args{{"ms"s, micros / 1000}};
  co_return Done(co_await Invoke("pause"s, std::move(args)));
}
Task<Answer<void>> NativeBridge::resume() {
  co_return Done(co_await Invoke("resume"s));
}
Task<Answer<void>> NativeBridge::disconnect() {
  co_return Done(co_await Invoke("disconnect"s));
}
Task<Answer<void>> NativeBridge::connect(ChannelMap arguments) {
  co_return Done(co_await Invoke("connect"s, std::move(arguments)));
}
Task<Answer<std::string>> NativeBridge::getState() {
  // A null reply counts as "disconnected"; a non-text reply is a wrong-type error.
  co_return Convert(co_await Invoke("getState"s), std::string("disconnected"), ToText);
}
Task<bool> NativeBridge::vpnPermitted() {
  // Any failure, a null reply and a non-bool reply all give false.
  co_return Convert(co_await Invoke("vpnPermitted"s), false, ToBool).value_or(false);
}
Task<Answer<Traffic>> NativeBridge::getStats() {
  // A null reply gives zero traffic both ways.
  co_return Convert(co_await Invoke("getStats"s), Traffic{}, ToTraffic);
}
Task<Answer<std::optional<std::int64_t>>> NativeBridge::connectedSince() {
  co_return Convert(co_await Invoke("connectedSince"s), std::optional<std::int64_t>(),
                    [](const ChannelValue& v) -> Answer<std::optional<std::int64_t>> {
                      auto ms = AnyInteger(v);
                      if (!ms)
                        return WrongType("not an integer");
                      // Zero or a negative time means none, so 0 gives nullopt, while a double
                      // reply is a wrong-type error.
                      return *ms < 1 ? std::nullopt : ms;
                    });
}
Task<Answer<std::string>> NativeBridge::transport() {
  co_return Convert(co_await Invoke("transport"s), std::string("awg"), ToText);
}
Task<Answer<ChannelMap>> NativeBridge::awgInfo() {
  co_return Convert(co_await Invoke("awgInfo"s), ChannelMap(), ToMap);
}
Task<InfoMap> NativeBridge::netInfo() {
  // Every failure and a null reply give an empty map; appInfo and memInfo below work the same way.
  co_return Convert(co_await Invoke("netInfo"s), InfoMap{}, ToInfoMap).value_or(InfoMap{});
}
Task<InfoMap> NativeBridge::appInfo() {
  co_return Convert(co_await Invoke("appInfo"s), InfoMap{}, ToInfoMap).value_or(InfoMap{});
}
Task<InfoMap> NativeBridge::memInfo() {
  co_return Convert(co_await Invoke("memInfo"s), InfoMap{}, ToInfoMap).value_or(InfoMap{});
}
Task<std::string> NativeBridge::logs() {
  auto text = Convert(co_await Invoke("logs"s), std::string(), ToText);
  // Null gives an empty text; a failure gives its Text with a prefix, for example "logs
  // unavailable: not implemented".
  co_return text ? *text : "logs unavailable: " + text.error().Text();
}
Task<ChannelMap> NativeBridge::getUsage() {
  co_return Convert(co_await Invoke("getUsage"s), ChannelMap(), ToMap).value_or(ChannelMap());
}
Task<std::optional<Protection>> NativeBridge::getProtect() {
  auto m = Convert(co_await Invoke("getProtect"s), ChannelMap(), ToMap);
  // The desktop program marks the answer it gives for the service when the service is away.
  if (!m || m->contains(ChannelValue("fallback")))
    co_return std::nullopt;
  // A null reply reaches here as an empty map, giving killSwitch false and lanAccess true.
  auto ks = m->find(ChannelValue("killSwitch"));
  auto lan = m->find(ChannelValue("lanAccess"));
  // Only an exact bool true turns the kill switch on, and only an exact bool false turns LAN
  // access off; a missing entry or a value of another kind, such as the integer 0, keeps the
  // default.
  co_return Protection{
      .killSwitch = ks != m->end() && ks->second == ChannelValue(true),
      .lanAccess = !(lan != m->end() && lan->second == ChannelValue(false)),
  };
}
void NativeBridge::atNextState(std::function<void()> again) {
  // Only the latest callback is kept, and one subscription serves any number of calls before the
  // next state.
  at_next_state_ = std::move(again);
  if (next_state_.active())
    return;
  next_state_ = state_.Subscribe([this](const std::string&) {
    // The subscription is cancelled before the callback runs, so a callback that calls atNextState
    // again subscribes anew. That new listener is not in Emit's copy, so it waits for the
    // following state, not this one.
    next_state_.Cancel();
    if (auto again = std::exchange(at_next_state_, nullptr))
      again();
  });
}
Task<Answer<void>> NativeBridge::setKillSwitch(bool on) {
  ChannelMap args{{"on"s, on}};
  co_return Done(co_await Invoke("setKillSwitch"s, std::move(args)));
}
Task<Answer<void>> NativeBridge::setLanAccess(bool on) {
  ChannelMap args{{"on"s, on}};
  co_return Done(co_await Invoke("setLanAccess"s, std::move(args)));
}
Task<bool> NativeBridge::setDnsFilter(bool on) {
  ChannelMap args{{"on"s, on}};
  // Gives the host's bool; any failure or a null reply gives false.
  co_return Convert(co_await Invoke("setDnsFilter"s, std::move(args)), false, ToBool)
      .value_or(false);
}
Task<bool> NativeBridge::dnsFilterRunning() {
  co_return Convert(co_await Invoke("dnsFilterRunning"s), false, ToBool).value_or(false);
}
Task<Answer<std::string>> NativeBridge::getPublicKey() {
  auto key = Convert(co_await Invoke("getPublicKey"s), std::string(), ToText);
  // Only a platform error with the code "unavailable" becomes an empty key; not implemented and
  // wrong type still come through, and a null reply also gives "".
  if (!key && key.error().kind == Kind::kPlatform && key.error().code == "unavailable")
    co_return std::string();
  co_return key;
}
Task<std::optional<std::string>> NativeBridge::apiSeed(std::optional<std::string> offer) {
  // A missing offer is sent as an empty text, so the host cannot tell none from ""; every failure
  // and a null reply give none.
  ChannelMap args{{"offer"s, offer.value_or("")}};
  co_return Convert(co_await Invoke("apiSeed"s, std::move(args)), std::optional<std::string>(),
                    ToOptionalText)
      .value_or(std::nullopt);
}
Task<std::optional<std::string>> NativeBridge::proveKey(std::string rebindKey, std::string apiKey,
                                                        ChannelValue ts) {
  ChannelMap args{
      {"rebindKey"s, std::move(rebindKey)}, {"apiKey"s, std::move(apiKey)}, {"ts"s, std::move(ts)}};
  // The timestamp goes to the host as it came, of whatever kind; every failure and a null reply
  // give none.
  co_return Convert(co_await Invoke("proveKey"s, std::move(args)), std::optional<std::string>(),
                    ToOptionalText)
      .value_or(std::nullopt);
}
Task<Answer<std::optional<std::string>>> NativeBridge::sealText(std::string text) {
  ChannelMap args{{"text"s, std::move(text)}};
  // The host methods are "seal" and "unseal"; a null reply gives an empty optional, while failures
  // come through.
  co_return Convert(co_await Invoke("seal"s, std::move(args)), std::optional<std::string>(),
                    ToOptionalText);
}
Task<Answer<std::optional<std::string>>> NativeBridge::unsealText(std::string box) {
  ChannelMap args{{"box"s, std::move(box)}};
  co_return Convert(co_await Invoke("unseal"s, std::move(args)), std::optional<std::string>(),
                    ToOptionalText);
}
Task<std::optional<ChannelMap>> NativeBridge::httpFrag(std::string method, std::string url,
                                                       std::map<std::string, std::string> headers,
                                                       std::optional<std::string> body,
                                                       std::optional<std::string> ip,
                                                       std::int64_t timeoutMs) {
  ChannelMap args{{"method"s, std::move(method)},
                  {"url"s, std::move(url)},
                  {"headers"s, TextMap(headers)},
                  {"timeoutMs"s, timeoutMs}};
  // body and ip are left out of the map when not given, rather than sent as null.
  if (body)
    args.emplace("body", std::move(*body));
  if (ip)
    args.emplace("ip", std::move(*ip));
  // A failure, a null reply and a non-map reply all give none.
  auto m = Convert(co_await Invoke("httpFrag"s, std::move(args)), std::optional<ChannelMap>(),
                   [](const ChannelValue& v) -> Answer<std::optional<ChannelMap>> {
                     auto m = ToMap(v);
                     if (!m)
                       return std::unexpected(m.error());
                     return std::optional<ChannelMap>(std::move(*m));
                   });
  co_return m.value_or(std::nullopt);
}
Task<Answer<bool>> NativeBridge::openUrl(std::string url) {
  ChannelMap args{{"url"s, std::move(url)}};
  // A null reply gives false; failures come through.
  co_return Convert(co_await Invoke("openUrl"s, std::move(args)), false, ToBool);
}
Task<std::optional<std::string>> NativeBridge::installUpdate(std::string bundle) {
  ChannelMap args{{"bundle"s, std::move(bundle)}};
  auto a = co_await Invoke("installUpdate"s, std::move(args));
  // Any successful reply, even null, counts as accepted; only a failure gives a reason.
  if (!a)
    co_return a.error().Text();
  co_return std::nullopt;
}
Task<std::optional<InfoMap>> NativeBridge::updateStatus() {
  auto m = Convert(co_await Invoke("updateStatus"s), std::optional<InfoMap>(),
                   [](const ChannelValue& v) -> Answer<std::optional<InfoMap>> {
                     auto m = ToInfoMap(v);
                     if (!m)
                       return std::unexpected(m.error());
                     return std::optional<InfoMap>(std::move(*m));
                   });
  co_return m.value_or(std::nullopt);
}
Task<bool> NativeBridge::getAutostart() {
  co_return Convert(co_await Invoke("getAutostart"s), false, ToBool).value_or(false);
}
Task<Answer<void>> NativeBridge::setAutostart(bool on) {
  ChannelMap args{{"on"s, on}};
  co_return Done(co_await Invoke("setAutostart"s, std::move(args)));
}
Task<std::string> NativeBridge::serviceStatus() {
  // A null reply is read as "running", while any failure or a non-text reply gives "missing".
  co_return Convert(co_await Invoke("serviceStatus"s), std::string("running"), ToText)
      .value_or("missing");
}
Task<bool> NativeBridge::repairService() {
  co_return Convert(co_await Invoke("repairService"s), false, ToBool).value_or(false);
}
Task<void> NativeBridge::setWindowTheme(bool dark, std::uint32_t color) {
  // The color is widened to int64 so a high alpha stays positive: 0xFF000000 is sent as 4278190080
  // rather than as a negative 32-bit number.
  ChannelMap args{{"dark"s, dark}, {"color"s, static_cast<std::int64_t>(color)}};
  // The reply and any failure are ignored, as in updateTray and notify.
  co_await Invoke("setWindowTheme"s, std::move(args));
}
Task<void> NativeBridge::updateTray(std::string state, std::string server,
                                    std::map<std::string, std::string> labels) {
  ChannelMap args{
      {"state"s, std::move(state)}, {"server"s, std::move(server)}, {"labels"s, TextMap(labels)}};
  co_await Invoke("updateTray"s, std::move(args));
}
Task<void> NativeBridge::notify(std::string title, std::string text) {
  ChannelMap args{{"title"s, std::move(title)}, {"text"s, std::move(text)}};
  co_await Invoke("notify"s, std::move(args));
}
Task<std::optional<ChannelValue>> NativeBridge::windowState() {
  auto a = co_await Invoke("windowState"s);
  // A failure and a null reply both give none.
  if (!a || a->IsNull())
    co_return std::nullopt;
  co_return std::move(*a);
}
Task<Answer<void>> NativeBridge::quitApp() {
  co_return Done(co_await Invoke("quitApp"s));
}

StateEvents::StateEvents(std::function<void()> listen, std::function<void()> cancel)
    : listen_(std::move(listen)), cancel_(std::move(cancel)) {}

StateEvents::~StateEvents() = default;

StateEvents::Subscription StateEvents::Subscribe(OnState on_state, OnError on_error) {
  // Each subscriber gets the next id from a counter starting at 1, and Remove finds it by that id.
  const std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(on_state), std::move(on_error)});
  // listen runs only on the step from none to one subscriber, so later subscribers share the open
  // listen.
  if (listeners_.size() == 1 && listen_)
    listen_();
  // The Subscription keeps a raw pointer to this StateEvents, which must outlive it because Cancel
  // calls back into Remove.
  return Subscription(this, id);
}

void StateEvents::Emit(const ChannelValue& event) {
  // A listener may subscribe or cancel while it runs: walk a copy, skipping the cancelled.
  std::vector<Listener> now = listeners_;
  const auto* text = event.If<std::string>();
  for (const Listener& l : now) {
    // A listener removed earlier in this walk, even by another listener, is skipped; one added
    // during the walk is not in the copy and first hears the next event.
    if (std::none_of(listeners_.begin(), listeners_.end(),
                     [&](const Listener& x) { return x.id == l.id; }))
      continue;
    if (text) {
      if (l.on_state)
        l.on_state(*text);
    } else if (l.on_error) {
      l.on_error(ChannelError{.kind = ChannelError::Kind::kWrongType,
                              .message = "a state that is not a text"});
    }
  }
}

void StateEvents::Remove(std::uint64_t id) {
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
  // cancel runs when the last subscriber goes, and a later Subscribe runs listen again.
  if (listeners_.empty() && cancel_)
    cancel_();
}

StateEvents::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

StateEvents::Subscription& StateEvents::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The subscription this one held is cancelled before it takes over the other's.
    Cancel();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

void StateEvents::Subscription::Cancel() {
  // exchange makes Cancel run Remove at most once, so the destructor after an explicit Cancel does
  // nothing.
  if (StateEvents* owner = std::exchange(owner_, nullptr))
    owner->Remove(id_);
}

}  // namespace zivo::app
