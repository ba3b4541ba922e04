#include "toolkit/ui/text_layout.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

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

  // The ascent and descent of the face a family and weight resolve to, per px of size (metrics
  // scale linearly: hinting is off).
  std::map<std::pair<std::string, int>, std::pair<double, double>> faceMetrics;
};

PangoShared& shared() {
  static PangoShared* s = new PangoShared();  // never destroyed: Pango keeps global caches
  return *s;
}

double fromPango(int v) {
  return static_cast<double>(v) / PANGO_SCALE;
}

std::pair<double, double> faceMetrics(const std::string& family, int weight) {
  PangoShared& s = shared();
  auto [it, added] = s.faceMetrics.try_emplace({family, weight});
  if (!added)
    return it->second;
  constexpr double kSize = 100;
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, family.c_str());
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
  pango_font_description_set_absolute_size(desc, kSize * PANGO_SCALE);
  if (PangoFont* font = pango_font_map_load_font(s.fontMap, s.ltr, desc)) {
    PangoFontMetrics* m = pango_font_get_metrics(font, nullptr);
    it->second = {fromPango(pango_font_metrics_get_ascent(m)) / kSize,
                  fromPango(pango_font_metrics_get_descent(m)) / kSize};
    pango_font_metrics_unref(m);
    g_object_unref(font);
  }
  pango_font_description_free(desc);
  if (it->second.first + it->second.second <= 0)
    it->second = {0.8, 0.2};  // no face at all: a line of the size itself
  return it->second;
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

  const std::string family = style_.monospace ? "DejaVu Sans Mono" : style_.family;
  const int weight = std::clamp(style_.weight, 100, 900);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, family.c_str());
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(weight));
  pango_font_description_set_absolute_size(desc, style_.size * PANGO_SCALE);
  pango_layout_set_font_description(layout_, desc);
  pango_font_description_free(desc);

  // Pango would make a line as tall as the tallest font in it, so a fallback font with a tall
  // ascent and descent (Arabic, Thai, Devanagari under a Latin family) would stretch its lines.
  // Each line gets the style's height instead, the leading split evenly above and below the
  // family's own ascent and descent; glyphs of taller fonts may reach past their line.
  const auto [ascent, descent] = faceMetrics(family, weight);
  const double natural = (ascent + descent) * style_.size;
  lineHeight_ = style_.lineHeight > 0 ? style_.size * style_.lineHeight : natural;
  lineBaseline_ = (lineHeight_ - natural) / 2 + ascent * style_.size;

  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_language_new(pango_language_from_string(
                                    language_.empty() ? "en" : language_.c_str())));
  if (style_.letterSpacing != 0)
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(
                                      std::lround(style_.letterSpacing * PANGO_SCALE))));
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

  // The shown lines, each in its slot: Pango's line boxes count only for their x.
  lines_.clear();
  const int shown = shownLines();
  double left = kInfinity, right = -kInfinity;
  std::optional<Rect> ink;
  PangoLayoutIter* it = pango_layout_get_iter(layout_);
  for (int i = 0; i < shown; ++i) {
    if (i > 0 && !pango_layout_iter_next_line(it))
      break;
    PangoRectangle li, lr, own;
    pango_layout_iter_get_line_extents(it, &li, &lr);
    PangoLayoutLine* line = pango_layout_iter_get_line_readonly(it);
    pango_layout_line_get_extents(line, nullptr, &own);
    const Line l{line->start_index, fromPango(lr.x - own.x),
                 fromPango(pango_layout_iter_get_baseline(it)),
                 fromPango(lr.y) + fromPango(lr.height) / 2};
    left = std::min(left, fromPango(lr.x));
    right = std::max(right, fromPango(lr.x + lr.width));
    if (li.width > 0 && li.height > 0) {
      const double dy = i * lineHeight_ + lineBaseline_ - l.baseline;
      const Rect r{fromPango(li.x), fromPango(li.y) + dy, fromPango(li.width),
                   fromPango(li.height)};
      ink = ink ? Rect::fromLTRB(std::min(ink->left(), r.left()), std::min(ink->top(), r.top()),
                                 std::max(ink->right(), r.right()),
                                 std::max(ink->bottom(), r.bottom()))
                : r;
    }
    lines_.push_back(l);
  }
  pango_layout_iter_free(it);
  if (lines_.empty())
    left = right = 0;
  const double blockX = left;
  const double blockWidth = right - left;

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
  size_ = {boxWidth, static_cast<double>(lines_.size()) * lineHeight_};
  ink_ = ink ? ink->translated({shiftX_, 0}) : Rect{};
  baseline_ = lineBaseline_;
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
  for (const Line& l : lines_)
    starts.push_back(l.start);
  return starts;
}

int TextLayout::lineOf(int index) const {
  int line = 0, x = 0;
  pango_layout_index_to_line_x(layout_, index, FALSE, &line, &x);
  return std::clamp(line, 0, std::max(0, static_cast<int>(lines_.size()) - 1));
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
  if (lines_.empty())
    return 0;
  // The line's slot picks the line; within it Pango finds the cluster.
  const int line = static_cast<int>(
      std::clamp(std::floor(p.y / lineHeight_), 0.0, static_cast<double>(lines_.size() - 1)));
  int index = 0, trailing = 0;
  pango_layout_xy_to_index(layout_, static_cast<int>(std::lround((p.x - shiftX_) * PANGO_SCALE)),
                           static_cast<int>(std::lround(lines_[line].middle * PANGO_SCALE)), &index,
                           &trailing);
  // `trailing` counts characters past the cluster's start: walk them in UTF-8.
  const char* s = text_.c_str();
  while (trailing-- > 0 && static_cast<size_t>(index) < text_.size())
    index = static_cast<int>(g_utf8_next_char(s + index) - s);
  return index;
}

Rect TextLayout::caretAt(int index) const {
  PangoRectangle strong;
  index = std::clamp(index, 0, static_cast<int>(text_.size()));
  pango_layout_get_cursor_pos(layout_, index, &strong, nullptr);
  double x = fromPango(strong.x) + shiftX_;
  // Letter spacing stands only between letters, so a caret before the first or after the last
  // would touch it; it keeps off by the spacing the letters keep from each other.
  const int end = static_cast<int>(text_.size());
  if (style_.letterSpacing != 0 && end > 0 && (index == 0 || index == end))
    x += (index == end) == (direction_ == TextDirection::ltr) ? style_.letterSpacing
                                                              : -style_.letterSpacing;
  return {x, lineOf(index) * lineHeight_, 0, lineHeight_};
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
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout_, static_cast<int>(l));
    int* ranges = nullptr;
    int n = 0;
    pango_layout_line_get_x_ranges(line, from, to, &ranges, &n);
    for (int i = 0; i < n; ++i) {
      const double x0 = fromPango(ranges[2 * i]), x1 = fromPango(ranges[2 * i + 1]);
      if (x1 > x0)
        out.push_back({x0 + shiftX_, static_cast<double>(l) * lineHeight_, x1 - x0, lineHeight_});
    }
    g_free(ranges);
  }
  return out;
}

namespace {

std::vector<PangoLogAttr> logAttrs(const std::string& text) {
  const glong chars = g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size()));
  std::vector<PangoLogAttr> attrs(static_cast<size_t>(chars) + 1);
  pango_get_log_attrs(text.c_str(), static_cast<int>(text.size()), -1,
                      pango_language_from_string("en"), attrs.data(),
                      static_cast<int>(attrs.size()));
  return attrs;
}

}  // namespace

std::optional<TextDirection> contentDirection(std::string_view text) {
  // Deprecated for a bidi library's own call, which Pango already uses for exactly this.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const PangoDirection dir = pango_find_base_dir(text.data(), static_cast<int>(text.size()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  switch (dir) {
    case PANGO_DIRECTION_LTR:
      return TextDirection::ltr;
    case PANGO_DIRECTION_RTL:
      return TextDirection::rtl;
    default:
      return std::nullopt;
  }
}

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
  const Color c = style_.color;
  cairo_set_source_rgba(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0,
                        c.alpha() / 255.0);
  // Line by line, each on the baseline of its slot.
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    cairo_move_to(cr, origin.x + shiftX_ + lines_[i].originX,
                  origin.y + static_cast<double>(i) * lineHeight_ + lineBaseline_);
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout_, static_cast<int>(i)));
  }
  cairo_restore(cr);
}

}  // namespace zivo::ui

// Pango's font map keeps the patterns fontconfig matched for it (some on its matching thread)
// for the life of the process, and fontconfig frees them only in FcFini, which cannot run while
// fonts are in use: LeakSanitizer would report them at exit in every program that shows text.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpangoft2-1.0.so\n";
}
