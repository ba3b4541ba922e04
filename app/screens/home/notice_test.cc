/*
 * Checks the home page's notice helpers and its two cards. Table tests feed rows through
 * splitNoticeTitle, noticeTextFor, noticeTitleAndBody and noticeShowsStatusLink. The fixture tests
 * set a notice or an update offer on the HomeFixture's controller c_ and its store_, mount cards
 * in a Tester, tap them by key, then read the store and the controller back. Each row resets the
 * state it reads, so no row depends on the ones before it.
 */
#include "app/screens/home/notice.h"

#include <optional>
#include <string>
#include <vector>

#include "app/screens/home/home_fixture.h"

namespace zivo::screens {
namespace {

using app::CampaignNotice;
using ui::Tester;

// Positions are zero-based code point indexes of the colon: in "M: x" it stands at 1, and sixty
// letters before it put it at 60, the last position that still yields a title.
TEST(NoticeText, TheTitleIsBeforeAColonAtPositionsOneToSixty) {
  struct Row {
    std::string text;
    NoticeText want;
  };
  const std::string sixty(60, 'a');
  // Code points count, not bytes: sixty two-byte letters still put the colon at 60.
  std::string cyrillic;
  for (int i = 0; i < 60; ++i)
    cyrillic += "д";
  const std::vector<Row> rows{
      {"Maintenance: servers restart tonight", {"Maintenance", "Servers restart tonight"}},
      {":servers restart", {std::nullopt, ":servers restart"}},  // position 0
      {"M: x", {"M", "X"}},                                      // position 1
      {sixty + ": x", {sixty, "X"}},                             // position 60
      {sixty + "a: x", {std::nullopt, sixty + "a: x"}},          // position 61
      {cyrillic + ": y", {cyrillic, "Y"}},
      {"維護\uFF1A今晚重啟", {"維護", "今晚重啟"}},              // the full-width colon
      {"Title:   \t ", {std::nullopt, "Title:   \t "}},          // only white space after
      {"  Note :\u00A0 später mehr ", {"Note", "Später mehr"}},  // trimmed both sides
      {"Tip: ǆungla", {"Tip", "Ǆungla"}},                        // upper, not title case
      {"Tip: e\u0301tape", {"Tip", "E\u0301tape"}},              // the first grapheme
      {"Tip: ß", {"Tip", "SS"}},                                 // root rules widen it
      {"no colon here", {std::nullopt, "no colon here"}},
  };
  for (const Row& r : rows) {
    const NoticeText got = splitNoticeTitle(r.text, "en");
    EXPECT_EQ(got.title, r.want.title) << r.text;
    EXPECT_EQ(got.body, r.want.body) << r.text;
  }
}

// The third row has neither the asked language nor English, so the text that comes first in the
// map, "Hallo", is picked.
TEST(NoticeText, TheLanguageThenEnglishThenTheFirstText) {
  struct Row {
    app::StringMap texts;
    std::string language, want;
  };
  const std::vector<Row> rows{
      {{{"de", "Hallo"}, {"en", "Hello"}}, "de", "Hallo"},
      {{{"de", "Hallo"}, {"en", "Hello"}}, "fr", "Hello"},
      {{{"de", "Hallo"}, {"ru", "Привет"}}, "fr", "Hallo"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(noticeTextFor({.text = r.texts}, r.language), r.want) << r.language;
}

// The body's first letter is upper-cased by the rules of the language the text is in: a Turkish
// text in Turkish, its English fallback in English (en the control).
TEST(NoticeText, TheCaseFollowsTheTextsLanguage) {
  struct Row {
    app::StringMap texts;
    std::string language, wantBody;
  };
  // The window's language does not choose the case rules: an English fallback in a Turkish window
  // gets "In", while a Turkish text in an English window still gets the dotted "İ".
  const std::vector<Row> rows{
      {{{"tr", "Bakım: iki saat sürecek"}, {"en", "Maintenance: in two hours"}},
       "tr",
       "İki saat sürecek"},
      {{{"en", "Maintenance: in two hours"}}, "tr", "In two hours"},
      {{{"tr", "Bakım: iki saat sürecek"}}, "en", "İki saat sürecek"},
      {{{"en", "Maintenance: in two hours"}}, "en", "In two hours"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(noticeTitleAndBody({.text = r.texts}, r.language).body, r.wantBody) << r.language;
}

// Only a warning or critical severity offers the link, and any fromDay or link on the notice takes
// it away.
TEST(NoticeText, TheStatusLinkIsForWarningsWithoutDaysOrLink) {
  struct Row {
    CampaignNotice notice;
    bool want;
  };
  const std::vector<Row> rows{
      {{.severity = "warning"}, true},
      {{.severity = "critical"}, true},
      {{.severity = "info"}, false},
      {{.severity = "warning", .fromDay = 3}, false},
      {{.severity = "critical", .link = "https://example.test/"}, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(noticeShowsStatusLink(r.notice), r.want) << r.notice.severity;
}

class NoticeTest : public HomeFixture {
 protected:
  // A warning with an English text and no days, link or expiry: shown by default and offering
  // "Follow status".
  static CampaignNotice notice(std::string text = "Maintenance: tonight") {
    return {.text = {{"en", std::move(text)}}, .severity = "warning"};
  }
};

TEST_F(NoticeTest, WhichNoticeIsShown) {
  // Seconds, the unit expiresAt is compared in: expiring at now already hides the notice, one
  // second later does not.
  const std::int64_t now = c_.nowMs() / 1000;
  struct Row {
    std::string name;
    std::optional<CampaignNotice> stored;
    bool dismissedBefore;
    bool shown;
  };
  CampaignNotice expired = notice(), linked = notice(), later = notice(), due = notice(),
                 unexpired = notice();
  expired.expiresAt = now;
  unexpired.expiresAt = now + 1;
  linked.link = "https://example.test/";
  // With three days of use counted, fromDay 4 is not yet due and fromDay 3 is.
  later.fromDay = 4;
  due.fromDay = 3;
  const std::vector<Row> rows{
      {"none stored", std::nullopt, false, false},
      {"plain", notice(), false, true},
      {"expired this second", expired, false, false},
      {"not yet expired", unexpired, false, true},
      {"closed before", notice(), true, false},
      {"with a link", linked, false, false},
      {"more days of use than counted", later, false, false},
      {"days of use reached", due, false, true},
  };
  // Three days of use counted, today among them.
  store_->Set("useDays", std::int64_t{3});
  // Today being the last day of use keeps the count at three when activeCampaignNotice records
  // today.
  store_->Set("useDayLast", c_.todayKey());
  for (const Row& r : rows) {
    // Each row starts with its own stored notice and no closed identity, so a row closed earlier
    // does not hide later ones.
    c_.campaignNotice = r.stored;
    store_->Remove(std::string(kNoticeDismissedKey));
    if (r.dismissedBefore)
      store_->Set(std::string(kNoticeDismissedKey), app::AppController::noticeId(*r.stored));
    EXPECT_EQ(activeCampaignNotice(c_).has_value(), r.shown) << r.name;
  }
}

TEST_F(NoticeTest, ClosingTheCardKeepsTheNoticeAwayForAnotherControllerOnTheSameStore) {
  c_.campaignNotice = notice();
  Tester t({460, 300});
  t.mount(framed(ui::WidthBuilder([this](ui::Place&, double) -> ui::ViewRef {
    if (auto n = activeCampaignNotice(c_))
      return NoticeCard(c_, *n);
    return ui::SizedArea(0, 0);
  })));
  ASSERT_TRUE(shown(t, "Maintenance"));
  EXPECT_TRUE(shown(t, "Follow status"));
  int notified = 0;
  c_.addListener([&] { ++notified; });
  ASSERT_TRUE(t.tap(Tester::findKey("noticeClose")));
  // One tap notifies the listeners exactly once.
  EXPECT_EQ(notified, 1);
  ASSERT_TRUE(c_.campaignNotice) << "the stored notice itself stays";
  // Mounting anew rebuilds from activeCampaignNotice, which now returns nothing even though the
  // controller still holds the notice.
  t.mount(framed(ui::Center(activeCampaignNotice(c_) ? NoticeCard(c_, notice()) : ui::ViewRef())));
  EXPECT_FALSE(shown(t, "Maintenance"));

  // A second controller on the same store sees the closed identity; a notice with another text has
  // another identity and shows.
  app::AppController again(bridge_);
  again.prefs = store_.get();
  again.campaignNotice = notice();
  EXPECT_FALSE(activeCampaignNotice(again));
  again.campaignNotice = notice("Maintenance: tomorrow");
  EXPECT_TRUE(activeCampaignNotice(again)) << "other texts are another notice";
  again.dispose();
}

// A notice reads in the direction of its own letters: its English fallback in an Arabic window
// runs left to right from the left, the Arabic text right to left from the right.
TEST_F(NoticeTest, TheTextTakesItsDirectionFromItsOwnLetters) {
  struct Row {
    app::StringMap texts;
    std::string body;
    ui::TextDirection want;
  };
  const std::vector<Row> rows{
      {{{"en", "Servers restart tonight."}}, "Servers restart tonight.", ui::TextDirection::ltr},
      {{{"ar", "ستتم إعادة تشغيل الخوادم الليلة."}, {"en", "Servers restart tonight."}},
       "ستتم إعادة تشغيل الخوادم الليلة.",
       ui::TextDirection::rtl},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    c_.campaignNotice = CampaignNotice{.text = r.texts, .severity = "info"};
    Tester t({460, 300});
    // The window is Arabic for both rows, so the direction comes from the body's own letters, not
    // from the window.
    t.mount(framed(ui::Center(NoticeCard(c_, *c_.campaignNotice)), "ar"));
    auto body = t.one(Tester::findText(r.body));
    ASSERT_TRUE(body);
    const ui::TextLayout* layout = body->node().textLayout();
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->direction(), r.want);
    // Its lines start at the start side of their own direction, across the column's width.
    const ui::Rect ink = layout->inkBounds();
    const double width = body->node().size().width;
    // The smaller gap lies on the start side: the left for left-to-right, the right for
    // right-to-left.
    if (r.want == ui::TextDirection::ltr)
      EXPECT_LT(ink.left(), width - ink.right());
    else
      EXPECT_GT(ink.left(), width - ink.right());
  }
}

TEST_F(NoticeTest, TheBannerOffersTheUpdateThenShowsItsProgressAndCloseSkipsIt) {
  c_.updateOffer = app::UpdateOffer{.version = "2.4.0", .url = "https://dl.test/"};
  c_.updateBundle = "bundle";
  // The host answers installUpdate with success, so the tap can start the update.
  host_.answers["installUpdate"] =
      toolkit::engine::MethodResponse::Success(toolkit::engine::ChannelValue());
  Tester t({460, 200});
  const auto banner = [this] { return framed(ui::Center(UpdateBanner(c_))); };
  t.mount(banner());
  EXPECT_TRUE(shown(t, "New version 2.4.0 is available"));
  ASSERT_TRUE(t.tap(Tester::findKey("updateStart")));
  // Draining the loop runs the work the tap queued; the progress then stands at 0.0.
  loop_.Drain();
  EXPECT_EQ(c_.updateProgress, 0.0);
  t.mount(banner());
  // Once running, the button is gone and a single progress ring stands in its place.
  EXPECT_TRUE(t.all(Tester::findKey("updateStart")).empty());
  EXPECT_EQ(t.all(Tester::findType<ui::ProgressRing>()).size(), 1u);
  // Clearing the progress brings back the offer before the skip is tapped.
  c_.updateProgress.reset();
  ASSERT_TRUE(t.tap(Tester::findKey("updateSkip")));
  // Skipping stores the offered version, and a later mount builds no offer for it.
  EXPECT_EQ(store_->GetString("updateSkipped"), "2.4.0");
  t.mount(banner());
  EXPECT_FALSE(shown(t, "New version 2.4.0 is available"));
}

}  // namespace
}  // namespace zivo::screens
