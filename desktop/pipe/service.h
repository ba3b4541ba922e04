// What the desktop program relies on of the tunnel service: the records of its pipe (one JSON
// object a line), the names of its calls, and the forms of its state texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/pipe/json.h"

namespace zivo::desktop {

// The service's calls as the desktop program makes them; any other name fails with
// "unknown call".
namespace call {
inline constexpr std::string_view kConnect = "connect";
inline constexpr std::string_view kDisconnect = "disconnect";
inline constexpr std::string_view kResume = "resume";
inline constexpr std::string_view kPause = "pause";
inline constexpr std::string_view kGetState = "getState";
inline constexpr std::string_view kGetStats = "getStats";
inline constexpr std::string_view kTransport = "transport";
inline constexpr std::string_view kConnectedSince = "connectedSince";
inline constexpr std::string_view kAwgInfo = "awgInfo";
inline constexpr std::string_view kGetUsage = "getUsage";
inline constexpr std::string_view kMemInfo = "memInfo";
inline constexpr std::string_view kNetInfo = "netInfo";
inline constexpr std::string_view kLogs = "logs";
inline constexpr std::string_view kVersion = "version";
inline constexpr std::string_view kGetPublicKey = "getPublicKey";
inline constexpr std::string_view kApiSeed = "apiSeed";
inline constexpr std::string_view kProveKey = "proveKey";
inline constexpr std::string_view kGetProtect = "getProtect";
inline constexpr std::string_view kSetKillSwitch = "setKillSwitch";
inline constexpr std::string_view kSetLanAccess = "setLanAccess";
inline constexpr std::string_view kSetBootConnect = "setBootConnect";
inline constexpr std::string_view kInstallUpdate = "installUpdate";
inline constexpr std::string_view kUpdateStatus = "updateStatus";
}  // namespace call

// One request line: "args" is left out when absent or null.
struct Request {
  std::int64_t id = 0;
  std::string call;
  std::optional<ChannelValue> args;
};

// The line for `request`, ended by a line feed; its members come in byte order: "args", "call",
// "id".
std::string RequestLine(const Request& request);

// A line with an "event" member, whatever its kind. The service sends only {"event": "state",
// "value": <state text>}.
struct Event {
  ChannelValue event;
  ChannelValue value;

  // The state text when this is a state event with a text value.
  std::optional<std::string> State() const;
};

// Any other object: the answer to the request with the same id.
struct Response {
  std::optional<std::int64_t> id;  // none without "id"; 0 when "id" is not an integer
  bool ok = false;                 // true only for a boolean true
  ChannelValue result;             // null when missing
  std::string error;               // empty when missing or not a string
};

// A line from the service, or nothing when it is not a JSON object.
std::optional<std::variant<Event, Response>> ReadServiceLine(std::string_view line);

// The forms of a state text. The first five are connection states (the only answers of
// "getState"); notes and phases are side events of a run.
enum class StateForm {
  kConnecting,
  kConnected,
  kDisconnected,
  kPaused,  // "paused:" + the end in Unix milliseconds
  kError,   // "error:" + a code, possibly empty
  kNote,    // "note:" + an event id
  kPhase,   // "phase:" + a phase name
  kOther,
};

struct StateText {
  StateForm form = StateForm::kOther;
  std::string_view detail;             // the text after the prefix
  std::optional<std::int64_t> end_ms;  // kPaused with a decimal end only

  bool IsConnectionState() const { return form <= StateForm::kError; }
};

// Classifies without copying: `detail` points into `text`.
StateText ClassifyState(std::string_view text);

}  // namespace zivo::desktop
