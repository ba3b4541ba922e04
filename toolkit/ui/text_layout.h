// Shaped text: one paragraph block laid out by Pango with the layer's fonts (fonts.h).
//
// The text is always plain text, never markup: the screens show texts from outside (notices,
// server names, versions) that a markup parser would read as commands. Use on the UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/color.h"
#include "toolkit/ui/geometry.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace zivo::ui {

struct TextStyle {
  std::string family = "Inter";
  double size = 14;          // px
  int weight = 400;          // 100 to 900; a family without that weight takes the nearest it has
  double letterSpacing = 0;  // px added between characters
  // Each line is size × lineHeight tall, in every script; 0 keeps the line of the family's own
  // font (its ascent and descent), also where the text falls back to other fonts.
  double lineHeight = 0;
  Color color = Color(0xFF000000u);
  bool tabularFigures = false;  // digits of one width ("tnum")
  bool monospace = false;       // DejaVu Sans Mono in place of `family`

  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

enum class TextAlign { start, center, end };

struct TextOptions {
  int maxLines = 0;       // 0: no limit
  bool ellipsis = false;  // end the last line shown with "…" when the text is cut
  bool softWrap = true;   // break lines at the width limit
  TextAlign align = TextAlign::start;
  // The base direction for text that keeps its own (a code or a number inside an rtl screen);
  // none takes the direction of the text's place.
  std::optional<TextDirection> direction;

  friend bool operator==(const TextOptions&, const TextOptions&) = default;
};

// One glyph as shaped, in visual order.
struct ShapedGlyph {
  std::uint32_t id = 0;  // glyph index in its font (unknown glyphs have the top bit set)
  double advance = 0;    // px
};

// A font face that shaped part of the text.
struct UsedFont {
  std::string family;
  int weight = 400;  // of the face found, which may differ from the style's

  friend bool operator==(const UsedFont&, const UsedFont&) = default;
};

class TextLayout {
 public:
  // `language` is a language code ("en", "ja"); it picks glyph forms (Han in zh and ja) and the
  // line-break rules. `direction` is the base direction of the paragraph.
  TextLayout(std::string text, TextStyle style, TextOptions options, std::string language,
             TextDirection direction);
  ~TextLayout();
  TextLayout(const TextLayout&) = delete;
  TextLayout& operator=(const TextLayout&) = delete;

  // Lays the lines out within a width range (maxWidth may be kInfinity); the result's width is
  // the widest line clamped to the range, and lines align within it. Cheap when nothing changed.
  void layout(double minWidth, double maxWidth);

  // After layout():
  Size size() const { return size_; }
  // From the top to the first line's baseline.
  double baseline() const { return baseline_; }
  // The advance from one line to the next: the style's line height (TextStyle::lineHeight),
  // whatever fonts shaped the text. Known from construction.
  double lineHeight() const { return lineHeight_; }
  // Where the glyphs' outlines reach, from the box's top left; may pass the box.
  Rect inkBounds() const { return ink_; }
  int lineCount() const;
  // Byte offsets into text() where each line shown starts.
  std::vector<int> lineStarts() const;
  bool ellipsized() const;
  // Characters no font had a glyph for.
  int unknownGlyphs() const;
  // The fonts Pango used, in order of first use.
  std::vector<UsedFont> usedFonts() const;
  std::vector<ShapedGlyph> glyphs() const;

  const std::string& text() const { return text_; }
  const TextStyle& style() const { return style_; }
  const TextOptions& options() const { return options_; }
  const std::string& language() const { return language_; }
  TextDirection direction() const { return direction_; }

  // Editing, in the box's coordinates after layout(); indices are byte offsets into text().
  // The index nearest to `p` (a click), at a cluster boundary.
  int indexAt(Point p) const;
  // The caret before the byte at `index`: a zero-width rectangle as tall as its line.
  Rect caretAt(int index) const;
  // The caret position one cluster to the visual right (dir 1) or left (-1) of `index`; the
  // text's end when moving past it.
  int moveVisually(int index, int dir) const;
  // The areas of the characters between two indices, one per line (or per run in mixed text).
  std::vector<Rect> rangeRects(int from, int to) const;

  // Draws the laid-out text with its top left corner at `origin` (user space of `cr`).
  void paintCairo(cairo_t* cr, Point origin) const;

 private:
  int shownLines() const;
  // The shown line that holds `index`.
  int lineOf(int index) const;

  // A shown line as Pango set it; each goes to its own slot of lineHeight_ in the box.
  struct Line {
    int start = 0;        // byte offset
    double originX = 0;   // the line's origin in Pango's coordinates
    double baseline = 0;  // its baseline in Pango's coordinates
    double middle = 0;    // the middle of its logical box, in Pango's coordinates
  };

  std::string text_;
  TextStyle style_;
  TextOptions options_;
  std::string language_;
  TextDirection direction_;
  PangoLayout* layout_ = nullptr;
  std::optional<std::pair<double, double>> laidOutFor_;  // (minWidth, maxWidth)
  Size size_;
  double baseline_ = 0;
  Rect ink_;
  double shiftX_ = 0;  // from the box's top left to Pango's origin
  double lineHeight_ = 0;
  double lineBaseline_ = 0;  // from a line's top to its baseline
  std::vector<Line> lines_;  // the shown ones (lines beyond maxLines are neither shown nor painted)
};

// The direction of the first character in `text` that has one of its own (a letter); none when
// no character has (digits, punctuation, an empty text).
std::optional<TextDirection> contentDirection(std::string_view text);

// Where a caret may stand in `text` (grapheme cluster boundaries, 0 and the end included), and
// where words start and end: byte offsets, rising.
std::vector<int> caretStops(const std::string& text);
std::vector<std::pair<int, int>> wordRanges(const std::string& text);

}  // namespace zivo::ui
