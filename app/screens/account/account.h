// The account and support screens that the settings' account and help categories and the home
// page's report link open: the problem-report dialog, the legal pages, copying the device id, the
// support chat, the dialog that moves an account here from another PC with its restore code, and
// the sheet that shows this PC's own restore code. Each is a thin view over one call of the core.
//
// A flow started from a place shows its toasts through the Navigator above that place, and only
// while that Navigator is still mounted and the controller not disposed: a screen closed while a
// call is in flight gets no toast and no state change. The Navigator (or the handle it was given)
// must outlive the flows started under it; the app's own is there for the whole run.
//
// UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/controller/controller.h"
#include "toolkit/ui/text_field.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// --- problem report ---

// Asks for a note in SendReportDialog; on "send", toasts "reportSending", sends the problem
// report with the note trimmed, then toasts "reportSent" with the short install id or the
// failure's text. Started here, not awaited.
void reportProblem(ui::Place& place, app::AppController& controller);

// The dialog of the report: its body text, a field of up to 500 characters for the note (`note`
// is borrowed and outlives the dialog), and the actions cancel (keyed "reportCancel", calls
// `close` with false) and "send" (keyed "reportSend", with true).
class SendReportDialog : public ui::StatelessView {
 public:
  SendReportDialog(ui::TextEditingController& note, std::function<void(bool)> close)
      : note(&note), close(std::move(close)) {}
  ui::ViewRef build(ui::Place& place) const override;

  ui::TextEditingController* note;
  std::function<void(bool)> close;
};

// --- legal pages ---

// The privacy policy (true) or the terms of use, Russian for the language "ru" and English for
// every other: lines, a line starting "# " being a section heading.
std::string_view legalText(bool privacy, std::string_view language);
// The date line under a legal text in that language.
std::string_view legalDateLine(std::string_view language);

// The views of a legal text: headings and paragraphs line by line (empty lines skipped), then
// the date line.
std::vector<ui::ViewRef> legalPageBody(ui::Place& place, std::string_view text,
                                       std::string_view dateLine);

// A page with an app bar titled "privacyPolicy" or "termsOfUse" over the scrolling text.
class LegalPage : public ui::StatelessView {
 public:
  explicit LegalPage(bool privacy) : privacy(privacy) {}
  ui::ViewRef build(ui::Place& place) const override;

  bool privacy;
};

// Push LegalPage onto the Navigator above `place`.
void openPrivacyPolicy(ui::Place& place);
void openTermsOfUse(ui::Place& place);

// --- device id and support ---

// Puts the controller's devicePublicKey on the clipboard and toasts "idCopied".
void copyDeviceId(ui::Place& place, const app::AppController& controller);

// The support chat's link (the build setting ZIVO_SUPPORT_URL).
std::string_view supportChatUrl();
// Opens it through the native bridge; nothing else happens, whatever the answer.
void openSupportChat(app::AppController& controller);

// --- moving an account here ---

// The move dialog's field takes this many characters: a code of 12 with separators fits.
inline constexpr int kMoveCodeFieldMax = 24;

// The code the apply action sends: the field's text without white space and "-", letters as
// typed; none unless that leaves exactly 12 characters.
std::optional<std::string> moveAccountCode(std::string_view fieldText);

// The dialog's state besides the typed text: made fresh each time the dialog opens.
struct CodeEntry {
  bool busy = false;
  std::optional<std::string> error;  // a text shown under the field
};
// Busy, the error cleared.
void setCodeEntryBusy(CodeEntry& entry);
// Not busy, `text` under the field.
void setCodeEntryError(CodeEntry& entry, std::string text);

// The dialog: its body text, the code field (keyed "moveCode"), cancel (keyed "moveCancel") and
// the amber apply button (keyed "moveApply"), which runs submitMoveAccount. `code` is borrowed
// and outlives the dialog; the controller too.
class MoveAccountDialog : public ui::StatefulView {
 public:
  MoveAccountDialog(app::AppController& controller, ui::TextEditingController& code)
      : controller(&controller), code(&code) {}
  std::unique_ptr<ui::StateBase> createState() const override;

  app::AppController* controller;
  ui::TextEditingController* code;
};

// Shows MoveAccountDialog as a modal dialog with an empty field. A successful move closes it and
// toasts "pcMoveAccountOk"; a failed one keeps it open with the error under the field.
void showMoveAccountDialog(ui::Place& place, app::AppController& controller);

// --- this PC's restore code ---

// The sheet with the code in a card that copies it when tapped (keyed "restoreCodeCard") and the
// "pcCopy" button (keyed "restoreCodeCopy").
class RestoreCodeSheet : public ui::StatelessView {
 public:
  explicit RestoreCodeSheet(std::string code) : code(std::move(code)) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string code;
};

// Puts `code` on the clipboard and toasts "codeCopied"; the sheet stays open.
void copyRestoreCode(ui::Place& place, const std::string& code);

// RestoreCodeSheet in a modal bottom sheet; toasts "errSignupUnreachable" instead while the
// controller has no restore code yet.
void showRestoreCode(ui::Place& place, app::AppController& controller);

}  // namespace zivo::screens
