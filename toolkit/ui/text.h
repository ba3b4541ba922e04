// The text view: one block of plain text in one style, shaped by Pango in the language of its
// LocaleScope and the direction of its DirectionScope. Its shaped layout is kept while the text,
// the style, the options, the language and the direction stay the same.
#pragma once

#include <string>

#include "toolkit/ui/scopes.h"
#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

// A text given no style (the default TextStyle) is drawn in the nearest DefaultTextStyle's.
class Text : public View {
 public:
  explicit Text(std::string text, TextStyle style = {}, TextOptions options = {})
      : text(std::move(text)), style(std::move(style)), options(options) {}
  std::unique_ptr<Node> createNode() const override;

  std::string text;
  TextStyle style;
  TextOptions options;
};

// The style of the texts below that were given none: a component that takes content from its
// caller (a dialog's body) sets it, so a plain Text cannot come out black on a dark card.
class DefaultTextStyle : public Scope {
 public:
  DefaultTextStyle(TextStyle style, ViewRef child)
      : Scope(std::move(child)), style(std::move(style)) {}
  bool differsFrom(const Scope& old) const override;

  // The nearest scope's style; the default TextStyle without one.
  static TextStyle of(Place& place);

  TextStyle style;
};

}  // namespace zivo::ui
