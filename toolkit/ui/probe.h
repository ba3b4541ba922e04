// Read-only answers about what a tree shows, one line per request, for tools that drive the
// program from outside (a demo's clicks and checks):
//   rect KEY          "x y w h" of the view keyed KEY, in window pixels
//   text KEY          the texts shown under that view, in tree order, joined by single spaces
//   find TEXT         the rect of the tappable view that shows the text TEXT
//   find-key TEXTKEY  the same for the text that TEXTKEY has in the current language
//   focus             the keys of the views around the one with the keyboard focus, innermost
//                     first, joined by single spaces
// A view that is not shown (a page behind an IndexedStack) does not count; of several that are,
// the last in tree order, the one painted on top, answers. Nothing found is "none"; a request of
// another form is "error: " and why. Asking never changes the tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/geometry.h"

namespace zivo::ui {

class ViewTree;

// The text of a text key in the language the tree shows now; none for an unknown key.
using ProbeTextResolver = std::function<std::optional<std::string>(std::string_view key)>;

// The answer to `request` (one line, without its newline) about `tree` as it was last laid out.
std::string probeAnswer(const ViewTree& tree, std::string_view request,
                        const ProbeTextResolver& texts = nullptr);

// What a tree paints, for checks over whole screens (does a scrollbar cover a label, is a line
// too tall). Everything in the window's logical pixels.
struct PaintedText {
  std::string text;
  Rect box;         // the laid-out lines' box, ink aside
  int lines = 0;    // lines shown
  double size = 0;  // font size in px
  Rect shown;       // the part of `box` inside the clips around it (a scroll view's edge)
};
struct KeyedRect {
  std::string key;
  Rect box;
};
struct PaintedBounds {
  // Each text drawn, in paint order. Left out, here and below: what the clip hides wholly (scrolled
  // out of sight), what a layer of opacity 0 holds and what an opaque fill painted later covers
  // wholly (a page under the one pushed over it). Boxes under a rotation are their bounding boxes.
  std::vector<PaintedText> texts;
  // Each keyed view painted (not behind an IndexedStack), as placed by the transforms above it.
  std::vector<KeyedRect> keys;
  // Each scroll view's thumb drawn (only while its content scrolls).
  std::vector<Rect> thumbs;
};

// Paints `tree` as it was last laid out into a canvas that only measures; the tree is unchanged.
PaintedBounds paintedBounds(const ViewTree& tree);

}  // namespace zivo::ui
