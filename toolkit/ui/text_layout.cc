#include "toolkit/ui/text_layout.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "toolkit/ui/fonts.h"

namespace zivo::ui {

namespace {

// One font map and one context per base direction for the process's UI thread; they live as
// long as the process.
struct PangoShared {
  PangoFontMap* fontMap = nullptr;
  PangoContext* ltr = nullptr;
  PangoContext* rtl = nullptr;

  PangoShared() {
    (void)initFonts();  // failures are reported by whoever called initFonts() first
    fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_subpixel_order(opts, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    for (PangoContext** ctx : {&ltr, &rtl}) {
      *ctx = pango_font_map_create_context(fontMap);
      pango_cairo_context_set_font_options(*ctx, opts);
      // Positions in fractions of a pixel, so text measures the same at every device ratio.
      pango_context_set_round_glyph_positions(*ctx, FALSE);
    }
    pango_context_set_base_dir(ltr, PANGO_DIRECTION_LTR);
    pango_context_set_base_dir(rtl, PANGO_DIRECTION_RTL);
    cairo_font_options_destroy(opts);
  }
};

PangoShared& shared() {
  static PangoShared* s = new PangoShared();  // never destroyed: Pango keeps global caches
  return *s;
}

double fromPango(int v) {
  return static_cast<double>(v) / PANGO_SCALE;
}

}  // namespace

TextLayout::TextLayout(std::string text, TextStyle style, TextOptions options, std::string language,
                       TextDirection direction)
    : text_(std::move(text)),
      style_(std::move(style)),
      options_(options),
      language_(std::move(language)),
      direction_(options_.direction.value_or(direction)) {
  PangoShared& s = shared();
  layout_ = pango_layout_new(direction_ == TextDirection::rtl ? s.rtl : s.ltr);
  pango_layout_set_auto_dir(layout_, FALSE);
  pango_layout_set_text(layout_, text_.data(), static_cast<int>(text_.size()));

  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc,
                                    style_.monospace ? "DejaVu Sans Mono" : style_.family.c_str());
  pango_font_description_set_weight(desc,
                                    static_cast<PangoWeight>(std::clamp(style_.weight, 100, 900)));
  pango_font_description_set_absolute_size(desc, style_.size * PANGO_SCALE);
  pango_layout_set_font_description(layout_, desc);
  pango_font_description_free(desc);

  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string(
                                    language_.empty() ? "en" : language_.c_str())));
  if (style_.letterSpacing != 0)
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(
                                      std::lround(style_.letterSpacing * PANGO_SCALE))));
  if (style_.lineHeight > 0)
    pango_attr_list_insert(attrs, pango_attr_line_height_new(style_.lineHeight));
  if (style_.tabularFigures)
    pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum 1"));
  pango_layout_set_attributes(layout_, attrs);
  pango_attr_list_unref(attrs);

  pango_layout_set_wrap(layout_, PANGO_WRAP_WORD_CHAR);
  // Alignment is physical here (auto-dir is off), so start is the right side in rtl.
  PangoAlignment align = PANGO_ALIGN_LEFT;
  const bool rtl = direction_ == TextDirection::rtl;
  switch (options_.align) {
    case TextAlign::start:
      align = rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
      break;
    case TextAlign::center:
      align = PANGO_ALIGN_CENTER;
      break;
    case TextAlign::end:
      align = rtl ? PANGO_ALIGN_LEFT : PANGO_ALIGN_RIGHT;
      break;
  }
  pango_layout_set_alignment(layout_, align);
}

TextLayout::~TextLayout() {
  if (layout_)
    g_object_unref(layout_);
}

void TextLayout::layout(double minWidth, double maxWidth) {
  if (laidOutFor_ && laidOutFor_->first == minWidth && laidOutFor_->second == maxWidth)
    return;
  laidOutFor_ = {minWidth, maxWidth};

  // Pango breaks lines only when it has a width, and ellipsises only within one. Without soft
  // wrap an ellipsised paragraph is one line (height -1); with it, at most maxLines lines.
  const bool bounded = maxWidth < kInfinity;
  int width = -1;
  if (bounded && (options_.softWrap || options_.ellipsis))
    width = static_cast<int>(std::floor(std::max(0.0, maxWidth) * PANGO_SCALE));
  const bool ellipsize =
      options_.ellipsis && width >= 0 && (!options_.softWrap || options_.maxLines > 0);
  pango_layout_set_width(layout_, width);
  pango_layout_set_ellipsize(layout_, ellipsize ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
  pango_layout_set_height(layout_, ellipsize && options_.softWrap ? -options_.maxLines : -1);

  PangoRectangle ink, logical;
  pango_layout_get_extents(layout_, &ink, &logical);
  double blockX = fromPango(logical.x);
  double blockWidth = fromPango(logical.width);
  double height = fromPango(logical.height);
  clipHeight_.reset();
  if (options_.maxLines > 0 && pango_layout_get_line_count(layout_) > options_.maxLines) {
    // More lines than allowed and no ellipsis took them away: show the first maxLines.
    PangoLayoutIter* it = pango_layout_get_iter(layout_);
    double left = kInfinity, right = -kInfinity, bottom = 0;
    int shown = 0;
    do {
      PangoRectangle lr;
      pango_layout_iter_get_line_extents(it, nullptr, &lr);
      left = std::min(left, fromPango(lr.x));
      right = std::max(right, fromPango(lr.x + lr.width));
      bottom = fromPango(lr.y + lr.height);
    } while (++shown < options_.maxLines && pango_layout_iter_next_line(it));
    pango_layout_iter_free(it);
    blockX = left;
    blockWidth = right - left;
    height = bottom - fromPango(logical.y);
    clipHeight_ = height;
  }

  const double boxWidth = bounded ? std::clamp(blockWidth, minWidth, std::max(minWidth, maxWidth))
                                  : std::max(blockWidth, minWidth);
  // The block of lines goes to the box's left edge, then to its place in the box.
  const double spare = boxWidth - blockWidth;
  const bool rtl = direction_ == TextDirection::rtl;
  double align = 0;
  switch (options_.align) {
    case TextAlign::start:
      align = rtl ? spare : 0;
      break;
    case TextAlign::center:
      align = spare / 2;
      break;
    case TextAlign::end:
      align = rtl ? 0 : spare;
      break;
  }
  shiftX_ = align - blockX;
  shiftY_ = -fromPango(logical.y);
  size_ = {boxWidth, height};
  ink_ = Rect{fromPango(ink.x) + shiftX_, fromPango(ink.y) + shiftY_, fromPango(ink.width),
              fromPango(ink.height)};
  if (clipHeight_)
    ink_.height = std::min(ink_.height, *clipHeight_ - ink_.y);
  baseline_ = fromPango(pango_layout_get_baseline(layout_)) + shiftY_;
}

int TextLayout::lineCount() const {
  return shownLines();
}

int TextLayout::shownLines() const {
  const int lines = pango_layout_get_line_count(layout_);
  return options_.maxLines > 0 ? std::min(lines, options_.maxLines) : lines;
}

std::vector<int> TextLayout::lineStarts() const {
  std::vector<int> starts;
  const int n = shownLines();
  for (int i = 0; i < n; ++i)
    starts.push_back(pango_layout_get_line_readonly(layout_, i)->start_index);
  return starts;
}

bool TextLayout::ellipsized() const {
  return pango_layout_is_ellipsized(layout_);
}

int TextLayout::unknownGlyphs() const {
  return pango_layout_get_unknown_glyphs_count(layout_);
}

std::vector<UsedFont> TextLayout::usedFonts() const {
  std::vector<UsedFont> fonts;
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    if (!run || !run->item->analysis.font)
      continue;
    PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
    UsedFont f{pango_font_description_get_family(d), pango_font_description_get_weight(d)};
    pango_font_description_free(d);
    if (std::find(fonts.begin(), fonts.end(), f) == fonts.end())
      fonts.push_back(std::move(f));
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return fonts;
}

std::vector<ShapedGlyph> TextLayout::glyphs() const {
  std::vector<ShapedGlyph> out;
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  do {
    PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
    if (!run)
      continue;
    for (int i = 0; i < run->glyphs->num_glyphs; ++i) {
      const PangoGlyphInfo& g = run->glyphs->glyphs[i];
      out.push_back({g.glyph, fromPango(g.geometry.width)});
    }
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return out;
}

int TextLayout::indexAt(Point p) const {
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(layout_, static_cast<int>(std::lround((p.x - shiftX_) * PANGO_SCALE)),
                           static_cast<int>(std::lround((p.y - shiftY_) * PANGO_SCALE)), &index,
                           &trailing);
  // `trailing` counts characters past the cluster's start: walk them in UTF-8.
  const char* s = text_.c_str();
  while (trailing-- > 0 && static_cast<size_t>(index) < text_.size())
    index = static_cast<int>(g_utf8_next_char(s + index) - s);
  return index;
}

Rect TextLayout::caretAt(int index) const {
  PangoRectangle strong;
  pango_layout_get_cursor_pos(layout_, std::clamp(index, 0, static_cast<int>(text_.size())),
                              &strong, nullptr);
  return {fromPango(strong.x) + shiftX_, fromPango(strong.y) + shiftY_, 0,
          fromPango(strong.height)};
}

int TextLayout::moveVisually(int index, int dir) const {
  int next = 0, trailing = 0;
  pango_layout_move_cursor_visually(layout_, TRUE, index, 0, dir, &next, &trailing);
  if (next == G_MAXINT)
    return static_cast<int>(text_.size());
  if (next < 0)
    return 0;
  const char* s = text_.c_str();
  while (trailing-- > 0 && static_cast<size_t>(next) < text_.size())
    next = static_cast<int>(g_utf8_next_char(s + next) - s);
  return next;
}

std::vector<Rect> TextLayout::rangeRects(int from, int to) const {
  std::vector<Rect> out;
  if (from > to)
    std::swap(from, to);
  if (from == to)
    return out;
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  do {
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    PangoRectangle lr;
    pango_layout_iter_get_line_extents(it, nullptr, &lr);
    int* ranges = nullptr;
    int n = 0;
    pango_layout_line_get_x_ranges(line, from, to, &ranges, &n);
    for (int i = 0; i < n; ++i) {
      const double x0 = fromPango(ranges[2 * i]), x1 = fromPango(ranges[2 * i + 1]);
      if (x1 > x0)
        out.push_back({x0 + shiftX_, fromPango(lr.y) + shiftY_, x1 - x0, fromPango(lr.height)});
    }
    g_free(ranges);
  } while (pango_layout_iter_next_line(it));
  pango_layout_iter_free(it);
  return out;
}

namespace {

std::vector<PangoLogAttr> logAttrs(const std::string& text) {
  const glong chars = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(text.c_str(), static_cast<int>(text.size()), -1, pango_language_from_string("en"),
                      attrs.data(), static_cast<int>(attrs.size()));
  return attrs;
}

}  // namespace

std::vector<int> caretStops(const std::string& text) {
  const std::vector<PangoLogAttr> attrs = logAttrs(text);
  std::vector<int> stops;
  const char* s = text.c_str();
  const char* p = s;
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].is_cursor_position || i == 0 || i + 1 == attrs.size())
      stops.push_back(static_cast<int>(p - s));
    if (i + 1 < attrs.size())
      p = g_utf8_next_char(p);
  }
  return stops;
}

std::vector<std::pair<int, int>> wordRanges(const std::string& text) {
  const std::vector<PangoLogAttr> attrs = logAttrs(text);
  std::vector<std::pair<int, int>> words;
  const char* s = text.c_str();
  const char* p = s;
  int start = -1;
  for (size_t i = 0; i < attrs.size(); ++i) {
    const int at = static_cast<int>(p - s);
    if (start >= 0 && attrs[i].is_word_end) {
      words.push_back({start, at});
      start = -1;
    }
    if (start < 0 && attrs[i].is_word_start)
      start = at;
    if (i + 1 < attrs.size())
      p = g_utf8_next_char(p);
  }
  return words;
}

void TextLayout::paintCairo(cairo_t* cr, Point origin) const {
  cairo_save(cr);
  if (clipHeight_) {
    cairo_rectangle(cr, origin.x - 1e4, origin.y, 2e4, *clipHeight_);
    cairo_clip(cr);
  }
  const Color c = style_.color;
  cairo_set_source_rgba(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0,
                        c.alpha() / 255.0);
  cairo_move_to(cr, origin.x + shiftX_, origin.y + shiftY_);
  pango_cairo_show_layout(cr, layout_);
  cairo_restore(cr);
}

}  // namespace zivo::ui

// Pango's font map keeps the patterns fontconfig matched for it (some on its matching thread)
// for the life of the process, and fontconfig frees them only in FcFini, which cannot run while
// fonts are in use: LeakSanitizer would report them at exit in every program that shows text.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\n";
}
