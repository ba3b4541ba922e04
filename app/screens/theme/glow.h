// The soft glow behind the mascot art: a disc filled with a radial gradient from a colour at its
// centre to nothing at its rim. A painter is clipped to its box, so a disc that reaches past the
// box's bottom would end there in a straight edge; the glow is faded out above that edge instead.
#pragma once

#include "toolkit/ui/canvas.h"

namespace zivo::screens {

// The disc of `radius` around `centre`, `inner` at the centre and transparent at the rim. When the
// disc reaches below `bottom`, its part below `fadeFrom` is faded smoothly to nothing at `bottom`;
// above `fadeFrom` it is the plain disc.
void paintGlow(ui::Canvas& c, ui::Point centre, double radius, ui::Color inner, double fadeFrom,
               double bottom);

}  // namespace zivo::screens
