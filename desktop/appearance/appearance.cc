/*
 * Turns the portal's raw number into a ColorScheme and tells the listener only when the stored
 * scheme really changes.
 */
#include "desktop/appearance/appearance.h"

namespace zivo::desktop {

ColorScheme ColorSchemeOf(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::dark;
    case 2:
      return ColorScheme::light;
    default:
      return ColorScheme::none;
  }
}

void Appearance::Changed(ColorScheme scheme) {
  if (scheme == scheme_)
    return;
  scheme_ = scheme;
  if (listener_)
    listener_(scheme);
}

}  // namespace zivo::desktop
