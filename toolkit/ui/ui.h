// The view layer in one include: views, layout, decoration, text, input, scopes, notifiers.
#pragma once

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/color.h"
#include "toolkit/ui/decoration.h"
#include "toolkit/ui/geometry.h"
#include "toolkit/ui/input.h"
#include "toolkit/ui/layout.h"
#include "toolkit/ui/notifier.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/scroll.h"
#include "toolkit/ui/text.h"
#include "toolkit/ui/tree.h"
#include "toolkit/ui/view.h"
