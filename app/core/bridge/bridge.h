// NativeBridge: the application's only door to the desktop program, one operation per method of
// "vpnapp/vpn", each with the answer type and the defaults that its callers rely on, plus the
// state stream of "vpnapp/state".
//
// Failures are ChannelError values of three kinds (a platform error with its code and message, a
// method the host does not implement, an answer of the wrong type). An operation whose result is
// an Answer<T> lets them through; every other operation has replaced them by its default already.
// UI thread only; several calls may be outstanding and each waits for its own answer only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/async/task.h"
#include "toolkit/engine/channel_value.h"
#include "toolkit/engine/codec.h"

namespace zivo::app {

using toolkit::engine::ChannelList;
using toolkit::engine::ChannelMap;
using toolkit::engine::ChannelValue;
using toolkit::engine::MethodResponse;

struct ChannelError {
  enum class Kind { kPlatform, kNotImplemented, kWrongType };
  Kind kind = Kind::kPlatform;
  std::string code;                    // kPlatform
  std::optional<std::string> message;  // kPlatform: the host's text; kWrongType: what was wrong

  // A platform error's message (its code when it has none), "not implemented", or
  // "wrong type: " and what was wrong.
  std::string Text() const;
  friend bool operator==(const ChannelError&, const ChannelError&) = default;
};

template <class T>
using Answer = std::expected<T, ChannelError>;

// The value of an int32 or int64; none for any other kind.
std::optional<std::int64_t> AnyInteger(const ChannelValue& value);

// Maps with text keys, copied out of a channel map.
using InfoMap = std::map<std::string, ChannelValue>;
// An entry's text form (numbers and booleans written out); "" when missing, null or a container.
std::string TextOf(const InfoMap& info, const std::string& key);

struct Traffic {
  std::int64_t rx = 0;
  std::int64_t tx = 0;
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

struct Protection {
  bool killSwitch = false;
  bool lanAccess = true;
  friend bool operator==(const Protection&, const Protection&) = default;
};

// The method channel as the bridge uses it; the app's is over the engine's MethodChannel.
class MethodCaller {
 public:
  virtual ~MethodCaller() = default;
  // `arguments` is a map with text keys, or null.
  virtual Task<MethodResponse> Call(std::string method, ChannelValue arguments) = 0;
};

// The shared state stream: one listen on the channel for any number of subscribers. Events reach
// subscribers in the order they came; an event that is not a text reaches them as an error.
class StateEvents {
 public:
  using OnState = std::function<void(const std::string& state)>;
  using OnError = std::function<void(const ChannelError& error)>;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { Cancel(); }
    void Cancel();
    bool active() const { return owner_ != nullptr; }

   private:
    friend class StateEvents;
    Subscription(StateEvents* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    StateEvents* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // `listen` runs when the first subscriber comes, `cancel` when the last one goes.
  StateEvents(std::function<void()> listen, std::function<void()> cancel);
  StateEvents(const StateEvents&) = delete;
  StateEvents& operator=(const StateEvents&) = delete;
  ~StateEvents();

  [[nodiscard]] Subscription Subscribe(OnState on_state, OnError on_error = {});
  // What the channel delivered.
  void Emit(const ChannelValue& event);

 private:
  struct Listener {
    std::uint64_t id;
    OnState on_state;
    OnError on_error;
  };
  void Remove(std::uint64_t id);

  std::function<void()> listen_;
  std::function<void()> cancel_;
  std::vector<Listener> listeners_;
  std::uint64_t next_id_ = 1;
};

class NativeBridge {
 public:
  NativeBridge(MethodCaller& caller, StateEvents& state) : caller_(caller), state_(state) {}

  // `micros` inside the app; the host gets whole milliseconds, truncated.
  Task<Answer<void>> pause(std::int64_t micros);
  Task<Answer<void>> resume();
  Task<Answer<void>> disconnect();
  Task<Answer<void>> connect(ChannelMap arguments);
  Task<Answer<std::string>> getState();
  Task<bool> vpnPermitted();
  Task<Answer<Traffic>> getStats();
  // Unix milliseconds, none when the answer is below 1 or null.
  Task<Answer<std::optional<std::int64_t>>> connectedSince();
  Task<Answer<std::string>> transport();
  Task<Answer<ChannelMap>> awgInfo();
  Task<InfoMap> netInfo();
  Task<InfoMap> appInfo();
  Task<InfoMap> memInfo();
  Task<std::string> logs();
  Task<ChannelMap> getUsage();
  // None when the settings could not be read: the call failed, or the desktop program answered
  // with its fallback while the service is away.
  Task<std::optional<Protection>> getProtect();
  Task<Answer<void>> setKillSwitch(bool on);
  Task<Answer<void>> setLanAccess(bool on);
  Task<bool> setDnsFilter(bool on);
  Task<bool> dnsFilterRunning();
  // "" also for a platform error with the code "unavailable"; other failures come through.
  Task<Answer<std::string>> getPublicKey();
  Task<std::optional<std::string>> apiSeed(std::optional<std::string> offer);
  Task<std::optional<std::string>> proveKey(std::string rebindKey, std::string apiKey,
                                            ChannelValue ts);
  Task<Answer<std::optional<std::string>>> sealText(std::string text);
  Task<Answer<std::optional<std::string>>> unsealText(std::string box);
  Task<std::optional<ChannelMap>> httpFrag(std::string method, std::string url,
                                           std::map<std::string, std::string> headers,
                                           std::optional<std::string> body,
                                           std::optional<std::string> ip, std::int64_t timeoutMs);
  Task<Answer<bool>> openUrl(std::string url);
  // None when the bundle was accepted, else the reason of the refusal.
  Task<std::optional<std::string>> installUpdate(std::string bundle);
  Task<std::optional<InfoMap>> updateStatus();
  Task<bool> getAutostart();
  Task<Answer<void>> setAutostart(bool on);
  // "running", "stopped" or "missing".
  Task<std::string> serviceStatus();
  // Runs `again` once at the next state text of the desktop program, which sends one whenever its
  // pipe to the service comes back: for what could not be read while the service was away. A
  // later call replaces the waiting one.
  void atNextState(std::function<void()> again);
  Task<bool> repairService();
  // `color` is ARGB, alpha in the highest 8 bits.
  Task<void> setWindowTheme(bool dark, std::uint32_t color);
  Task<void> updateTray(std::string state, std::string server,
                        std::map<std::string, std::string> labels);
  Task<void> notify(std::string title, std::string text);
  Task<std::optional<ChannelValue>> windowState();
  Task<Answer<void>> quitApp();

  StateEvents& stateEvents() { return state_; }

 private:
  Task<Answer<ChannelValue>> Invoke(std::string method, ChannelValue arguments = {});

  MethodCaller& caller_;
  StateEvents& state_;
  StateEvents::Subscription next_state_;
  std::function<void()> at_next_state_;
};

}  // namespace zivo::app
