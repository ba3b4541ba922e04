/*
 * Checks the account screens in two ways. The pure parts (the move code, the legal texts and legal
 * body) are checked against tables of inputs. The flows are checked through AccountFlowTest, which
 * mounts a theme, a locale and a Navigator over a Home view that records its Place. In that
 * fixture the controller's restoreAccount records each code and suspends on a future the test
 * settles, so each test chooses when the server answers and what it says. pump drains the loop and
 * advances two frames so results and the rebuilds they cause are both seen.
 */
#include "app/screens/account/account.h"

#include <gtest/gtest.h>

#include <deque>

#include "app/core/async/test_loop.h"
#include "app/core/bridge/scripted_host.h"
#include "app/core/net/fake_http.h"
#include "app/core/reports/events.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/theme.h"
#include "toolkit/prefs/prefs.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using ui::Tester;

// This base is passed to initReporting and forms the URL of the scripted crash reply.
constexpr char kBase[] = "https://acct.test";

TEST(Account, MoveCodeAsSent) {
  struct Row {
    const char* typed;
    std::optional<std::string> sent;
  };
  // Each row pairs a typed text with the code expected to be sent, or none.
  const Row rows[] = {
      {"abcd -efgh -ijkl", "abcdefghijkl"},  // separators gone, small letters kept
      {"ABCD-EFGH-IJKL", "ABCDEFGHIJKL"},
      {" AB\tCD\u00A0EF\u2003GH-IJ\nKL ", "ABCDEFGHIJKL"},  // any white space
      {"ABCD-EFGH-IJK", std::nullopt},                      // 11
      {"ABCD-EFGH-IJKLM", std::nullopt},                    // 13
      {"АБВГ-ДЕЖЗ-ИЙКЛ", "АБВГДЕЖЗИЙКЛ"},                   // characters, not bytes
      {"", std::nullopt},
  };
  for (const Row& r : rows)
    EXPECT_EQ(moveAccountCode(r.typed), r.sent) << r.typed;
}

// The legal page's lines: a heading needs "# ", blank lines go, the date line ends the page.
class LegalBody : public ui::StatelessView {
 public:
  explicit LegalBody(std::string text) : text(std::move(text)) {}
  ui::ViewRef build(ui::Place& place) const override {
    return ui::Column(legalPageBody(place, text, "DATE"), {.mainSize = ui::MainSize::min});
  }
  std::string text;
};

TEST(Account, LegalTexts) {
  for (const char* language : {"en", "de", "uk", "ru"}) {
    const bool russian = std::string_view(language) == "ru";
    EXPECT_EQ(legalDateLine(language),
              russian ? "Последнее обновление: декабрь 2026" : "Last updated: December 2026")
        << language;
    for (bool privacy : {true, false})
      EXPECT_EQ(legalText(privacy, language), legalText(privacy, russian ? "ru" : "en"))
          << language << " " << privacy;
  }
  EXPECT_NE(legalText(true, "ru"), legalText(true, "en"));
  EXPECT_NE(legalText(false, "en"), legalText(true, "en"));

  Tester t({400, 600});
  // Trimming turns "  # Title" into a size-16 heading. "#x" stays a size-14 paragraph, the line of
  // spaces is skipped, "plain  " keeps its trailing spaces, "# " becomes an empty heading, and the
  // final newline adds nothing.
  t.mount(LegalBody("\n  # Title\n#x\n   \nplain  \n# \nend\n"));
  std::vector<std::pair<std::string, double>> texts;
  for (const ui::Found& f : t.all(Tester::findType<ui::Text>()))
    texts.emplace_back(f.as<ui::Text>()->text, f.as<ui::Text>()->style.size);
  const std::vector<std::pair<std::string, double>> want = {
      {"Title", 16}, {"#x", 14}, {"plain  ", 14}, {"", 16}, {"end", 14}, {"DATE", 12}};
  EXPECT_EQ(texts, want);
}

// The app's frame as far as these flows need it: theme, texts and a Navigator over a home view
// whose place starts the flows.
class AccountFlowTest : public ::testing::Test {
 protected:
  AccountFlowTest() {
    store_ = toolkit::prefs::FileStore::Open("", nullptr, nullptr);
    controller_.prefs = store_.get();
    // Records the code and suspends on a future kept in answers_, so the call returns only when
    // answer settles it.
    controller_.restoreAccount = [this](std::string code) -> app::Task<std::optional<std::string>> {
      sent_.push_back(code);
      app::Future<std::optional<std::string>> answer;
      answers_.push_back(answer);
      co_return co_await answer;
    };
  }
  // Settles every open call with a failure and drains the loop, so no coroutine is left suspended
  // on a future when the fixture's members are destroyed.
  ~AccountFlowTest() override {
    for (auto& answer : answers_)
      answer.Set(std::string("errSignupUnreachable"));
    loop_.Drain();
  }
  void mount(std::string language = "en") {
    t_.mount(ui::ThemeScope<ui::Theme>(
        std::make_shared<const ui::Theme>(buildTheme(ui::Brightness::light)),
        appLocaleScope(std::move(language), ui::Navigator(Home(&home_), &nav_))));
    settle();
  }
  void settle() { ASSERT_TRUE(t_.settle()); }
  // Two rounds of drain and frame: loop work that finishes a call, then the frame for the rebuild
  // that work asked for, twice over.
  void pump() {
    loop_.Drain();
    t_.pump(std::chrono::milliseconds(16));
    loop_.Drain();
    t_.pump(std::chrono::milliseconds(16));
  }
  bool shown(const std::string& key) const { return t_.one(Tester::findKey(key)).has_value(); }
  bool showsText(const std::string& text) const { return !t_.all(Tester::findText(text)).empty(); }
  // The field is tapped first so it has focus before the text is entered.
  void openMoveDialog(const std::string& typed) {
    showMoveAccountDialog(*home_, controller_);
    settle();
    ASSERT_TRUE(t_.tap(Tester::findKey("moveCode")));
    t_.pump();
    ASSERT_TRUE(t_.enterText(typed));
    t_.pump();
  }
  void apply() {
    ASSERT_TRUE(t_.tap(Tester::findKey("moveApply")));
    pump();
  }
  // Answers the oldest open call, then lets the results and the rebuild settle.
  void answer(std::optional<std::string> failure) {
    ASSERT_FALSE(answers_.empty());
    answers_.front().Set(std::move(failure));
    answers_.pop_front();
    pump();
    settle();
  }

  class Home : public ui::StatelessView {
   public:
    explicit Home(ui::Place** out) : out(out) {}
    ui::ViewRef build(ui::Place& place) const override {
      *out = &place;
      return ui::Text("home");
    }
    ui::Place** out;
  };

  app::TestLoop loop_;
  app::ScriptedHost host_;
  app::StateEvents events_{nullptr, nullptr};
  app::NativeBridge bridge_{host_, events_};
  std::unique_ptr<toolkit::prefs::FileStore> store_;
  app::AppController controller_{bridge_};
  std::vector<std::string> sent_;
  std::deque<app::Future<std::optional<std::string>>> answers_;
  ui::NavigatorHandle nav_;
  ui::Place* home_ = nullptr;
  Tester t_{{1000, 660}};
};

TEST_F(AccountFlowTest, AppliesACodeTypedWithSeparatorsOnce) {
  mount();
  openMoveDialog("abcd -efgh -ijkl");
  apply();
  // The second press hits a button with no tap handler while busy, so only one code is sent.
  apply();  // disabled while busy
  // The separators are gone and the lower-case letters are kept.
  EXPECT_EQ(sent_, std::vector<std::string>{"abcdefghijkl"});
  answer(std::nullopt);
  EXPECT_FALSE(shown("moveCode"));
  EXPECT_TRUE(showsText("Account moved to this PC"));
}

TEST_F(AccountFlowTest, ElevenCharactersDoNothing) {
  mount();
  openMoveDialog("ABCD-EFGH-IJK");
  apply();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(shown("moveCode"));
  // An 11-character code sends nothing and shows no error.
  EXPECT_FALSE(showsText("Code not found. Check it and try again."));
}

TEST_F(AccountFlowTest, AFailedMoveKeepsTheDialogForAnotherTry) {
  mount();
  openMoveDialog("ABCD EFGH IJKL");
  apply();
  // "restoreUnknown" is the key whose English text is checked below.
  answer(std::string("restoreUnknown"));
  EXPECT_TRUE(shown("moveCode"));
  EXPECT_TRUE(showsText("Code not found. Check it and try again."));
  apply();  // enabled again, the code as typed
  EXPECT_EQ(sent_, (std::vector<std::string>{"ABCDEFGHIJKL", "ABCDEFGHIJKL"}));
  // Applying again makes the entry busy, which clears the old error.
  EXPECT_FALSE(showsText("Code not found. Check it and try again."));
  answer(std::nullopt);
  EXPECT_FALSE(shown("moveCode"));
}

TEST_F(AccountFlowTest, ADialogClosedMidCallShowsNothing) {
  mount();
  openMoveDialog("ABCD-EFGH-IJKL");
  apply();
  // Popping the dialog mid-call disposes its state. The later success then neither pops another
  // route (the depth stays 0) nor shows a toast.
  ASSERT_TRUE(nav_.pop());
  settle();
  answer(std::nullopt);
  EXPECT_FALSE(showsText("Account moved to this PC"));
  EXPECT_EQ(nav_.depth(), 0);
}

TEST_F(AccountFlowTest, Report) {
  struct Row {
    std::string trace;
    std::string button;
    std::optional<int> status;  // the report base's answer; none: no report base
    bool sent;
    std::string toast;  // "" for none
  };
  const Row rows[] = {
      {"cancelled", "reportCancel", 200, false, ""},
      {"no report base", "reportSend", std::nullopt, false,
       "Couldn’t send the report. Check your internet and try again."},
      {"refused", "reportSend", 500, true,
       "Couldn’t send the report. Check your internet and try again."},
      {"taken", "reportSend", 200, true, "Report sent. Your ID: {}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.trace);
    app::ScriptedHttp http;
    app::Reporter reporter(http);
    app::SetReporter(&reporter);
    // Without a report base, reporting still starts, but the send fails without a request, so the
    // failure toast appears and http.sent stays empty.
    ASSERT_TRUE(app::initReporting(
        *store_, r.status ? std::optional<std::string>(kBase) : std::nullopt, std::nullopt));
    if (r.status)
      http.replies[std::string("POST ") + kBase + "/crash"] = {{*r.status, ""}};
    mount();
    reportProblem(*home_, controller_);
    settle();
    ASSERT_TRUE(t_.tap(Tester::findKey("reportNote")));
    // A note of only spaces is trimmed to the empty note before it is sent.
    ASSERT_TRUE(t_.enterText("   "));
    ASSERT_TRUE(t_.tap(Tester::findKey(r.button)));
    pump();
    EXPECT_FALSE(shown("reportNote"));
    EXPECT_EQ(showsText("Sending report…"), r.button == "reportSend");
    t_.pump(std::chrono::milliseconds(500));  // that toast makes way for the answer's
    settle();
    ASSERT_EQ(http.sent.size(), r.sent ? 1u : 0u);
    if (r.sent) {  // a note of spaces goes as the empty note
      EXPECT_EQ(nlohmann::json::parse(http.sent[0].body.value_or("{}"))["body"]["note"], "");
    }
    // The short install id is 6 characters and replaces "{}" in the expected toast.
    const std::string id = controller_.shortInstallId();
    EXPECT_EQ(id.size(), 6u);
    std::string toast = r.toast;
    if (const std::size_t at = toast.find("{}"); at != std::string::npos)
      toast.replace(at, 2, id);
    if (!toast.empty()) {
      EXPECT_TRUE(showsText(toast)) << toast;
    }
    // Five seconds let the answer's toast go away before the next row. Reporting is ended and the
    // reporter removed each time, because a new one is made per row.
    t_.pump(std::chrono::seconds(5));
    settle();
    app::endReporting();
    app::SetReporter(nullptr);
  }
}

TEST_F(AccountFlowTest, Copies) {
  mount();
  controller_.devicePublicKey = "dGhlIHdob2xlIGtleQ==";
  copyDeviceId(*home_, controller_);
  settle();
  EXPECT_EQ(t_.memoryClipboard().GetText(), "dGhlIHdob2xlIGtleQ==");
  EXPECT_TRUE(showsText("ID copied"));

  // controller_.restoreCode is not set yet, so a toast is shown instead of the sheet.
  showRestoreCode(*home_, controller_);  // no profile applied yet
  settle();
  EXPECT_FALSE(shown("restoreCodeCard"));
  EXPECT_TRUE(showsText("Couldn't reach the server to register this device."));

  controller_.restoreCode = "K7QM-2XRP-9WDA";
  for (const char* control : {"restoreCodeCard", "restoreCodeCopy"}) {
    // The clipboard is emptied so each control's copy is checked on its own.
    t_.memoryClipboard().SetText("");
    // The sheet is opened only on the first pass. The check at the end of each pass confirms a tap
    // leaves it open.
    if (!shown("restoreCodeCard")) {
      showRestoreCode(*home_, controller_);
      settle();
    }
    // The code stands in the middle of its card, as the title does above it, not of the width
    // the copy icon leaves.
    const base::Result<ui::Rect> card = t_.rectOf(Tester::findKey("restoreCodeCard"));
    const base::Result<ui::Rect> codeText = t_.rectOf(Tester::findText("K7QM-2XRP-9WDA"));
    ASSERT_TRUE(card && codeText);
    EXPECT_NEAR(codeText->center().x, card->center().x, 0.5);
    ASSERT_TRUE(t_.tap(Tester::findKey(control))) << control;
    settle();
    EXPECT_EQ(t_.memoryClipboard().GetText(), "K7QM-2XRP-9WDA") << control;
    EXPECT_TRUE(showsText("Code copied")) << control;
    EXPECT_TRUE(shown("restoreCodeCard")) << control;  // the sheet stays
  }
}

TEST_F(AccountFlowTest, LegalPagesInRussianOnlyForRussian) {
  // "de" falls back to the English texts.
  for (const char* language : {"ru", "de"}) {
    mount(language);
    openPrivacyPolicy(*home_);
    settle();
    const bool russian = std::string_view(language) == "ru";
    EXPECT_TRUE(
        showsText(russian ? "Последнее обновление: декабрь 2026" : "Last updated: December 2026"))
        << language;
    ASSERT_TRUE(nav_.pop());
    settle();
  }
}

TEST_F(AccountFlowTest, SupportChatOpensItsLink) {
  mount();
  openSupportChat(controller_);
  loop_.Drain();
  // Only the method sent to the host is checked, not the link it carried.
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].first, "openUrl");
}

}  // namespace
}  // namespace zivo::screens
