/*
 * Builds connect reports and keeps the queue of compact outcome entries that is uploaded in
 * batches. sendConnectReport gathers network, transport, awg and app details through the bridge
 * and hands the outcome to recordConnectOutcome, which may append an entry via addConnectReport.
 * It then logs one event with a layered body. The queue lives as JSON text under "reportQueue" in
 * the key-value store, and every change goes through loadReportQueue and saveReportQueue.
 * uploadReportQueue sends it under the queue's busy flag, and after each await the lifetime token
 * is checked so nothing is touched once it has ended.
 */
#include "app/core/reports/reports.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "app/core/choice/choice.h"
#include "app/core/reports/backend.h"
#include "app/core/reports/events.h"
#include "app/core/reports/values.h"
#include "base/bounds/bounds.h"

namespace zivo::app {

namespace internal {

// Strings pass through unchanged; any other value becomes its compact JSON text, so the integer 7
// reads "7".
std::string TextOf(const ChannelValue& value) {
  if (const auto* s = value.If<std::string>())
    return *s;
  return Encode(ToJson(value));
}

// No indentation; invalid UTF-8 is replaced by the replacement character instead of making dump
// throw.
std::string Encode(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ToJson(const ChannelValue& value) {
  using nlohmann::json;
  // Monostate and Custom values become null, lists and maps are converted element by element, and
  // every other alternative goes to the json constructor.
  return std::visit(
      [](const auto& v) -> json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate> ||
                      std::is_same_v<T, toolkit::engine::Custom>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, ChannelList>) {
          json out = json::array();
          for (const ChannelValue& e : v)
            out.push_back(ToJson(e));
          return out;
        } else if constexpr (std::is_same_v<T, ChannelMap>) {
          json out = json::object();
          // Map keys turn into text through TextOf, so a non-string key becomes its JSON text.
          for (const auto& [k, e] : v)
            out[TextOf(k)] = ToJson(e);
          return out;
        } else {
          return json(v);
        }
      },
      value.variant());
}

const ChannelValue* Find(const InfoMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::string TextAt(const InfoMap& map, const std::string& key) {
  const ChannelValue* v = Find(map, key);
  // Missing and null values both read as "".
  return v && !v->IsNull() ? TextOf(*v) : "";
}

// Counts lead bytes (any byte not of the form 10xxxxxx) and cuts just before the (n+1)-th. For 61
// copies of the two-byte é and n = 60, the 61st lead byte sits at index 120, so the first 120
// bytes come back. With n = 0 the lead byte at index 0 gives "". Text of n or fewer code points
// comes back whole.
std::string FirstCodePoints(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      continue;
    if (seen++ == n)
      return text.substr(0, i);
  }
  return text;
}

// Walks back from the end counting lead bytes and cuts at the n-th. For "aé" (bytes 'a', C3, A9)
// and n = 2: A9 is skipped, C3 counts 1, 'a' counts 2, so the whole text returns.
std::string LastCodePoints(const std::string& text, std::size_t n) {
  if (n == 0)
    return "";
  std::size_t seen = 0;
  for (std::size_t i = text.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
      continue;
    if (++seen == n)
      return text.substr(i - 1);
  }
  return text;
}

}  // namespace internal

namespace {

using nlohmann::json;
using namespace internal;

// The allowed values of an entry's transport and result; addConnectReport drops anything else.
constexpr std::array<std::string_view, 3> kTransports = {"awg", "reality", "cdn"};
constexpr std::array<std::string_view, 7> kResults = {
    "ok", "no_handshake", "no_data", "verify_fail", "tcp_reset", "timeout", "fail"};
// At most five "av" names go into device info, each cut to 60 code points.
constexpr std::size_t kAvNames = 5;
constexpr std::size_t kAvNameLength = 60;

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

const ChannelValue* Find(const ChannelMap& map, const std::string& key) {
  // ChannelMap keys are channel values, so the text key is wrapped before lookup.
  auto it = map.find(ChannelValue(key));
  return it == map.end() ? nullptr : &it->second;
}

// An integer beyond the signed 64-bit range is none, not a wrapped value.
std::optional<std::int64_t> JsonInt(const json& object, const char* key) {
  // Floating-point numbers, strings, non-objects and missing keys also give none.
  if (!object.is_object())
    return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer() ||
      (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

// "" unless the key holds a string.
std::string JsonText(const json& object, const char* key) {
  if (!object.is_object())
    return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Clears the busy flag when the upload ends in any way, unless the queue's owner is gone.
struct BusyGuard {
  ReportQueue& queue;
  const LifetimeToken& owner;
  // Built right after busy is raised, so every later co_return clears the flag; once the owner
  // token has ended the flag is left alone.
  ~BusyGuard() {
    if (owner)
      queue.busy = false;
  }
};

}  // namespace

// The postReportBatch closure holds the controller by reference, so the controller must outlive
// the returned backend.
ReportBackend controllerBackend(AppController& controller) {
  return {
      .logEvent = [](std::string name, json body) { logEvent(std::move(name), std::move(body)); },
      .postReportBatch = [&controller](std::string body) -> Task<std::optional<int>> {
        return postReportBatch(controller, std::move(body));
      },
  };
}

std::unique_ptr<ReportQueue> makeReportQueue(toolkit::prefs::KeyValueStore& store) {
  // The clock is read on each call and yields whole seconds of the current loop's epoch
  // milliseconds.
  return std::make_unique<ReportQueue>(store, [] { return CurrentLoop().EpochMs() / 1000; });
}

Task<void> sendConnectReport(AppController& controller, std::string name, json extras) {
  return sendConnectReport(controller, std::move(name), std::move(extras),
                           controllerBackend(controller));
}

Task<void> sendConnectReport(AppController& c, std::string name, json extras,
                             ReportBackend backend) {
  // The token, server and attempt are taken before any await; after each await the report stops if
  // the token has ended.
  const LifetimeToken alive = c.token();
  const std::optional<ServerEntry> server = c.currentServer;
  // The outcome belongs to the attempt current now, whichever attempt is current when the
  // calls below have answered.
  const std::int64_t attempt = c.attemptSeq;
  InfoMap net = co_await c.bridge().netInfo();
  if (!alive)
    co_return;
  const Answer<std::string> transport = co_await c.bridge().transport();
  if (!alive)
    co_return;
  // Without a transport neither an event nor a queue entry is produced; the failure is only
  // logged.
  if (!transport) {
    Log("connect report " + name + ": transport: " + transport.error().Text());
    co_return;
  }
  const bool outcome = name == "connect_ok" || name == "connect_fail";
  json stats = json::object();
  // Notes whose name starts with "awg" also fetch statistics; their decoy reaches the event
  // through reportDeviceInfo, though the rest of stats is merged only for outcomes.
  if (outcome || name.starts_with("awg")) {
    stats = co_await awgReportStats(c.bridge());
    if (!alive)
      co_return;
  }
  // Recorded before "tz" is erased and before appInfo is awaited, so the entry sees the network
  // info as fetched.
  const bool queued =
      recordConnectOutcome(c, name, extras, net, *transport, stats, server, attempt);
  const bool cn = outcome && ServerChoice(c, nullptr).chinaSignal().has_value();
  // Keeps the time zone out of the event body.
  net.erase("tz");
  const InfoMap app = co_await c.bridge().appInfo();
  if (!alive)
    co_return;

  // Layers in order: extras, then network fields (overwriting same-named extras such as "net"),
  // transport, the cn flag, outcome stats, the v1r mark, and device info last.
  json body = extras.is_object() ? extras : json::object();
  for (const auto& [key, value] : net)
    body[key] = ToJson(value);
  body["transport"] = *transport;
  if (cn)
    body["cn"] = 1;
  if (outcome)
    for (const auto& [key, value] : stats.items())
      body[key] = value;
  if (queued)
    body["v1r"] = true;
  // Device fields are written last and win over any earlier key of the same name.
  const json device = reportDeviceInfo(app, net, stats);
  for (const auto& [key, value] : device.items())
    body[key] = value;
  if (backend.logEvent)
    backend.logEvent(name, std::move(body));

  // Only outcome events that queued an entry start an upload, so an awgBlocked note queues without
  // one. The upload runs detached and is not awaited.
  if (queued && outcome && c.reportQueue && backend.postReportBatch)
    spawn(
        uploadReportQueue(*c.reportQueue.get(), backend.postReportBatch, pcDeviceInfo(app), alive));
}

bool recordConnectOutcome(AppController& c, const std::string& name, const json& extras,
                          const InfoMap& netInfo, const std::string& transport, const json& stats,
                          const std::optional<ServerEntry>& given) {
  // Uses the controller's current attemptSeq as the attempt.
  return recordConnectOutcome(c, name, extras, netInfo, transport, stats, given, c.attemptSeq);
}

bool recordConnectOutcome(AppController& c, const std::string& name, const json& extras,
                          const InfoMap& netInfo, const std::string& transport, const json& stats,
                          const std::optional<ServerEntry>& given, std::int64_t attempt) {
  ReportQueue* queue = c.reportQueue.get();
  // Registration is taken from the existence of any store key with the "apiRegistered:" prefix.
  if (!queue || queue->store.Keys("apiRegistered:").empty())
    return false;
  std::optional<ServerEntry> server = given;
  // Without a given server the "server" id in extras is looked up among visibleServers; an unknown
  // id records nothing.
  if (!server) {
    const std::string id = JsonText(extras, "server");
    auto it = std::find_if(c.visibleServers.begin(), c.visibleServers.end(),
                           [&](const ServerEntry& e) { return e.id == id; });
    if (it == c.visibleServers.end())
      return false;
    server = *it;
  }
  // An integer port is taken as is; a floating-point one only when base::WholeWithin accepts it
  // within the int64 range, else 0; a missing or non-numeric port stays 0.
  std::int64_t realityPort = 0;
  if (server->reality && server->reality->is_object())
    if (auto it = server->reality->find("port"); it != server->reality->end() && it->is_number())
      realityPort = it->is_number_integer()
                        ? it->get<std::int64_t>()
                        : base::WholeWithin(it->get<double>(), INT64_MIN, INT64_MAX).value_or(0);

  // awg entries take the port from stats and fall back to the server's port, e.g. 443 when awgInfo
  // gave none; reality entries use realityPort; cdn entries keep port 0, which addConnectReport
  // omits.
  const auto add = [&](const std::string& kind, const std::string& result) {
    std::int64_t port = 0;
    std::string decoy;
    if (kind == "awg") {
      port = JsonInt(stats, "awgPort").value_or(server->port);
      decoy = JsonText(stats, "decoy");
    } else if (kind == "reality") {
      port = realityPort;
    }
    addConnectReport(*queue, kind, result, port, decoy, *server, netInfo);
  };

  // Storing the attempt lets a later errNoResponse failure of the same attempt skip its own awg
  // entry.
  if (name == "awgNoHandshake" || name == "awgBlocked") {
    c.awgOutcomeAttempt = attempt;
    add("awg", name == "awgBlocked" ? "no_data" : "no_handshake");
    return true;
  }
  if (name == "connect_ok") {
    // Any transport other than "awg" and "cdn" is reported as reality, e.g. "xray" gives a reality
    // entry with realityPort.
    add(transport == "awg" ? "awg" : transport == "cdn" ? "cdn" : "reality", "ok");
    return true;
  }
  // Returns true even when an awg note of this attempt already covered it and nothing is added, so
  // the event still carries v1r.
  if (name == "connect_fail" && JsonText(extras, "error") == "errNoResponse") {
    if (server->reality && server->reality->is_object())
      add("reality", "timeout");
    else if (c.awgOutcomeAttempt != attempt)
      add("awg", "no_handshake");
    return true;
  }
  // Other names, including connect_fail with another error, add nothing.
  return false;
}

void addConnectReport(ReportQueue& queue, const std::string& transport, const std::string& result,
                      std::int64_t port, const std::string& decoy, const ServerEntry& server,
                      const InfoMap& netInfo) {
  if (!OneOf(kTransports, transport) || !OneOf(kResults, result))
    return;
  const std::string netText = TextAt(netInfo, "net");
  // Any net value but "mobile" and "wifi", or none, becomes "other"; mccmnc is kept only for
  // mobile.
  const std::string net = netText == "mobile" || netText == "wifi" ? netText : "other";
  json entry = {
      {"ts", queue.epochSeconds()},
      {"entry", server.host},
      {"exit", server.id},
      {"transport", transport},
      {"result", result},
      {"mccmnc", net == "mobile" ? TextAt(netInfo, "mccmnc") : ""},
      {"net", net},
  };
  // A zero or negative port and an empty decoy are left out of the entry.
  if (port > 0)
    entry["port"] = port;
  if (!decoy.empty())
    entry["decoy"] = decoy;
  // The adapter field appears only when netInfo holds a string adapter, normalised through
  // adapterClass; a non-string adapter leaves it out.
  if (const ChannelValue* adapter = Find(netInfo, "adapter"); adapter && adapter->Is<std::string>())
    entry["adapter"] = adapterClass(netInfo);
  // Read, append, write: saveReportQueue drops from the front beyond 50, so a 51st entry pushes
  // out the oldest.
  std::vector<json> list = loadReportQueue(queue);
  list.push_back(std::move(entry));
  saveReportQueue(queue, std::move(list));
}

std::vector<json> loadReportQueue(const ReportQueue& queue) {
  // A missing key reads as "[]"; parsing runs without exceptions, so broken text yields a
  // discarded value that fails the array check.
  const json list =
      json::parse(queue.store.GetString("reportQueue").value_or("[]"), nullptr, false);
  if (!list.is_array())
    return {};
  std::vector<json> out;
  for (const json& e : list) {
    // One non-object element discards the whole queue rather than part of it.
    if (!e.is_object())
      return {};
    out.push_back(e);
  }
  return out;
}

void saveReportQueue(ReportQueue& queue, std::vector<json> list) {
  // Keeps the newest kReportQueueMax by erasing from the front, preserving the oldest-first order.
  if (list.size() > kReportQueueMax)
    list.erase(list.begin(), list.end() - kReportQueueMax);
  queue.store.Set("reportQueue", Encode(json(std::move(list))));
}

Task<std::int64_t> uploadReportQueue(ReportQueue& queue,
                                     std::function<Task<std::optional<int>>(std::string)> send,
                                     json deviceInfo, LifetimeToken owner) {
  // Returns 0 without sending when the owner has ended or another upload is running.
  if (!owner || queue.busy)
    co_return 0;
  queue.busy = true;
  const BusyGuard guard{queue, owner};

  // Entries whose ts age is not below kReportMaxAgeS are dropped, including those without an
  // integer ts; the filtered list is saved before sending, so stale entries are gone whatever the
  // answer.
  const std::int64_t now = queue.epochSeconds();
  std::vector<json> kept;
  for (json& e : loadReportQueue(queue))
    if (base::AgeSince(JsonInt(e, "ts"), now) < kReportMaxAgeS)
      kept.push_back(std::move(e));
  saveReportQueue(queue, kept);
  if (kept.size() > kReportQueueMax)
    kept.erase(kept.begin(), kept.end() - kReportQueueMax);
  if (kept.empty())
    co_return 0;

  // Device keys missing from deviceInfo are sent as "".
  json batch = json::object();
  if (auto tag = queue.store.GetString("netTag"))
    batch["netTag"] = *tag;
  batch["version"] = kReportVersion;
  batch["kind"] = kReportKind;
  for (const char* key : {"os", "arch", "av", "svcVersion"})
    batch[key] = deviceInfo.is_object() && deviceInfo.contains(key) ? deviceInfo[key] : json("");
  batch["items"] = kept;

  const std::optional<int> status = co_await send(Encode(batch));
  // The owner may have ended while waiting; then the queue is not touched and the guard leaves
  // busy set.
  if (!owner)
    co_return 0;
  // No answer, 401, 404, 429 and any 5xx keep every queued entry for a later upload.
  if (!status || *status == 401 || *status == 404 || *status == 429 || *status >= 500)
    co_return 0;

  // Entries only ever join at the end and leave from the front (the 50-entry cut), so what is
  // left of the batch is the queue's head: drop that and nothing else.
  std::vector<json> now_queued = loadReportQueue(queue);
  // Finds the longest head of the current queue that equals the tail of the batch. With [a,b,c]
  // sent and d added meanwhile, [a,b,c,d] matches at 3 and [d] remains. With 50 sent [e0..e49] and
  // one added, the save cut e0, so [e1..e49,new] first matches at 49 and only the new entry stays.
  const std::size_t n = kept.size();
  std::size_t left = std::min(n, now_queued.size());
  while (left > 0 &&
         !std::equal(now_queued.begin(), now_queued.begin() + static_cast<std::ptrdiff_t>(left),
                     kept.end() - static_cast<std::ptrdiff_t>(left)))
    --left;
  now_queued.erase(now_queued.begin(), now_queued.begin() + static_cast<std::ptrdiff_t>(left));
  saveReportQueue(queue, std::move(now_queued));
  // Other statuses such as 204 or 400 still drop the sent entries but count 0 taken; only 200
  // reports n.
  co_return *status == 200 ? static_cast<std::int64_t>(n) : 0;
}

Task<json> awgReportStats(NativeBridge& bridge) {
  const Answer<ChannelMap> info = co_await bridge.awgInfo();
  // Any bridge failure gives an empty object.
  if (!info)
    co_return json::object();
  const ChannelValue* port = Find(*info, "port");
  const std::optional<std::int64_t> p = port ? AnyInteger(*port) : std::nullopt;
  // A missing, non-integer or zero port also gives an empty object, which makes awg entries fall
  // back to the server's port.
  if (!p || *p == 0)
    co_return json::object();
  json out = {{"awgPort", *p}};
  if (const ChannelValue* decoy = Find(*info, "decoy"))
    if (const auto* text = decoy->If<std::string>(); text && !text->empty())
      out["decoy"] = *text;
  // Timing fields are included only when AnyInteger gives an integer for them; text such as "slow"
  // is skipped.
  for (const char* key : {"upMs", "hsMs", "checkMs", "checkRound"})
    if (const ChannelValue* v = Find(*info, key))
      if (auto i = AnyInteger(*v))
        out[key] = *i;
  co_return out;
}

json pcDeviceInfo(const InfoMap& appInfo) {
  json av = json::array();
  // A non-list "av" gives an empty array; only the first five names are kept, each through TextOf
  // and cut to 60 code points.
  if (const ChannelValue* list = Find(appInfo, "av"))
    if (const auto* names = list->If<ChannelList>())
      for (std::size_t i = 0; i < names->size() && i < kAvNames; ++i)
        av.push_back(FirstCodePoints(TextOf((*names)[i]), kAvNameLength));
  const ChannelValue* arch = Find(appInfo, "arch");
  // Only the exact string "arm64" counts as arm; anything else, "aarch64" included, is reported as
  // "x64".
  const bool arm = arch && arch->Is<std::string>() && arch->Get<std::string>() == "arm64";
  return {
      {"kind", kReportKind},
      {"os", TextAt(appInfo, "os")},
      {"arch", arm ? "arm64" : "x64"},
      {"av", std::move(av)},
      {"svcVersion", TextAt(appInfo, "svcVersion")},
  };
}

json reportDeviceInfo(const InfoMap& appInfo, const InfoMap& netInfo, const json& stats) {
  json out = pcDeviceInfo(appInfo);
  // Unlike the queue entry, the event always has an adapter, "other" when netInfo has none.
  out["adapter"] = adapterClass(netInfo);
  if (std::string decoy = JsonText(stats, "decoy"); !decoy.empty())
    out["decoy"] = std::move(decoy);
  return out;
}

std::string adapterClass(const InfoMap& netInfo) {
  const ChannelValue* v = Find(netInfo, "adapter");
  if (v && v->Is<std::string>()) {
    const std::string& a = v->Get<std::string>();
    if (a == "wifi" || a == "ethernet" || a == "hotspot" || a == "mobile")
      return a;
  }
  return "other";
}

}  // namespace zivo::app
