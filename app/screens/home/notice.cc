/*
 * Decides which campaign notice the home page shows, and builds the notice card and the update
 * banner. activeCampaignNotice filters the controller's notice by expiry, a stored dismissal, a
 * link and a day of use. dismissNotice stores the notice's id and announces the change, so the
 * next build drops the notice. The text is chosen by language, then split into a title before an
 * early colon and a capitalized body. The card reads that text in its own script's direction, and
 * the banner swaps its start button for a progress ring once an update runs.
 */
#include "app/screens/home/notice.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <utility>

#include "app/core/async/loop.h"
#include "app/core/async/task.h"
#include "app/core/update/update.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/format.h"
#include "app/screens/theme/theme.h"
#include "app/screens/theme/unicode.h"
#include "toolkit/ui/curves.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {

using namespace ui;
using app::AppController;
using app::CampaignNotice;

namespace {

// Without the white space (any Unicode white space) at either end.
icu::UnicodeString trimmed(const icu::UnicodeString& u) {
  // Steps by code points, so a surrogate pair is tested as one character; an empty or all-white
  // string gives an empty result.
  int32_t begin = 0, end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin)))
    begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t before = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(before)))
      break;
    end = before;
  }
  return icu::UnicodeString(u, begin, end - begin);
}

// The first grapheme upper-cased by the rules of `language`, the rest as it is.
icu::UnicodeString capitalized(const icu::UnicodeString& u, std::string_view language) {
  if (u.isEmpty())
    return u;
  // One code point is the end used if the break iterator cannot be created.
  int32_t end = u.moveIndex32(0, 1);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale's grapheme breaks keep a base letter with its combining marks, so the pair is
  // upper-cased as one unit.
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), err));
  if (U_SUCCESS(err)) {
    graphemes->setText(u);
    if (const int32_t next = graphemes->following(0); next != icu::BreakIterator::DONE)
      end = next;
  }
  // Only the first grapheme goes through upperCase with `language`; the rest keeps its case.
  return unicode(upperCase(utf8(icu::UnicodeString(u, 0, end)), language)) +
         icu::UnicodeString(u, end);
}

// Spawned by the status link's tap; a failure to open is only logged.
app::Task<void> openStatusPage(AppController& c) {
  const app::Answer<bool> opened = co_await c.bridge().openUrl(std::string(statusPageUrl()));
  if (!opened)
    app::Log("status page: " + opened.error().Text());
}

}  // namespace

std::string_view statusPageUrl() {
  return ZIVO_STATUS_URL;
}

std::optional<CampaignNotice> activeCampaignNotice(AppController& c) {
  if (!c.campaignNotice)
    return std::nullopt;
  const CampaignNotice& n = *c.campaignNotice;
  if (c.noticeExpired(n))
    return std::nullopt;
  // A dismissal hides only the notice whose id was stored, so a notice with another id shows
  // again; without prefs no dismissal is read.
  if (c.prefs && c.prefs->GetString(std::string(kNoticeDismissedKey)) == AppController::noticeId(n))
    return std::nullopt;
  // A notice with a link never comes through here.
  if (n.link)
    return std::nullopt;
  // Held back while countUseDays() is below fromDay.
  if (n.fromDay && c.countUseDays() < *n.fromDay)
    return std::nullopt;
  return n;
}

void dismissNotice(AppController& c) {
  if (!c.campaignNotice)
    return;
  // Without prefs nothing is stored and the notice stays, though the page still rebuilds.
  if (c.prefs)
    c.prefs->Set(std::string(kNoticeDismissedKey), AppController::noticeId(*c.campaignNotice));
  c.notifyChanged();
}

// Tries the app's language, then English; failing both, the map's first entry. On an empty map it
// returns the app's language, and noticeTextFor then gives an empty text.
std::string noticeLanguageFor(const CampaignNotice& notice, std::string_view language) {
  for (std::string_view code : {language, std::string_view("en")})
    if (notice.text.contains(std::string(code)))
      return std::string(code);
  return notice.text.empty() ? std::string(language) : notice.text.begin()->first;
}

std::string noticeTextFor(const CampaignNotice& notice, std::string_view language) {
  const auto it = notice.text.find(noticeLanguageFor(notice, language));
  return it == notice.text.end() ? std::string() : it->second;
}

NoticeText splitNoticeTitle(std::string_view text, std::string_view language) {
  const icu::UnicodeString u = unicode(text);
  int32_t at = 0;
  // Scans code points 0 to 60 for a colon, ASCII or full-width, and only the first one decides.
  // "Maintenance: servers…" has its colon at 11, giving the title "Maintenance" and the body
  // "Servers…". A colon at 0, an empty body after it, or no colon within 61 code points leaves the
  // whole text as the body, with no title.
  for (int32_t position = 0; at < u.length() && position <= 60;
       at = u.moveIndex32(at, 1), ++position) {
    const UChar32 ch = u.char32At(at);
    if (ch != U':' && ch != U'\uFF1A')
      continue;
    if (position == 0)
      break;
    const icu::UnicodeString body = trimmed(icu::UnicodeString(u, u.moveIndex32(at, 1)));
    if (body.isEmpty())
      break;
    return {utf8(trimmed(icu::UnicodeString(u, 0, at))), utf8(capitalized(body, language))};
  }
  return {std::nullopt, std::string(text)};
}

NoticeText noticeTitleAndBody(const CampaignNotice& notice, std::string_view language) {
  // Capitalizes by the language actually chosen for the text, so an English fallback follows
  // English rules in any window.
  return splitNoticeTitle(noticeTextFor(notice, language), noticeLanguageFor(notice, language));
}

bool noticeShowsStatusLink(const CampaignNotice& notice) {
  // Any severity but info gets the link, but never a day-gated or linked notice.
  return notice.severity != "info" && !notice.fromDay && !notice.link;
}

ViewRef NoticeCard::build(Place& place) const {
  AppController& c = *controller;
  const Theme& th = themeOf(place);
  const bool dark = th.brightness == Brightness::dark;
  Color tone = th.colors.primary;
  std::string icon = "campaign_outlined";
  // Any severity other than critical or warning keeps the primary colour and the campaign icon.
  if (notice.severity == "critical") {
    tone = th.colors.error;
    icon = "error_outline_rounded";
  } else if (notice.severity == "warning") {
    tone = kAccent;
    icon = "warning_amber_rounded";
  }
  const NoticeText text = noticeTitleAndBody(notice, appLocaleOf(place).languageCode);
  // A notice may come in another language than the app's (its English fallback in an Arabic
  // window): it reads in the direction of its own letters, the title with it, and starts at its
  // own start side, so its lines take the column's whole width.
  const TextOptions own{.direction =
                            contentDirection(text.title ? *text.title + text.body : text.body)};
  const auto fullWidth = [](ViewRef t) { return SizedArea(kInfinity, std::nullopt, std::move(t)); };

  std::vector<ViewRef> column;
  if (text.title) {
    column.push_back(fullWidth(
        Text(*text.title,
             {.size = 14.5, .weight = 700, .lineHeight = 1.3, .color = th.colors.onSurface}, own)));
    column.push_back(SizedArea({}, 3));
  }
  // Under a title the body is dimmed to 80 opacity; alone it takes the full text colour.
  column.push_back(fullWidth(
      Text(text.body,
           {.size = 14,
            .lineHeight = 1.4,
            .color = text.title ? th.colors.onSurface.atOpacity(80) : th.colors.onSurface},
           own)));
  if (noticeShowsStatusLink(notice)) {
    // In the light theme the label is the tone mixed a quarter toward black; in the dark theme it
    // is the tone itself.
    const Color label = dark ? tone : lerp(tone, Color::rgb(0x000000), 0.25);
    column.push_back(SizedArea({}, 10));
    column.push_back(keyed(
        "noticeStatus",
        Pressable(
            {.onTap = [&c] { app::spawn(openStatusPage(c)); },
             .ring = FocusRing{.radii = Radii::all(99)}},
            Decorated({.fill = tone.atOpacity(dark ? 22 : 15), .radii = Radii::all(99)},
                      Padding(Insets::symmetric(14, 7),
                              Row({Text(localizedText(place, "followStatus"),
                                        {.size = 13.5, .weight = 700, .color = label},
                                        {.maxLines = 1, .ellipsis = true, .softWrap = false}),
                                   SizedArea(4, {}), Icon("arrow_forward_rounded", 16, label)},
                                  {.mainSize = MainSize::min}))))));
  }

  // The fill mixes the card colour with the tone, 10% light and 14% dark; the close button goes
  // through dismissNotice.
  return Decorated(
      {.fill = lerp(cardColor(place), tone, dark ? 0.14 : 0.10), .radii = Radii::all(18)},
      Padding(DirectionalInsets{14, 14, 4, 14},
              Row({Decorated({.fill = tone.atOpacity(dark ? 22 : 16), .circle = true},
                             SizedArea(36, 36, Center(Icon(icon, 20, tone)))),
                   SizedArea(12, {}),
                   Flexed(Padding(DirectionalInsets{0, 1, 0, 0},
                                  Column(std::move(column), {.mainSize = MainSize::min,
                                                             .crossAlign = CrossAlign::start}))),
                   keyed("noticeClose", IconButton("close_rounded", [&c] { dismissNotice(c); },
                                                   {.tooltip = localizedText(place, "close"),
                                                    .iconSize = 18,
                                                    .color = mutedTextColor(place)}))},
                  {.crossAlign = CrossAlign::start})));
}

ViewRef UpdateBanner::build(Place& place) const {
  AppController& c = *controller;
  // With no offer the banner is a 0 × 0 box and takes no room.
  if (!c.updateOffer)
    return SizedArea(0, 0);
  const Theme& th = themeOf(place);
  ViewRef action;
  // Once progress exists, the start button gives way to the ring, so the banner offers no second
  // start.
  if (c.updateProgress)
    action = Padding(Insets::symmetric(14, 0),
                     SizedArea(22, 22, ProgressRing(*c.updateProgress, 22, 2.5, kConnectedGreen)));
  else
    action = keyed("updateStart",
                   Pressable({.onTap = [&c] { app::startUpdate(c); },
                              .ring = FocusRing{.radii = Radii::all(8)}},
                             Padding(Insets::symmetric(12, 8),
                                     Text(localizedText(place, "update"),
                                          {.size = 14, .weight = 700, .color = kConnectedGreen},
                                          {.maxLines = 1, .softWrap = false}))));
  return AppCard(
      Row({Icon("system_update_rounded", 22, kConnectedGreen), SizedArea(10, {}),
           Flexed(Text(localizedText(place, "updateAvailable", {c.updateOffer->version}),
                       {.size = 13.5, .weight = 600, .color = th.colors.onSurface},
                       {.maxLines = 2, .ellipsis = true})),
           std::move(action),
           keyed("updateSkip", IconButton("close_rounded", [&c] { app::skipUpdate(c); },
                                          {.tooltip = localizedText(place, "close"),
                                           .iconSize = 18,
                                           .color = mutedTextColor(place)}))}),
      {.padding = DirectionalInsets{12, 8, 4, 8}, .border = kConnectedGreen.atOpacity(60)});
}

}  // namespace zivo::screens
