#include "app/screens/settings/settings.h"

#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"

namespace zivo::screens {

// FIXME: the page's title alone until the categories stand.
ui::ViewRef SettingsPage::build(ui::Place& place) const {
  return DesktopPageTitle(localizedText(place, "settings"));
}

}  // namespace zivo::screens
