/*
 * Turns icon names into glyphs of the icon fonts and draws them. iconGlyph strips a family suffix
 * and marks glyphs that follow the reading direction, and iconFontFamily names each family's font.
 * IconNode shapes the ligature once into a TextLayout, takes a square of the icon's size within
 * the constraints, and paints the glyph centred. In right-to-left it paints the glyph mirrored
 * about the box's vertical centre line.
 */
#include "toolkit/ui/icon.h"

#include <memory>

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"
#include "toolkit/ui/text_layout.h"

namespace zivo::ui {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // When the prefix is longer than s, substr returns all of s, which is shorter than the prefix
  // and so compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

IconGlyph iconGlyph(std::string_view name) {
  IconGlyph g;
  // The suffix lengths are 8 for "_rounded" and 9 for "_outlined". For example, "pause_rounded"
  // gives the rounded family and ligature "pause"; a name without either suffix stays filled.
  if (endsWith(name, "_rounded")) {
    g.family = IconFamily::rounded;
    name.remove_suffix(8);
  } else if (endsWith(name, "_outlined")) {
    g.family = IconFamily::outlined;
    name.remove_suffix(9);
  }
  g.ligature = std::string(name);
  // This is a prefix match, so names that merely begin with one of these, such as
  // "arrow_back_ios", mirror too.
  for (std::string_view m : {"arrow_back", "arrow_forward", "chevron_left", "chevron_right",
                             "navigate_before", "navigate_next", "keyboard_arrow_left",
                             "keyboard_arrow_right", "arrow_left", "arrow_right"})
    if (startsWith(name, m))
      g.mirrors = true;
  return g;
}

std::string_view iconFontFamily(IconFamily family) {
  switch (family) {
    case IconFamily::filled:
      return "Material Icons";
    case IconFamily::outlined:
      return "Material Icons Outlined";
    case IconFamily::rounded:
      return "Material Icons Round";
  }
  return "Material Icons";
}

namespace {

class IconNode final : public Node {
 public:
  void paint(Canvas& canvas, Point origin) const override {
    if (!layout_)
      return;
    const Size s = layout_->size();
    // The glyph is centred in the node's box. For example, a 24-wide glyph in a 40-wide box is
    // drawn 8 pixels in from the origin.
    const Point at = origin + Point{(size().width - s.width) / 2, (size().height - s.height) / 2};
    if (mirrored_) {
      // Translating to the centre, negating x and translating back flips the drawing about the
      // vertical line through the box's centre. The saver restores the transform when it goes out
      // of scope.
      CanvasSaver saver(canvas);
      const double cx = origin.x + size().width / 2;
      canvas.translate(cx, 0);
      canvas.scale(-1, 1);
      canvas.translate(-cx, 0);
      canvas.drawText(*layout_, at);
      return;
    }
    canvas.drawText(*layout_, at);
  }
  const TextLayout* textLayout() const override { return layout_.get(); }

 protected:
  // Dropping the layout makes the next performLayout shape the glyph again with the new name, size
  // or colour.
  void onUpdate(const View& old) override {
    const auto& o = static_cast<const Icon&>(old);
    if (o.name != icon().name || o.size != icon().size || o.color != icon().color)
      layout_.reset();
  }
  bool paintsSameAs(const View& old) const override {
    const auto& o = static_cast<const Icon&>(old);
    return o.name == icon().name && o.size == icon().size && o.color == icon().color;
  }
  // The painted area counts as one pixel larger than the box on every side.
  Rect visualRect() const override { return Rect::fromSize(size()).inflated(1); }
  Size performLayout(const Constraints& c) override {
    const IconGlyph g = iconGlyph(icon().name);
    const bool rtl = DirectionScope::of(*this) == TextDirection::rtl;
    // The direction comes from the scope, not the view, and paintsSameAs compares only view
    // fields. So a direction change alone must ask for a repaint here.
    if (g.mirrors && rtl != mirrored_)
      markNeedsPaint();
    mirrored_ = g.mirrors && rtl;
    if (!layout_) {
      layout_ =
          std::make_unique<TextLayout>(g.ligature,
                                       TextStyle{.family = std::string(iconFontFamily(g.family)),
                                                 .size = icon().size,
                                                 .lineHeight = 0,
                                                 .color = icon().color},
                                       TextOptions{.softWrap = false}, "en", TextDirection::ltr);
      // The layout gets an unbounded width with soft wrap off, so the ligature stays on one line.
      layout_->layout(0, kInfinity);
    }
    // The size is a square of icon().size clamped by the constraints. For example, size 24 under
    // tight 40×40 gives 40×40, with the glyph centred inside.
    return c.constrain({icon().size, icon().size});
  }

 private:
  const Icon& icon() const { return static_cast<const Icon&>(view()); }
  std::unique_ptr<TextLayout> layout_;
  bool mirrored_ = false;
};

}  // namespace

std::unique_ptr<Node> Icon::createNode() const {
  return std::make_unique<IconNode>();
}

}  // namespace zivo::ui
