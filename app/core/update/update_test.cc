/*
 * Tests the update entry parser and the controller's update flow: offers, skipping, the periodic
 * check and install progress. The fixture wires an AppController to a scripted host and a
 * virtual-time TestLoop. It replaces the envelope fetch with one built from `announced_`, records
 * every updateProgress the listener sees in `shown_`, and captures log lines in `log_`. Each test
 * scripts the host's answers to appInfo, updateStatus and installUpdate, then advances virtual
 * time so the controller's 500 ms polls and six-hour checks run.
 */
#include "app/core/update/update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"

namespace zivo::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using toolkit::engine::MethodResponse;

// Sixty-four lowercase hex characters, the digest shape the parser accepts; the "capital digest"
// and "short digest" rows each break exactly one of these two properties.
const std::string kDigest(64, 'a');

// A complete windows exe entry for build 49, version 1.4; `changes` is a JSON merge patch, so a
// null value deletes that key (the "no type" and "no version" rows) and any other value replaces
// it.
json Entry(json changes = json::object()) {
  json e = {{"type", "exe"}, {"sha256", kDigest},
            {"size", 1000},  {"urls", {"https://dl.example/z.exe"}},
            {"build", 49},   {"version", "1.4"}};
  e.merge_patch(changes);
  return e;
}
// Wraps one entry as app.abis[abi] under kind "app", the layout both the parser and the fixture's
// fake fetch read.
json Payload(json entry, const std::string& abi = "windows-x64") {
  return {{"kind", "app"}, {"app", {{"abis", {{abi, std::move(entry)}}}}}};
}

TEST(ParseAppUpdateEntry, AcceptsOnlyACompleteEntryOfTheAbi) {
  struct Row {
    const char* name;
    json payload;
    std::string abi;
    bool allowHttp;
    std::optional<AppUpdateEntry> want;
  };
  // What the default Entry() must parse to; rows expecting a variant copy it through `with` and
  // change one field.
  const AppUpdateEntry good{49, "1.4", kDigest, 1000, {"https://dl.example/z.exe"}};
  auto with = [&](auto change) {
    AppUpdateEntry e = good;
    change(e);
    return e;
  };
  // The rows expect these rules: https URLs are kept in order, and with allowHttp plain http is
  // kept too while non-strings and other schemes are dropped; the digest must be 64 lowercase
  // characters; on windows only type exe passes, elsewhere type may be absent; size must be a
  // positive integer; build may be a real (49.9 gives 49, 1e300 saturates to int64 max) but not
  // text; a missing version gives "" and a numeric one its text.
  const Row rows[] = {
      {"complete", Payload(Entry()), "windows-x64", false, good},
      {"other abi", Payload(Entry()), "windows-arm64", false, std::nullopt},
      {"http only", Payload(Entry({{"urls", {"http://dl.example/z.exe"}}})), "windows-x64", false,
       std::nullopt},
      {"http allowed", Payload(Entry({{"urls", {"http://a/z", 7, "ftp://b/z"}}})), "windows-x64",
       true, with([](AppUpdateEntry& e) { e.urls = {"http://a/z"}; })},
      {"https kept in order",
       Payload(Entry({{"urls", {"http://a/z", "https://b/z", "https://c/z"}}})), "windows-x64",
       false, with([](AppUpdateEntry& e) {
         e.urls = {"https://b/z", "https://c/z"};
       })},
      {"capital digest", Payload(Entry({{"sha256", std::string(64, 'A')}})), "windows-x64", false,
       std::nullopt},
      {"short digest", Payload(Entry({{"sha256", std::string(63, 'a')}})), "windows-x64", false,
       std::nullopt},
      {"msi", Payload(Entry({{"type", "msi"}})), "windows-x64", false, std::nullopt},
      {"no type on another platform", Payload(Entry({{"type", nullptr}}), "linux-x64"), "linux-x64",
       false, good},
      {"size 0", Payload(Entry({{"size", 0}})), "windows-x64", false, std::nullopt},
      {"size real", Payload(Entry({{"size", 1000.0}})), "windows-x64", false, std::nullopt},
      {"build text", Payload(Entry({{"build", "49"}})), "windows-x64", false, std::nullopt},
      {"build real truncated", Payload(Entry({{"build", 49.9}})), "windows-x64", false, good},
      {"build huge saturates", Payload(Entry({{"build", 1e300}})), "windows-x64", false,
       with([](AppUpdateEntry& e) { e.build = std::numeric_limits<std::int64_t>::max(); })},
      {"no version", Payload(Entry({{"version", nullptr}})), "windows-x64", false,
       with([](AppUpdateEntry& e) { e.version = ""; })},
      {"numeric version", Payload(Entry({{"version", 14}})), "windows-x64", false,
       with([](AppUpdateEntry& e) { e.version = "14"; })},
      {"abis not an object", json{{"app", {{"abis", json::array()}}}}, "windows-x64", false,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The trace names the row in any failure message, since all rows share one test.
    EXPECT_EQ(parseAppUpdateEntry(row.payload, row.abi, row.allowHttp), row.want);
  }
}

class UpdateTest : public ::testing::Test {
 public:
  UpdateTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    c_.prefs = store_.get();
    // Runs on every controller notification, so `shown_` is the sequence of progress values the UI
    // would have drawn, none included.
    c_.addListener([this] { shown_.push_back(c_.updateProgress); });
    // Counts every fetch; with nothing announced it yields none, otherwise an envelope whose text
    // is "envelope " plus the build's text, so tests can tell which bundle was kept and later
    // sent.
    c_.fetchLatestAppEnvelope = [this]() -> Task<std::optional<SignedEnvelope>> {
      ++fetches_;
      if (!announced_)
        co_return std::nullopt;
      co_return SignedEnvelope{"envelope " + TextForm((*announced_)["build"]),
                               Payload(*announced_)};
    };
    SetLogSink([this](const std::string& line) { log_ += line + "\n"; });
  }
  ~UpdateTest() override {
    // A run still polling ends at its next turn once the controller is gone.
    c_.dispose();
    loop_.Advance(1s);
    // Unhooks the sink so no later log line writes into this fixture's `log_` after it is
    // destroyed.
    SetLogSink({});
  }

  // The build the host reports through appInfo; a ChannelValue so rows can give text, a number or
  // nothing.
  void Installed(ChannelValue build) {
    host_.answers["appInfo"] = MethodResponse::Success(ChannelMap{{"build", std::move(build)}});
  }
  void Check() { loop_.Run(checkForUpdate(c_)); }
  // Every later updateStatus poll gets this answer; error is always "download", which the failure
  // log lines carry, and progress is left out unless given.
  void Status(const std::string& state, std::optional<double> progress = std::nullopt) {
    ChannelMap m{{"state", state}, {"error", "download"}};
    if (progress)
      m["progress"] = *progress;
    host_.answers["updateStatus"] = MethodResponse::Success(std::move(m));
  }
  // Makes every updateStatus poll fail, modelling a host that stops answering.
  void Silent() { host_.answers["updateStatus"] = MethodResponse::Error("unavailable"); }
  // An offer of build 49 standing, then the update button.
  void StartOffered() {
    Installed("48");
    announced_ = Entry();
    Check();
    ASSERT_TRUE(c_.updateOffer);
    host_.answers["installUpdate"] = MethodResponse::Success({});
    // Cleared so expectations see only the values from the run that startUpdate begins.
    shown_.clear();
    startUpdate(c_);
    loop_.Drain();
  }

  TestLoop loop_;
  ScriptedHost host_;
  StateEvents events_{nullptr, nullptr};
  NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  AppController c_{bridge_};
  // The entry the fake fetch serves; none means nothing is announced.
  std::optional<json> announced_;
  int fetches_ = 0;
  std::vector<std::optional<double>> shown_;
  std::string log_;
};

TEST_F(UpdateTest, OffersOnlyANewerBuildThatWasNotSkipped) {
  struct Row {
    const char* name;
    ChannelValue installed;
    json announced;
    std::optional<std::string> skipped;
    bool offered;
  };
  // "unreadable build" is not offered even against build 1'000'000, and a skip of 1.4 does not
  // block 1.5.
  const Row rows[] = {
      {"newer", "48", Entry(), {}, true},
      {"same build", "48", Entry({{"build", 48}}), {}, false},
      {"installed as a number", std::int64_t{48}, Entry(), {}, true},
      {"unreadable build", "48a", Entry({{"build", 1'000'000}}), {}, false},
      {"no build", ChannelValue(), Entry(), {}, false},
      {"skipped version", "48", Entry(), "1.4", false},
      {"a later version than the skipped one", "48", Entry({{"version", "1.5"}}), "1.4", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture is shared by all rows, so the offer and any stored skip are reset before each
    // one.
    c_.updateOffer.reset();
    store_->Remove("updateSkipped");
    if (row.skipped)
      store_->Set("updateSkipped", *row.skipped);
    Installed(row.installed);
    announced_ = row.announced;
    Check();
    EXPECT_EQ(c_.updateOffer.has_value(), row.offered);
    if (row.offered) {
      EXPECT_EQ(c_.updateOffer->url, "https://dl.example/z.exe");
      EXPECT_EQ(c_.updateBundle, "envelope " + TextForm(row.announced["build"]));
    }
  }
}

// Skipping stores the version and clears offer and entry; the same version then stays hidden,
// while a different one is offered.
TEST_F(UpdateTest, ASkippedVersionIsNeverOfferedAgain) {
  Installed("48");
  announced_ = Entry();
  Check();
  ASSERT_TRUE(c_.updateOffer);
  skipUpdate(c_);
  EXPECT_FALSE(c_.updateOffer);
  EXPECT_FALSE(c_.updateEntry);
  EXPECT_EQ(store_->GetString("updateSkipped"), "1.4");
  Check();
  EXPECT_FALSE(c_.updateOffer);
  announced_ = Entry({{"build", 50}, {"version", "1.5"}});
  Check();
  ASSERT_TRUE(c_.updateOffer);
  EXPECT_EQ(c_.updateOffer->version, "1.5");
}

// The first fetch is the direct check; the second comes exactly at 6 h, not 1 s earlier; after
// dispose no further fetch runs.
TEST_F(UpdateTest, ChecksAgainEverySixHoursUntilDisposed) {
  Installed("48");
  Check();
  EXPECT_EQ(fetches_, 1);
  loop_.Advance(6h - 1s);
  EXPECT_EQ(fetches_, 1);
  loop_.Advance(1s);
  EXPECT_EQ(fetches_, 2);
  loop_.Advance(6h);
  EXPECT_EQ(fetches_, 3);
  c_.dispose();
  loop_.Advance(6h);
  EXPECT_EQ(fetches_, 3);
}

// A run shows 0 at once and sends the kept bundle text to installUpdate.
TEST_F(UpdateTest, ProgressIsShownInSteps) {
  StartOffered();
  ASSERT_EQ(host_.sent.back().first, "installUpdate");
  EXPECT_EQ(host_.sent.back().second, (ChannelMap{{"bundle", "envelope 49"}}));
  EXPECT_EQ(shown_, (std::vector<std::optional<double>>{0.0}));
  // A second press while it runs starts nothing.
  startUpdate(c_);
  loop_.Drain();
  EXPECT_EQ(std::ranges::count(host_.Methods(), "installUpdate"), 1);
  for (double p : {0.013, 0.031, 0.04, 0.052}) {
    Status("downloading", p);
    loop_.Advance(500ms);
  }
  Status("downloading");  // no progress: 0
  loop_.Advance(500ms);
  Status("verifying", 0.2);
  loop_.Advance(500ms);
  // Of the four downloading values only 0.031 and 0.052 reach the list; a downloading answer
  // without progress shows 0, and verifying shows 1.0 whatever its progress.
  EXPECT_EQ(shown_, (std::vector<std::optional<double>>{0.0, 0.031, 0.052, 0.0, 1.0}));
}

TEST_F(UpdateTest, ARunEndsOnRefusalFailureSilenceOrDeadline) {
  struct Row {
    const char* name;
    std::function<void(UpdateTest&)> play;
    const char* log;
  };
  // Each row ends a run its own way: "refused" through an installUpdate error, "failed" and "idle"
  // through a status answer, then one of two timeouts. An empty log prefix accepts any log.
  const Row rows[] = {
      {"refused",
       [](UpdateTest& t) {
         t.host_.answers["installUpdate"] = MethodResponse::Error("refused", "not newer");
         startUpdate(t.c_);
         t.loop_.Drain();
       },
       "update refused: "},
      {"failed",
       [](UpdateTest& t) {
         t.Status("failed");
         t.loop_.Advance(500ms);
       },
       "update failed: download\n"},
      {"idle",
       [](UpdateTest& t) {
         t.Status("idle");
         t.loop_.Advance(500ms);
       },
       "update failed: download\n"},
      {"silent for 180 s",
       [](UpdateTest& t) {
         t.Silent();
         t.loop_.Advance(500ms);  // the first unanswered poll
         // The first silent poll plus 359 more polls of 500 ms is 179.5 s of silence, so the run
         // still stands until the next poll reaches 180 s.
         for (int i = 0; i < 359; ++i)
           t.loop_.Advance(500ms);
         EXPECT_TRUE(t.c_.updateProgress) << "still within 180 s";
         t.loop_.Advance(500ms);
       },
       ""},
      {"deadline",
       [](UpdateTest& t) {
         t.Status("installing");
         // 4200 polls of 500 ms: 35 minutes of "installing" answers, with no silence involved.
         for (int i = 0; i < 35 * 120; ++i)
           t.loop_.Advance(500ms);
       },
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.clear();
    c_.updateProgress.reset();
    // The refused row only needs an offer, because it sets its own installUpdate answer before
    // starting.
    if (std::string(row.name) == "refused") {
      Installed("48");
      announced_ = Entry();
      Check();
    } else {
      StartOffered();
    }
    row.play(*this);
    EXPECT_FALSE(c_.updateProgress);
    EXPECT_TRUE(log_.starts_with(row.log)) << log_;
    // The offer stays, so the button can start it again.
    EXPECT_TRUE(c_.updateOffer);
  }
}

// The silence count restarts on any answer: 0.5 + 170 s of silence, one answer, then 175 s more
// would pass 180 s if counted from the first silence, but the run stays.
TEST_F(UpdateTest, AnAnswerAfter170SilentSecondsRestartsTheCount) {
  StartOffered();
  Silent();
  for (int i = 0; i < 341; ++i)  // the first silent poll, then 170 s more
    loop_.Advance(500ms);
  Status("installing");
  loop_.Advance(500ms);
  Silent();
  for (int i = 0; i < 350; ++i)  // 175 s: past 180 s of the first silence, not of this one
    loop_.Advance(500ms);
  EXPECT_TRUE(c_.updateProgress);
}

}  // namespace
}  // namespace zivo::app
