#include "app/screens/home/home.h"

#include "app/screens/texts/texts.h"
#include "app/screens/theme/components.h"

namespace zivo::screens {

// FIXME: the page's title alone until the status column, the scene and the button stand.
ui::ViewRef HomeScreen::build(ui::Place& place) const {
  return DesktopPageTitle(localizedText(place, "pcHome"));
}

}  // namespace zivo::screens
