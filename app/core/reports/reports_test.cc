/*
 * Tests connect reports end to end on a test loop: a Rig wires a scripted bridge host, a file
 * store and a controller with its queue. Its backend records logged events and parsed batch bodies
 * while answering uploads with a chosen status. Table-driven cases run each row in a fresh Rig and
 * compare the queue through Brief's compact strings. Uploads that must stay pending wait on a
 * Future that the test sets after draining the loop, which lets it add entries or dispose of the
 * controller mid-request.
 */
#include "app/core/reports/reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"

namespace zivo::app {
namespace {

using nlohmann::json;
using toolkit::engine::MethodResponse;

// Server(true) gives a reality object with port 8443, which reality entries use; the plain server
// has only port 443 for the awg fallback.
ServerEntry Server(bool reality) {
  ServerEntry e;
  e.id = "de1";
  e.host = "192.0.2.7";
  e.port = 443;
  if (reality)
    e.reality = json{{"port", 8443}, {"sni", "x"}};
  return e;
}

// "transport/result/port/decoy" of each entry, "-" for an absent optional field.
std::string Brief(const std::vector<json>& list) {
  std::string out;
  for (const json& e : list) {
    if (!out.empty())
      out += " ";
    out += e.value("transport", "?") + "/" + e.value("result", "?") + "/" +
           (e.contains("port") ? std::to_string(e["port"].get<std::int64_t>()) : "-") + "/" +
           e.value("decoy", "-");
  }
  return out;
}

// A controller on a scripted host with the queue in place; the backend records what it gets.
struct Rig {
  Rig() {
    store = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    c.prefs = store.get();
    c.reportQueue.Set(makeReportQueue(*store));
    // Defaults every case starts from: "tz" is present to check it is stripped from the event, and
    // upMs is text so awgReportStats must drop it.
    host.answers["netInfo"] = MethodResponse::Success(
        ChannelMap{{"net", "wifi"}, {"adapter", "wifi"}, {"tz", "Europe/Berlin"}});
    host.answers["transport"] = MethodResponse::Success("awg");
    host.answers["awgInfo"] = MethodResponse::Success(
        ChannelMap{{"port", std::int64_t{51820}}, {"decoy", "d1"}, {"hsMs", 12}, {"upMs", "slow"}});
    host.answers["appInfo"] = MethodResponse::Success(
        ChannelMap{{"os", "Debian 12"}, {"arch", "x86_64"}, {"svcVersion", "1.2"}});
  }
  ReportQueue& queue() { return *c.reportQueue.get(); }
  std::vector<json> Queue() { return loadReportQueue(queue()); }
  std::int64_t Now() { return c.nowMs() / 1000; }
  ReportBackend Backend() {
    return {.logEvent = [this](std::string name, json body) { events.emplace_back(name, body); },
            .postReportBatch = [this](std::string body) -> Task<std::optional<int>> {
              batches.push_back(json::parse(body));
              // The default status is none, so queued entries remain after an outcome's upload and
              // Queue() still shows them.
              co_return status;
            }};
  }
  void Report(const std::string& name, json extras = json::object()) {
    ASSERT_TRUE(loop.Run(sendConnectReport(c, name, std::move(extras), Backend())));
  }
  std::int64_t Upload() {
    // A run that yields no value fails the expectation and reads as -1.
    auto sent = loop.Run(uploadReportQueue(queue(), Backend().postReportBatch,
                                           json{{"os", "Debian 12"}}, c.token()));
    EXPECT_TRUE(sent);
    return sent.value_or(-1);
  }
  // `n` fresh entries whose "exit" is "e0", "e1", ...
  void Seed(int n, std::int64_t ts) {
    std::vector<json> list;
    for (int i = 0; i < n; ++i)
      list.push_back({{"ts", ts}, {"exit", "e" + std::to_string(i)}});
    saveReportQueue(queue(), list);
  }

  // Members are built in declaration order: bridge refers to host and events_source, and c to
  // bridge, so they must stay below them.
  TestLoop loop;
  ScriptedHost host;
  StateEvents events_source{nullptr, nullptr};
  NativeBridge bridge{host, events_source};
  std::unique_ptr<toolkit::prefs::FileStore> store;
  AppController c{bridge};
  std::vector<std::pair<std::string, json>> events;
  std::vector<json> batches;
  std::optional<int> status;  // none: no base answered, so the queue keeps what was sent
};

TEST(ConnectReports, OutcomesBecomeQueueEntries) {
  struct Row {
    const char* trace;
    bool registered;
    bool reality;
    const char* transport;
    ChannelMap awgInfo;
    std::vector<std::pair<std::string, json>> reports;  // in order, the last one is checked
    std::string queue;
    std::size_t batches;
    bool v1r;
  };
  const json noResponse = {{"error", "errNoResponse"}};
  const ChannelMap stats = {{"port", 51820}, {"decoy", "d1"}};
  // In "awgInfo without a port", port 0 empties the stats, so the entry falls back to the server's
  // 443 and has no decoy; in "ok over cdn" the cdn entry gets no port.
  const Row rows[] = {
      {"never registered", false, false, "awg", stats, {{"connect_ok", {}}}, "", 0, false},
      {"ok over awg", true, false, "awg", stats, {{"connect_ok", {}}}, "awg/ok/51820/d1", 1, true},
      {"awgInfo without a port: the server's own",
       true,
       false,
       "awg",
       {{"port", 0}},
       {{"connect_ok", {}}},
       "awg/ok/443/-",
       1,
       true},
      {"ok over cdn", true, true, "cdn", stats, {{"connect_ok", {}}}, "cdn/ok/-/-", 1, true},
      {"ok over another transport is reality",
       true,
       true,
       "xray",
       stats,
       {{"connect_ok", {}}},
       "reality/ok/8443/-",
       1,
       true},
      {"no response after a handshake note: the note only",
       true,
       false,
       "awg",
       stats,
       {{"awgNoHandshake", {}}, {"connect_fail", noResponse}},
       "awg/no_handshake/51820/d1",
       1,
       true},
      {"no response without a note",
       true,
       false,
       "awg",
       stats,
       {{"connect_fail", noResponse}},
       "awg/no_handshake/51820/d1",
       1,
       true},
      {"no response with reality",
       true,
       true,
       "awg",
       stats,
       {{"connect_fail", noResponse}},
       "reality/timeout/8443/-",
       1,
       true},
      {"another error",
       true,
       false,
       "awg",
       stats,
       {{"connect_fail", {{"error", "errTunnelPc"}}}},
       "",
       0,
       false},
      {"a blocked note queues but does not upload",
       true,
       false,
       "awg",
       stats,
       {{"awgBlocked", {}}},
       "awg/no_data/51820/d1",
       0,
       true},
      {"other notes are events only",
       true,
       false,
       "awg",
       stats,
       {{"approved_check", {}}},
       "",
       0,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.trace);
    Rig rig;
    // Registration is only the existence of an "apiRegistered:" key; its value is not read.
    if (r.registered)
      rig.store->Set("apiRegistered:K", true);
    rig.c.currentServer = Server(r.reality);
    rig.host.answers["transport"] = MethodResponse::Success(r.transport);
    rig.host.answers["awgInfo"] = MethodResponse::Success(r.awgInfo);
    for (const auto& [name, extras] : r.reports)
      rig.Report(name, extras);
    EXPECT_EQ(Brief(rig.Queue()), r.queue);
    // Each queued outcome spawns one upload, but an awgBlocked note queues without uploading and
    // unregistered rows never upload.
    EXPECT_EQ(rig.batches.size(), r.batches);
    ASSERT_EQ(rig.events.size(), r.reports.size());
    // Only the last report's event is checked; earlier notes in a row are events too.
    const json& body = rig.events.back().second;
    EXPECT_EQ(body.contains("v1r"), r.v1r);
    EXPECT_FALSE(body.contains("tz"));
    EXPECT_EQ(body["transport"], r.transport);
    EXPECT_EQ(body["adapter"], "wifi");
  }
}

TEST(ConnectReports, TheEventBodyLayersExtrasNetworkStatsAndDevice) {
  Rig rig;
  rig.c.currentServer = Server(false);
  // The extras' "net" is overwritten by netInfo's, and no v1r appears since the store has no
  // registration key.
  rig.Report("connect_ok", {{"server", "de1"}, {"net", "overwritten"}, {"ms", 800}});
  ASSERT_EQ(rig.events.size(), 1u);
  // arch "x86_64" reports as "x64", av is empty because appInfo has none, and upMs is absent
  // because it was text.
  EXPECT_EQ(rig.events[0].second,
            json::parse(R"({"server":"de1","net":"wifi","ms":800,"adapter":"wifi",
              "transport":"awg","awgPort":51820,"decoy":"d1","hsMs":12,"kind":"pc",
              "os":"Debian 12","arch":"x64","av":[],"svcVersion":"1.2"})"));
  // A note that is not an outcome carries no statistics, though it asked for them.
  rig.Report("awgRetry");
  // The decoy still arrives through reportDeviceInfo, which reads it from the fetched stats.
  EXPECT_FALSE(rig.events[1].second.contains("awgPort"));
  EXPECT_EQ(rig.events[1].second["decoy"], "d1");
}

TEST(ConnectReports, UploadAnswersDecideWhatStays) {
  struct Row {
    std::optional<int> status;
    std::int64_t taken;
    std::size_t left;
  };
  // 200 takes all five; 204 and 400 clear the queue yet count 0; 429, 401, 404, 5xx and no answer
  // keep all five.
  const Row rows[] = {{200, 5, 0}, {204, 0, 0}, {400, 0, 0}, {429, 0, 5},         {401, 0, 5},
                      {404, 0, 5}, {500, 0, 5}, {503, 0, 5}, {std::nullopt, 0, 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status ? std::to_string(*r.status) : "none");
    Rig rig;
    rig.store->Set("netTag", std::string("t1"));
    rig.Seed(5, rig.Now());
    rig.status = r.status;
    EXPECT_EQ(rig.Upload(), r.taken);
    EXPECT_EQ(rig.Queue().size(), r.left);
    ASSERT_EQ(rig.batches.size(), 1u);
    EXPECT_EQ(rig.batches[0]["items"].size(), 5u);
    EXPECT_EQ(rig.batches[0]["netTag"], "t1");
    EXPECT_EQ(rig.batches[0]["version"], kReportVersion);
    EXPECT_EQ(rig.batches[0]["kind"], "pc");
    // The guard clears busy on every path once the upload returns.
    EXPECT_FALSE(rig.queue().busy);
  }
}

TEST(ConnectReports, TheQueueKeepsFiftyEntriesOfThreeDays) {
  Rig rig;
  // An undecodable queue counts as empty and is overwritten by the next save.
  rig.store->Set("reportQueue", std::string("{not a list"));
  EXPECT_TRUE(rig.Queue().empty());
  // 51 additions with the queue capped at 50 drop the first, e0, leaving e1 to e50.
  for (int i = 0; i < 51; ++i) {
    ServerEntry s = Server(false);
    s.id = "e" + std::to_string(i);
    addConnectReport(rig.queue(), "awg", "ok", 0, "", s, {});
  }
  const std::vector<json> list = rig.Queue();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front()["exit"], "e1");
  EXPECT_EQ(list.back()["exit"], "e50");
  // Port 0 is left out and the empty netInfo gives net "other".
  EXPECT_FALSE(list.back().contains("port"));
  EXPECT_EQ(list.back()["net"], "other");
  // Entries outside the sets never join.
  addConnectReport(rig.queue(), "wg", "ok", 1, "", Server(false), {});
  addConnectReport(rig.queue(), "awg", "slow", 1, "", Server(false), {});
  EXPECT_EQ(rig.Queue().back()["exit"], "e50");

  // Age 259'199 is under the three days and stays; 259'200 is not, and the entry without ts is
  // dropped too.
  saveReportQueue(rig.queue(), {{{"ts", rig.Now() - 259'199}, {"exit", "young"}},
                                {{"ts", rig.Now() - 259'200}, {"exit", "old"}},
                                {{"exit", "no time"}}});
  // 429 keeps the queue, so what remains is the list filtered and saved before sending.
  rig.status = 429;
  EXPECT_EQ(rig.Upload(), 0);
  ASSERT_EQ(rig.batches.size(), 1u);
  EXPECT_EQ(rig.batches[0]["items"], json::parse(R"([{"ts":1699740801,"exit":"young"}])"));
  EXPECT_EQ(rig.Queue().size(), 1u);
}

// A time that is no time of the past (damaged, or after a clock set back) is as old as 1970:
// past the three days, so the entry goes before the upload.
TEST(ConnectReports, QueuedTimesOutOfRangeAreDropped) {
  Rig rig;
  const std::int64_t now = rig.Now();
  std::vector<json> queued = {{{"ts", now}, {"exit", "now"}}};
  // Covers the int64 extremes, negative and future times, UINT64_MAX (which JsonInt rejects as
  // beyond int64) and doubles (which are not integers); all of them leave before sending.
  for (const json& ts : {json(INT64_MIN), json(INT64_MAX), json(-1), json(now + 1),
                         json(now + 365 * 86'400), json(UINT64_MAX), json(1e300), json(-1e300)})
    queued.push_back({{"ts", ts}, {"exit", ts.dump()}});
  saveReportQueue(rig.queue(), queued);
  // 429 keeps the queue, so Queue() shows exactly what survived the filtering.
  rig.status = 429;
  EXPECT_EQ(rig.Upload(), 0);
  ASSERT_EQ(rig.batches.size(), 1u);
  EXPECT_EQ(rig.batches[0]["items"], json::array({queued[0]}));
  EXPECT_EQ(rig.Queue(), std::vector<json>{queued[0]});
}

TEST(ConnectReports, TheNetworkShapesAnEntry) {
  struct Row {
    InfoMap net;
    const char* want;  // net, mccmnc, adapter
  };
  // Mobile keeps mccmnc and wifi blanks it; an unknown net and adapter both become "other"; a
  // non-string adapter leaves the field out, shown as "-".
  const Row rows[] = {
      {{{"net", "mobile"}, {"mccmnc", "25001"}, {"adapter", "mobile"}}, "mobile|25001|mobile"},
      {{{"net", "wifi"}, {"mccmnc", "25001"}, {"adapter", "wifi"}}, "wifi||wifi"},
      {{{"net", "ethernet"}, {"adapter", "tunnel"}}, "other||other"},
      {{{"net", "mobile"}, {"adapter", 3}}, "mobile||-"},
  };
  for (const Row& r : rows) {
    Rig rig;
    addConnectReport(rig.queue(), "awg", "ok", 0, "", Server(false), r.net);
    const json e = rig.Queue().at(0);
    EXPECT_EQ(e["net"].get<std::string>() + "|" + e["mccmnc"].get<std::string>() + "|" +
                  e.value("adapter", "-"),
              r.want);
  }
}

TEST(ConnectReports, EntriesAddedDuringTheUploadStay) {
  struct Row {
    int queued;  // before the upload
    std::int64_t taken;
  };
  // With 50 queued, the entry added meanwhile pushes the oldest sent one out of the queue.
  for (const Row& r : {Row{3, 3}, Row{50, 50}}) {
    SCOPED_TRACE(r.queued);
    Rig rig;
    // With 50 seeded, the entry added during the request makes the save cut the oldest, e0, so the
    // upload matches 49 entries at the queue's head and removes them, leaving only the new one
    // while still counting 50 taken.
    rig.Seed(r.queued, rig.Now());
    Future<std::optional<int>> answer;
    const std::function<Task<std::optional<int>>(std::string)> send =
        [&answer](std::string) -> Task<std::optional<int>> { co_return co_await answer; };
    std::optional<std::int64_t> taken;
    spawn([](Rig& rig, const std::function<Task<std::optional<int>>(std::string)>& send,
             std::optional<std::int64_t>& taken) -> Task<void> {
      taken = co_await uploadReportQueue(rig.queue(), send, json::object(), rig.c.token());
    }(rig, send, taken));
    // Drain runs the upload up to the pending answer, so busy stays raised.
    rig.loop.Drain();
    EXPECT_TRUE(rig.queue().busy);
    // A second upload meanwhile does nothing.
    EXPECT_EQ(rig.Upload(), 0);
    // The Rig's own backend would have recorded a batch; none shows the busy flag stopped the
    // second upload before sending.
    EXPECT_TRUE(rig.batches.empty());
    addConnectReport(rig.queue(), "awg", "ok", 0, "", Server(false), {});
    answer.Set(200);
    rig.loop.Drain();
    EXPECT_EQ(taken, r.taken);
    EXPECT_EQ(Brief(rig.Queue()), "awg/ok/-/-");
  }
}

TEST(ConnectReports, AnUploadThatOutlivesItsControllerTouchesNothing) {
  Rig rig;
  rig.Seed(2, rig.Now());
  Future<std::optional<int>> answer;
  const std::function<Task<std::optional<int>>(std::string)> send =
      [&answer](std::string) -> Task<std::optional<int>> { co_return co_await answer; };
  spawn(uploadReportQueue(rig.queue(), send, json::object(), rig.c.token()));
  rig.loop.Drain();
  // Ends the controller's token while the request is pending, so after the answer the upload
  // returns before removing anything and both entries stay.
  rig.c.dispose();
  answer.Set(200);
  rig.loop.Drain();
  EXPECT_EQ(rig.Queue().size(), 2u);
}

TEST(ConnectReports, DeviceInfoOfTheDesktop) {
  // 61 'a' bytes are cut to 60, and 61 two-byte é are cut to 120 bytes, that is 60 code points.
  const std::string long_a(61, 'a');
  std::string long_e;
  for (int i = 0; i < 61; ++i)
    long_e += "\xC3\xA9";  // é: two bytes each
  // The integer 7 becomes "7" through TextOf and "sixth" falls past the five-name limit.
  const InfoMap app = {
      {"arch", "arm64"},
      {"av", ChannelList{long_a, long_e, "b", 7, "d", "sixth"}},
  };
  const json info = pcDeviceInfo(app);
  EXPECT_EQ(info["arch"], "arm64");
  EXPECT_EQ(info["os"], "");
  EXPECT_EQ(info["svcVersion"], "");
  ASSERT_EQ(info["av"].size(), 5u);
  EXPECT_EQ(info["av"][0], std::string(60, 'a'));
  EXPECT_EQ(info["av"][1], long_e.substr(0, 120));
  EXPECT_EQ(info["av"][3], "7");
  EXPECT_EQ(info["av"][4], "d");
  // "aarch64" is not "arm64", so it reports x64; "av" as plain text rather than a list gives an
  // empty array.
  EXPECT_EQ(pcDeviceInfo({{"arch", "aarch64"}, {"av", "Defender"}}),
            json::parse(R"({"kind":"pc","os":"","arch":"x64","av":[],"svcVersion":""})"));
}

}  // namespace
}  // namespace zivo::app
