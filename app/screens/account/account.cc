/*
 * Builds the account and support views and runs their two asynchronous flows, the problem report
 * and the account move. Each flow is a coroutine that is started and not awaited. It keeps a
 * FlowPlace instead of the Place it came from, so it shows toasts only while the Navigator is
 * attached and the controller is alive. Routes are closed through closeOnce, so two presses pop a
 * route only once. The move dialog keeps its busy flag and error in a CodeEntry, and a Lifetime
 * ended on dispose, so a call that returns after the dialog has gone changes nothing. Every copy
 * goes to the clipboard of the tree's host.
 */
#include "app/screens/account/account.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <any>
#include <cstdint>
#include <utility>

#include "app/core/async/task.h"
#include "app/core/reports/events.h"
#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"
#include "app/screens/theme/theme.h"
#include "base/error/error.h"
#include "toolkit/ui/ui.h"
#include "toolkit/window/clipboard.h"

#ifndef ZIVO_SUPPORT_URL
#error "ZIVO_SUPPORT_URL comes from the build"
#endif

namespace zivo::screens {

using namespace ui;

namespace {

// The label and progress ring of the apply button are drawn in white on the amber fill.
constexpr Color kWhite = Color::rgb(0xFFFFFF);

// The clipboard every copy goes through: the one of the host that shows the tree.
bool putOnClipboard(Place& place, std::string_view text) {
  // Gives false when the tree has no host or the host has no clipboard. The callers ignore the
  // result and show their toast anyway.
  TreeHost* host = place.tree().host();
  window::Clipboard* clipboard = host ? host->clipboard() : nullptr;
  return clipboard && clipboard->SetText(text);
}

// What a flow keeps of the place it was started from once that place may be gone: the Navigator
// for its toasts, the language of its texts and the controller's lifetime.
struct FlowPlace {
  // The Navigator, language and controller token are taken when the flow starts, because the Place
  // reference may no longer be valid after the flow's awaits.
  explicit FlowPlace(Place& place, const app::AppController& controller)
      : nav(Navigator::of(place)),
        language(appLocaleOf(place).languageCode),
        controller(controller.token()) {}
  // All three must hold. If no Navigator was found above the place, nav is null and every toast is
  // skipped.
  bool shown() const { return nav && nav->attached() && controller.alive(); }
  void toast(std::string_view key, TextArgs args = {}) const {
    if (shown())
      nav->showToast(localizedText(language, key, args));
  }

  NavigatorHandle* nav;
  std::string language;
  app::LifetimeToken controller;
};

// Removes the six ASCII white-space characters from both ends: "  a b \n" gives "a b", and a text
// of spaces only gives the empty string.
std::string trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos)
    return {};
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

// A route popped without a bool counts as false, the same as pop(false).
bool routeSaidTrue(const std::any& value) {
  const bool* yes = std::any_cast<bool>(&value);
  return yes && *yes;
}

// Closes the dialog's route once: a second press while it fades out would close the route
// under it.
std::function<void(bool)> closeOnce(NavigatorHandle* nav) {
  // Every copy of the returned function shares this flag, so cancel, send and a repeated press
  // together pop the route once.
  auto closed = std::make_shared<bool>(false);
  return [nav, closed](bool result) {
    if (nav && !std::exchange(*closed, true))
      nav->pop(result);
  };
}

// The arguments are taken by value so they stay in the coroutine frame across its awaits. The note
// is shared with the dialog's builder, so the typed text can still be read after the route has
// popped.
app::Task<void> runProblemReport(FlowPlace at, app::AppController* controller,
                                 std::shared_ptr<TextEditingController> note,
                                 std::function<void(bool)> close) {
  Route route = dialogRoute(
      [note, close](Place&) -> ViewRef { return SendReportDialog(*note, close); }, "reportDialog");
  // Suspends until the route pops. The result is the bool the dialog passed to close.
  const std::any result = co_await at.nav->push(std::move(route));
  // Stops without a toast when the dialog was cancelled, or when the Navigator left or the
  // controller ended while the dialog was open.
  if (!routeSaidTrue(result) || !at.shown())
    co_return;
  at.toast("reportSending");
  // No value means success. Otherwise the value is a text key, and toast localizes it in the
  // language taken at the start.
  const std::optional<std::string> failure =
      co_await app::buildProblemReport(*controller, trimmed(note->text()));
  if (!failure)
    at.toast("reportSent", {controller->shortInstallId()});
  else
    at.toast(*failure);
}

}  // namespace

// --- problem report ---

void reportProblem(Place& place, app::AppController& controller) {
  FlowPlace at(place, controller);
  // With no Navigator above the place there is nowhere to push the dialog, so nothing starts.
  if (!at.nav)
    return;
  std::function<void(bool)> close = closeOnce(at.nav);
  // The FlowPlace is moved into the coroutine, which app::spawn runs on its own. This function
  // returns before the dialog is answered.
  app::spawn(runProblemReport(std::move(at), &controller, std::make_shared<TextEditingController>(),
                              std::move(close)));
}

ViewRef SendReportDialog::build(Place& place) const {
  // The field's maxLength comes from app::kReportNoteMax, and the counter shows how much of it is
  // used.
  ViewRef content = Column(
      {Text(localizedText(place, "sendReportBody"),
            {.size = 13.5, .lineHeight = 1.35, .color = mutedTextColor(place)}),
       SizedArea(0, 12),
       keyed("reportNote", TextField(*note, {.hint = localizedText(place, "sendReportHint"),
                                             .outlined = true,
                                             .counter = true,
                                             .maxLength = static_cast<int>(app::kReportNoteMax),
                                             .maxLines = 3,
                                             .autofocus = true}))},
      {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
  // Both buttons capture their own copy of close. The copies share closeOnce's flag, so only the
  // first press pops the route.
  std::function<void(bool)> done = close;
  return AlertDialog(
      localizedText(place, "sendReport"), std::move(content),
      {keyed("reportCancel",
             TextButton(std::string(componentLabel(place, "cancel")), [done] { done(false); })),
       keyed("reportSend", FilledButton(localizedText(place, "send"), [done] { done(true); }))});
}

// --- legal pages ---

std::vector<ViewRef> legalPageBody(Place& place, std::string_view text, std::string_view dateLine) {
  const Color body = themeOf(place).colors.onSurface;
  // Both languages of the texts run left to right, also on a right-to-left screen.
  const TextOptions ltr{.direction = TextDirection::ltr};
  std::vector<ViewRef> out;
  // The whole text is trimmed first, so blank lines at either end give no views and "  # Title" at
  // the start still counts as a heading.
  const std::string all = trimmed(text);
  std::string_view rest = all;
  while (!rest.empty()) {
    // For the last line, find returns npos and is clamped to the size. remove_prefix then clamps
    // end + 1 as well, so rest becomes empty and the loop ends.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    // A heading needs exactly "# ": "#x" becomes a paragraph and "# " alone becomes an empty
    // heading. A line of spaces is skipped, and other paragraphs keep their trailing spaces.
    if (line.starts_with("# "))
      out.push_back(Padding(
          Insets{0, 14, 0, 6},
          Text(std::string(line.substr(2)), {.size = 16, .weight = 700, .color = body}, ltr)));
    else if (!trimmed(line).empty())
      out.push_back(
          Padding(Insets{0, 0, 0, 8},
                  Text(std::string(line),
                       {.size = 14, .weight = 400, .lineHeight = 1.5, .color = body}, ltr)));
  }
  // After an 8-point gap, the date line always ends the list, even for an empty text.
  out.push_back(SizedArea(0, 8));
  out.push_back(Text(std::string(dateLine), {.size = 12, .color = mutedTextColor(place)}, ltr));
  return out;
}

ViewRef LegalPage::build(Place& place) const {
  // The Russian texts for Russian only: the table's other languages have no legal texts.
  const std::string language = appLocaleOf(place).languageCode;
  // The bottom padding grows by the screen's bottom safe-area inset. Without a ScreenScope above
  // the page, that inset is 0.
  const ScreenScope* screen = place.depend<ScreenScope>();
  const double bottomInset = screen ? screen->screen.safeArea.bottom : 0;
  ViewRef list = ScrollView(
      Padding(Insets{20, 8, 20, bottomInset + 32},
              Column(legalPageBody(place, legalText(privacy, language), legalDateLine(language)),
                     {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch})));
  return Column({AppBar(localizedText(place, privacy ? "privacyPolicy" : "termsOfUse")),
                 Flexed(std::move(list))},
                {.crossAlign = CrossAlign::stretch});
}

namespace {
// Does nothing when no Navigator is above the place.
void openLegalPage(Place& place, bool privacy) {
  if (NavigatorHandle* nav = Navigator::of(place))
    nav->push(pageRoute([privacy](Place&) -> ViewRef { return LegalPage(privacy); },
                        privacy ? "legalPrivacy" : "legalTerms"));
}
}  // namespace

void openPrivacyPolicy(Place& place) {
  openLegalPage(place, true);
}
void openTermsOfUse(Place& place) {
  openLegalPage(place, false);
}

// --- device id and support ---

void copyDeviceId(Place& place, const app::AppController& controller) {
  // The copy's result is ignored, so "idCopied" is shown even when there was no clipboard to write
  // to.
  putOnClipboard(place, controller.devicePublicKey);
  showToast(place, localizedText(place, "idCopied"));
}

std::string_view supportChatUrl() {
  return ZIVO_SUPPORT_URL;
}

void openSupportChat(app::AppController& controller) {
  // The lambda receives the bridge as a parameter instead of capturing it. A coroutine lambda's
  // captures live in the lambda object, which is destroyed when this statement ends, while
  // parameters are kept in the coroutine frame. The answer of openUrl is awaited and then dropped.
  app::spawn([](app::NativeBridge& bridge) -> app::Task<void> {
    co_await bridge.openUrl(std::string(supportChatUrl()));
  }(controller.bridge()));
}

// --- moving an account here ---

std::optional<std::string> moveAccountCode(std::string_view fieldText) {
  // Counts code points, not bytes: "АБВГ-ДЕЖЗ-ИЙКЛ" has 12 characters in 24 bytes and is accepted.
  std::string code;
  int characters = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(fieldText.data());
  const std::int32_t length = static_cast<std::int32_t>(fieldText.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past one code point. For an ill-formed sequence it sets c below zero, and
    // those bytes are then kept and counted as one character.
    U8_NEXT(s, i, length, c);
    // u_isUWhiteSpace tests the Unicode White_Space property, so tabs, newlines, no-break spaces
    // and em spaces are dropped along with "-".
    if (c == '-' || (c >= 0 && u_isUWhiteSpace(c)))
      continue;
    // The original bytes are appended unchanged, so letters keep the case they were typed in.
    code.append(fieldText.substr(start, i - start));
    ++characters;
  }
  // Anything other than exactly 12 characters, the empty field included, gives no code.
  if (characters != 12)
    return std::nullopt;
  return code;
}

void setCodeEntryBusy(CodeEntry& entry) {
  entry.busy = true;
  entry.error.reset();
}

void setCodeEntryError(CodeEntry& entry, std::string text) {
  entry.busy = false;
  entry.error = std::move(text);
}

namespace {

// The amber apply button: a progress circle in place of the label while busy, and no taps.
class ApplyButton : public StatelessView {
 public:
  ApplyButton(std::string label, bool busy, std::function<void()> onPressed)
      : label(std::move(label)), busy(busy), onPressed(std::move(onPressed)) {}
  ViewRef build(Place& place) const override {
    const Theme& th = themeOf(place);
    TextStyle style = th.type.button;
    style.color = kWhite;
    // While busy, the ring replaces the label, the fill is dimmed and onTap is null, so presses
    // during a call start nothing.
    ViewRef inside = busy ? ViewRef(ProgressRing(std::nullopt, 16, 2, kWhite))
                          : ViewRef(Text(label, style, {.maxLines = 1, .ellipsis = true}));
    return Decorated(
        {.fill = busy ? kAccent.atOpacity(60) : kAccent, .radii = Radii::all(20)},
        InkWell({.onTap = busy ? nullptr : onPressed,
                 .content = kWhite,
                 .radii = Radii::all(20),
                 .fill = kAccent},
                Limits({64, kInfinity, 40, 40},
                       Padding(Insets::symmetric(24, 0),
                               Row({std::move(inside)},
                                   {.mainSize = MainSize::min, .mainAlign = MainAlign::center})))));
  }

  std::string label;
  bool busy;
  std::function<void()> onPressed;
};

class MoveAccountState final : public State<MoveAccountDialog> {
  // Ending the lifetime makes the token the running restore holds dead, so a call that returns
  // after the dialog closed touches neither self nor the route.
  void dispose() override { life_.End(); }

  // A press while busy is ignored. A code that is not 12 characters does nothing and shows no
  // error.
  void submit() {
    if (entry_.busy)
      return;
    std::optional<std::string> code = moveAccountCode(view().code->text());
    if (!code)
      return;
    // Inside changed, so the rebuild shows the ring and clears the previous error before the call
    // starts.
    changed([this] { setCodeEntryBusy(entry_); });
    // The state is passed as a raw pointer. restore uses it only after checking that the dialog's
    // token is still alive.
    app::spawn(restore(this, life_.token(), FlowPlace(place(), *view().controller),
                       view().controller, std::move(*code)));
  }

  // Static, with self passed explicitly, so every use of the state sits behind the checks after
  // the await.
  static app::Task<void> restore(MoveAccountState* self, app::LifetimeToken dialog, FlowPlace at,
                                 app::AppController* controller, std::string code) {
    const std::optional<std::string> failure = co_await controller->restoreAccount(std::move(code));
    // Gives up when the dialog was disposed or the controller ended while the call was in flight.
    if (!dialog.alive() || !at.controller.alive())
      co_return;
    if (failure) {
      // The failure is a text key, localized in the language taken when the flow started. The
      // entry goes back to not busy, so apply works again with the typed code still in the field.
      self->changed([&] { setCodeEntryError(self->entry_, localizedText(at.language, *failure)); });
      co_return;
    }
    // Closes with false through closeOnce, so a cancel pressed at the same moment cannot pop a
    // second route.
    self->close();
    at.toast("pcMoveAccountOk");
  }

  // The Navigator is looked up once, here, so close still reaches the right route later.
  void initState() override { close_ = closeOnce(Navigator::of(place())); }
  void close() { close_(false); }

  ViewRef build(Place& place) override {
    // onSubmitted makes Enter in the field the same as pressing apply.
    TextFieldOptions field{.hint = "XXXX-XXXX-XXXX",
                           .errorText = entry_.error.value_or(""),
                           .maxLength = kMoveCodeFieldMax,
                           .align = TextAlign::center,
                           .letterSpacing = 2,
                           .autofocus = true,
                           .style = TextStyle{.size = 19,
                                              .weight = 700,
                                              .letterSpacing = 2,
                                              .color = themeOf(place).colors.onSurface},
                           .onSubmitted = [this](const std::string&) { submit(); }};
    ViewRef content =
        Column({Text(localizedText(place, "pcMoveAccountBody"),
                     {.size = 13.5, .lineHeight = 1.35, .color = mutedTextColor(place)}),
                SizedArea(0, 12), keyed("moveCode", TextField(*view().code, std::move(field)))},
               {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch});
    return AlertDialog(localizedText(place, "pcMoveAccount"), std::move(content),
                       {keyed("moveCancel", TextButton(std::string(componentLabel(place, "cancel")),
                                                       [this] { close(); })),
                        keyed("moveApply", ApplyButton(localizedText(place, "apply"), entry_.busy,
                                                       [this] { submit(); }))});
  }

  CodeEntry entry_;
  std::function<void(bool)> close_;
  app::Lifetime life_;
};

}  // namespace

// Each opening gets a fresh state, so CodeEntry starts not busy and without an error.
std::unique_ptr<StateBase> MoveAccountDialog::createState() const {
  return std::make_unique<MoveAccountState>();
}

void showMoveAccountDialog(Place& place, app::AppController& controller) {
  NavigatorHandle* nav = Navigator::of(place);
  if (!nav)
    return;
  // The text controller is made anew for each opening, so the field starts empty. The route's
  // builder shares it, so the text survives rebuilds.
  auto code = std::make_shared<TextEditingController>();
  // A raw pointer is captured, so the controller must outlive the route.
  app::AppController* c = &controller;
  Route route = dialogRoute([c, code](Place&) -> ViewRef { return MoveAccountDialog(*c, *code); },
                            "moveAccountDialog");
  route.fill = cardColor(place);
  route.radii = Radii::all(20);
  nav->push(std::move(route));
}

// --- this PC's restore code ---

ViewRef RestoreCodeSheet::build(Place& place) const {
  const Theme& th = themeOf(place);
  const Color muted = mutedTextColor(place);
  // The copy callbacks capture this copy of the code.
  const std::string text = code;
  // A space as wide as the copy icon before the code, so that the code, centred in the width the
  // two leave, stands in the middle of the sheet under the title.
  ViewRef codeRow =
      Row({SizedArea(18, 0),
           Flexed(Text(code,
                       {.size = 22,
                        .weight = 700,
                        .letterSpacing = 2,
                        .color = th.colors.onSurface,
                        .monospace = true},
                       {.align = TextAlign::center, .direction = TextDirection::ltr})),
           Icon("content_copy_rounded", 18, muted)},
          {.crossAlign = CrossAlign::center});
  return Padding(
      Insets{20, 0, 20, 16},
      Column(
          {Center(Icon("key_rounded", 34, accentTextColor(place))), SizedArea(0, 12),
           Text(localizedText(place, "restoreCodeTitle"),
                {.size = 19, .weight = 700, .color = th.colors.onSurface},
                {.align = TextAlign::center}),
           SizedArea(0, 6),
           Text(localizedText(place, "pcRestoreCodeBody"),
                {.size = 13.5, .lineHeight = 1.35, .color = th.colors.onSurface}),
           SizedArea(0, 16),
           keyed("restoreCodeCard",
                 AppCard(std::move(codeRow),
                         {.padding = DirectionalInsets::all(14),
                          .onTap = [&place, text] { copyRestoreCode(place, text); }})),
           SizedArea(0, 10),
           Text(localizedText(place, "restoreCodeWarn"),
                {.size = 12, .lineHeight = 1.35, .color = muted}),
           SizedArea(0, 14),
           keyed("restoreCodeCopy",
                 PrimaryButton(localizedText(place, "pcCopy"),
                               {.icon = "content_copy_rounded",
                                .onPressed = [&place, text] { copyRestoreCode(place, text); }}))},
          {.mainSize = MainSize::min, .crossAlign = CrossAlign::stretch}));
}

void copyRestoreCode(Place& place, const std::string& code) {
  putOnClipboard(place, code);
  showToast(place, localizedText(place, "codeCopied"));
}

void showRestoreCode(Place& place, app::AppController& controller) {
  // With no restore code yet, a toast is shown instead of the sheet.
  if (!controller.restoreCode) {
    showToast(place, localizedText(place, "errSignupUnreachable"));
    return;
  }
  // The code is copied into the builder, so the sheet shows the value it had when it opened.
  std::string code = *controller.restoreCode;
  showAppSheet(place, [code](Place&) -> ViewRef { return RestoreCodeSheet(code); },
               {.fill = cardColor(place), .radii = Radii::top(24), .dragHandle = true});
}

}  // namespace zivo::screens
