/*
 * Gives the Text view a node that shapes its string into a TextLayout during layout and then
 * paints it. The layout is kept between passes. It is dropped when the view's text, style or
 * options change, or when a scope it depends on changes. performLayout rebuilds it when it is
 * missing or was shaped for another language or direction, then fits it to the constraints. Until
 * the first layout there is no baseline and nothing is painted, and a text with no style takes the
 * nearest DefaultTextStyle's.
 */
#include "toolkit/ui/text.h"

#include "toolkit/ui/canvas.h"
#include "toolkit/ui/node.h"
#include "toolkit/ui/scopes.h"

namespace zivo::ui {

namespace {

class TextNode final : public Node {
 public:
  const TextLayout* textLayout() const override { return layout_.get(); }
  // A changed scope may bring another language, direction or default style, so the layout is
  // thrown away and rebuilt on the next pass.
  void dependencyChanged() override {
    layout_.reset();
    markNeedsLayout();
  }
  std::optional<double> baseline() const override {
    if (!layout_)
      return std::nullopt;
    return layout_->baseline();
  }
  void paint(Canvas& canvas, Point origin) const override {
    if (layout_)
      canvas.drawText(*layout_, origin);
  }

 protected:
  bool paintsSameAs(const View& old) const override {
    const auto& o = static_cast<const Text&>(old);
    return o.text == text().text && o.style == text().style && o.options == text().options;
  }
  Rect visualRect() const override {
    const Rect box = Rect::fromSize(size());
    if (!layout_)
      return box;
    // Glyphs may reach past the line box (marks above Thai, Arabic tails, overhangs), and
    // anti-aliasing past the outlines.
    const Rect ink = layout_->inkBounds().inflated(1);
    return Rect::fromLTRB(std::min(box.left(), ink.left()), std::min(box.top(), ink.top()),
                          std::max(box.right(), ink.right()), std::max(box.bottom(), ink.bottom()));
  }
  void onUpdate(const View& old) override {
    const auto& o = static_cast<const Text&>(old);
    const Text& t = text();
    if (o.text != t.text || !(o.style == t.style) || !(o.options == t.options))
      layout_.reset();
  }
  Size performLayout(const Constraints& c) override {
    const std::string_view language = LocaleScope::of(*this);
    const TextDirection dir = text().options.direction.value_or(DirectionScope::of(*this));
    // Otherwise the kept layout is only refitted, and TextLayout::layout returns at once when the
    // widths have not changed.
    if (!layout_ || layout_->language() != language || layout_->direction() != dir)
      layout_ = std::make_unique<TextLayout>(
          text().text, text().style == TextStyle{} ? DefaultTextStyle::of(*this) : text().style,
          text().options, std::string(language), dir);
    layout_->layout(c.minWidth, c.maxWidth);
    return layout_->size();
  }
  bool hitSelf(Point) const override { return true; }

 private:
  const Text& text() const { return static_cast<const Text&>(view()); }

  std::unique_ptr<TextLayout> layout_;
};

}  // namespace

std::unique_ptr<Node> Text::createNode() const {
  return std::make_unique<TextNode>();
}

bool DefaultTextStyle::differsFrom(const Scope& old) const {
  return !(static_cast<const DefaultTextStyle&>(old).style == style);
}

TextStyle DefaultTextStyle::of(Place& place) {
  const DefaultTextStyle* s = place.depend<DefaultTextStyle>();
  return s ? s->style : TextStyle{};
}

}  // namespace zivo::ui
