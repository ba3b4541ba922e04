// Icons: glyphs of the packaged icon fonts, shaped by Pango from their ligature names, so no
// outline data lives in the repository. The filled family is Debian's
// fonts-material-design-icons-iconfont; the outlined and rounded families are the npm package
// that scripts/bootstrap fetches into /var/cache/zivo/icon-fonts.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/ui/color.h"
#include "toolkit/ui/view.h"

namespace zivo::ui {

enum class IconFamily { filled, outlined, rounded };

struct IconGlyph {
  IconFamily family = IconFamily::filled;
  std::string ligature;  // the glyph's name in its font
  bool mirrors = false;  // points along the reading direction: flipped in right to left
};

// `name` as the screens write it: "close" (filled), "home_outlined", "pause_rounded" (the suffix
// picks the family and is not part of the glyph's name).
IconGlyph iconGlyph(std::string_view name);
// The fontconfig family of each set.
std::string_view iconFontFamily(IconFamily family);

// A square of `size` with the glyph centred in it at that size.
class Icon : public View {
 public:
  explicit Icon(std::string name, double size = 24, Color color = Color(0xFF000000u))
      : name(std::move(name)), size(size), color(color) {}
  std::unique_ptr<Node> createNode() const override;

  std::string name;
  double size;
  Color color;
};

}  // namespace zivo::ui
