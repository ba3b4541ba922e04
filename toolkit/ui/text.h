// The text view: one block of plain text in one style, shaped by Pango in the language of its
// LocaleScope and the direction of its DirectionScope. Its shaped layout is kept while the text,
// the style, the options, the language and the direction stay the same.
#pragma once

#include <string>

#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

class Text : public View {
 public:
  explicit Text(std::string text, TextStyle style = {}, TextOptions options = {})
      : text(std::move(text)), style(std::move(style)), options(options) {}
  std::unique_ptr<Node> createNode() const override;

  std::string text;
  TextStyle style;
  TextOptions options;
};

}  // namespace zivo::ui
