#include "app/screens/account/account.h"

#include "toolkit/ui/layout.h"
#include "toolkit/ui/text.h"

namespace zivo::screens {

// FIXME: stand-ins until the dialogs are built.
void reportProblem(ui::Place&, app::AppController&) {}
ui::ViewRef SendReportDialog::build(ui::Place&) const {
  return ui::SizedArea(0, 0);
}
std::string_view legalText(bool, std::string_view) {
  return {};
}
std::string_view legalDateLine(std::string_view) {
  return {};
}
std::vector<ui::ViewRef> legalPageBody(ui::Place&, std::string_view, std::string_view) {
  return {};
}
ui::ViewRef LegalPage::build(ui::Place&) const {
  return ui::SizedArea(0, 0);
}
void openPrivacyPolicy(ui::Place&) {}
void openTermsOfUse(ui::Place&) {}
void copyDeviceId(ui::Place&, const app::AppController&) {}
std::string_view supportChatUrl() {
  return {};
}
void openSupportChat(app::AppController&) {}
std::optional<std::string> moveAccountCode(std::string_view) {
  return std::nullopt;
}
void setCodeEntryBusy(CodeEntry&) {}
void setCodeEntryError(CodeEntry&, std::string) {}
std::unique_ptr<ui::StateBase> MoveAccountDialog::createState() const {
  return nullptr;
}
void showMoveAccountDialog(ui::Place&, app::AppController&) {}
ui::ViewRef RestoreCodeSheet::build(ui::Place&) const {
  return ui::SizedArea(0, 0);
}
void copyRestoreCode(ui::Place&, const std::string&) {}
void showRestoreCode(ui::Place&, app::AppController&) {}

}  // namespace zivo::screens
