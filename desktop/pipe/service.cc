/*
 * Encodes requests to the service as single JSON lines, decodes its lines into an event or a
 * response, and splits state texts into a form and a detail. Event::State extracts the text that
 * ClassifyState then reads.
 */
#include "desktop/pipe/service.h"

#include <charconv>
#include <utility>

namespace zivo::desktop {

using toolkit::engine::ChannelMap;

std::string RequestLine(const Request& request) {
  ChannelMap map;
  map.emplace("id", request.id);
  map.emplace("call", request.call);
  // A null args is dropped like an absent one, so both give a line with only "call" and "id".
  if (request.args && !request.args->IsNull())
    map.emplace("args", *request.args);
  std::string line = ToJson(map);
  line += '\n';
  return line;
}

std::optional<std::string> Event::State() const {
  const auto* name = event.If<std::string>();
  const auto* text = value.If<std::string>();
  // Both members must be strings: {"event":"state","value":1} is still an event, but it yields no
  // text.
  if (!name || *name != "state" || !text)
    return std::nullopt;
  return *text;
}

std::optional<std::variant<Event, Response>> ReadServiceLine(std::string_view line) {
  auto parsed = ParseJson(line);
  if (!parsed)
    return std::nullopt;
  auto* map = parsed->If<ChannelMap>();
  if (!map)
    return std::nullopt;
  auto member = [map](const char* key) -> ChannelValue* {
    auto it = map->find(key);
    return it == map->end() ? nullptr : &it->second;
  };
  // Any "event" key wins, even a null one, so {"event":null,"id":3,"ok":true} never reads as a
  // reply.
  if (ChannelValue* event = member("event")) {
    ChannelValue* value = member("value");
    return Event{std::move(*event), value ? std::move(*value) : ChannelValue()};
  }
  Response r;
  if (ChannelValue* ok = member("ok"))
    r.ok = ok->Is<bool>() && ok->Get<bool>();
  if (ChannelValue* error = member("error"); error && error->Is<std::string>())
    r.error = error->Get<std::string>();
  if (ChannelValue* result = member("result"))
    r.result = std::move(*result);
  if (ChannelValue* id = member("id")) {
    // An id that is present but not an integer, such as "7" or 7.0, becomes 0.
    if (const auto* i32 = id->If<std::int32_t>())
      r.id = *i32;
    else if (const auto* i64 = id->If<std::int64_t>())
      r.id = *i64;
    else
      r.id = 0;
  }
  return r;
}

StateText ClassifyState(std::string_view text) {
  if (text == "connecting")
    return {StateForm::kConnecting};
  if (text == "connected")
    return {StateForm::kConnected};
  if (text == "disconnected")
    return {StateForm::kDisconnected};
  struct Prefix {
    std::string_view prefix;
    StateForm form;
  } static constexpr kPrefixes[] = {
      {"paused:", StateForm::kPaused},
      {"error:", StateForm::kError},
      {"note:", StateForm::kNote},
      {"phase:", StateForm::kPhase},
  };
  for (const auto& p : kPrefixes) {
    if (!text.starts_with(p.prefix))
      continue;
    // detail views text, so text must outlive the result.
    StateText s{p.form, text.substr(p.prefix.size())};
    if (p.form == StateForm::kPaused) {
      std::int64_t end = 0;
      // All of detail must be consumed. "17x" stops early and " 5" fails at the space, so both
      // keep kPaused with no end_ms.
      auto [last, ec] = std::from_chars(s.detail.data(), s.detail.data() + s.detail.size(), end);
      if (ec == std::errc() && last == s.detail.data() + s.detail.size())
        s.end_ms = end;
    }
    return s;
  }
  // Wrong case or trailing spaces land here, and the whole text is kept as detail.
  return {StateForm::kOther, text};
}

}  // namespace zivo::desktop
