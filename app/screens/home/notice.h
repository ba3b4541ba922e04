// The two cards at the top of the home page's status column: the backend's notice, which the
// user may close for good, and the offer of a newer version of the application. Notice texts
// come from outside and are shown as plain text. UI thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/core/controller/controller.h"
#include "app/core/records/records.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The stored key of the closed notice's identity (AppController::noticeId).
inline constexpr std::string_view kNoticeDismissedKey = "noticeDismissed";

// Where "Follow status" leads: the build's status page.
std::string_view statusPageUrl();

// The notice to show now: the stored one unless it has expired, was closed, carries a link (not
// shown on the desktop) or asks for more days of use than counted so far (the count records
// today as a day of use).
std::optional<app::CampaignNotice> activeCampaignNotice(app::AppController& controller);

// Stores the held notice's identity as closed and notifies; nothing without a notice.
void dismissNotice(app::AppController& controller);

// The text in `language`, else in English, else the first of the notice's texts.
std::string noticeTextFor(const app::CampaignNotice& notice, std::string_view language);
// The language of the text noticeTextFor picks: the one its case changes follow.
std::string noticeLanguageFor(const app::CampaignNotice& notice, std::string_view language);

struct NoticeText {
  std::optional<std::string> title;
  std::string body;
  friend bool operator==(const NoticeText&, const NoticeText&) = default;
};

// A title before the first colon (":" or "：") when that colon stands at a code point from 1 to
// 60 and something other than white space follows it; the title and the body are then trimmed
// and the body's first grapheme upper-cased by the rules of `language`, the text's own. Otherwise
// the whole text, unchanged, is the body.
NoticeText splitNoticeTitle(std::string_view text, std::string_view language);
NoticeText noticeTitleAndBody(const app::CampaignNotice& notice, std::string_view language);

// The card offers "Follow status": a warning or critical notice without days of use or link.
bool noticeShowsStatusLink(const app::CampaignNotice& notice);

// The notice in the colour of its level, its close button keyed "noticeClose" and the status
// button "noticeStatus". The controller is borrowed.
class NoticeCard : public ui::StatelessView {
 public:
  NoticeCard(app::AppController& controller, app::CampaignNotice notice)
      : controller(&controller), notice(std::move(notice)) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
  app::CampaignNotice notice;
};

// The update offer, nothing without one: the "Update" button (key "updateStart") until the update
// runs, then its progress ring; the close button (key "updateSkip") skips the version.
class UpdateBanner : public ui::StatelessView {
 public:
  explicit UpdateBanner(app::AppController& controller) : controller(&controller) {}
  ui::ViewRef build(ui::Place& place) const override;

  app::AppController* controller;
};

}  // namespace zivo::screens
