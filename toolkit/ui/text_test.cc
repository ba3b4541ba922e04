#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "toolkit/ui/fonts.h"
#include "toolkit/ui/headless.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/text_layout.h"
#include "toolkit/ui/ui.h"

namespace zivo::ui {
namespace {

class TextTest : public testing::Test {
 protected:
  void SetUp() override {
    auto fonts = initFonts();
    ASSERT_TRUE(fonts) << fonts.error().Text();
  }
  static std::unique_ptr<TextLayout> make(std::string text, std::string language,
                                          TextStyle style = {}, TextOptions options = {},
                                          double width = kInfinity) {
    auto l = std::make_unique<TextLayout>(std::move(text), std::move(style), options,
                                          std::move(language), directionOfLanguage(language));
    l->layout(0, width);
    return l;
  }
};

TEST_F(TextTest, EveryLanguageShapesWithItsFamilyAndNoUnknownGlyphs) {
  // The languages' own names, as the language list writes them.
  struct Case {
    const char* language;
    const char* text;
    const char* family;
  };
  const Case cases[] = {
      {"ar", "العربية", "Noto Sans Arabic"},
      {"bn", "বাংলা", "Noto Sans Bengali"},
      {"zh", "中文", "Noto Sans CJK SC"},
      {"en", "English", "Inter"},
      {"fr", "Français", "Inter"},
      {"de", "Deutsch", "Inter"},
      {"hi", "हिन्दी", "Noto Sans Devanagari"},
      {"id", "Bahasa Indonesia", "Inter"},
      {"it", "Italiano", "Inter"},
      {"ja", "日本語", "Noto Sans CJK JP"},
      {"ko", "한국어", "Noto Sans CJK KR"},
      {"fa", "فارسی", "Noto Sans Arabic"},
      {"pl", "Polski", "Inter"},
      {"pt", "Português", "Inter"},
      {"ru", "Русский", "Inter"},
      {"es", "Español", "Inter"},
      {"th", "ไทย", "Noto Sans Thai"},
      {"tr", "Türkçe", "Inter"},
      {"uk", "Українська", "Inter"},
      {"ur", "اردو", "Noto Sans Arabic"},
      {"uz", "Oʻzbekcha", "Inter"},
      {"vi", "Tiếng Việt", "Inter"},
      // Urdu's own letters stay in the Naskh face too.
      {"ur", "ٹھیک ہے، پاکستان", "Noto Sans Arabic"},
      {"fa", "پژوهشگر", "Noto Sans Arabic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.text);
    auto l = make(c.text, c.language);
    EXPECT_EQ(l->unknownGlyphs(), 0);
    const auto fonts = l->usedFonts();
    ASSERT_EQ(fonts.size(), 1u);
    EXPECT_EQ(fonts[0].family, c.family);
  }
}

TEST_F(TextTest, HanTakesTheGlyphFormsOfTheLanguage) {
  auto zh = make("直", "zh");
  auto ja = make("直", "ja");
  ASSERT_EQ(zh->glyphs().size(), 1u);
  ASSERT_EQ(ja->glyphs().size(), 1u);
  EXPECT_NE(zh->glyphs()[0].id, ja->glyphs()[0].id);
  EXPECT_EQ(zh->usedFonts()[0].family, "Noto Sans CJK SC");
  EXPECT_EQ(ja->usedFonts()[0].family, "Noto Sans CJK JP");

  // The same through a view: the locale scope reaches Pango.
  Tester t({100, 50});
  t.mount(LocaleScope("ja", keyed("t", Text("直"))));
  EXPECT_EQ(t.one(Tester::findKey("t"))->node().textLayout()->glyphs()[0].id, ja->glyphs()[0].id);
  t.mount(LocaleScope("zh", keyed("t", Text("直"))));
  EXPECT_EQ(t.one(Tester::findKey("t"))->node().textLayout()->glyphs()[0].id, zh->glyphs()[0].id);
}

TEST_F(TextTest, WeightsMapToTheFacesThatExist) {
  struct Case {
    int weight;
    const char* text;
    int want;
  };
  // Noto's script faces come in 400 and 700 only; Inter has every weight.
  for (const Case& c : {Case{500, "हिन्दी", 400}, Case{600, "हिन्दी", 700}, Case{800, "ไทย", 700},
                        Case{400, "ไทย", 400}, Case{600, "Inter", 600}, Case{800, "Inter", 800}}) {
    SCOPED_TRACE(std::to_string(c.weight) + " " + c.text);
    auto l = make(c.text, "en", {.weight = c.weight});
    ASSERT_EQ(l->usedFonts().size(), 1u);
    EXPECT_EQ(l->usedFonts()[0].weight, c.want);
  }
}

TEST_F(TextTest, EllipsisAtOneAndThreeLines) {
  const std::string longText =
      "A fast VPN built to keep working on strict networks. One tap to connect. Zivo starts with "
      "Windows and waits in the tray.";
  auto one = make("A fast VPN built to keep working", "en", {.size = 14},
                  {.maxLines = 1, .ellipsis = true}, 120);
  auto full = make("A", "en", {.size = 14});
  EXPECT_EQ(one->lineCount(), 1);
  EXPECT_TRUE(one->ellipsized());
  EXPECT_LE(one->size().width, 120);
  EXPECT_NEAR(one->size().height, full->size().height, 0.01);

  auto three = make(longText, "en", {.size = 14}, {.maxLines = 3, .ellipsis = true}, 120);
  EXPECT_EQ(three->lineCount(), 3);
  EXPECT_TRUE(three->ellipsized());
  EXPECT_NEAR(three->size().height, 3 * full->size().height, 0.5);

  // Without an ellipsis the lines beyond the limit are cut.
  auto cut = make(longText, "en", {.size = 14}, {.maxLines = 2}, 120);
  EXPECT_EQ(cut->lineCount(), 2);
  EXPECT_FALSE(cut->ellipsized());
  EXPECT_NEAR(cut->size().height, 2 * full->size().height, 0.5);

  // Fitting text is not touched.
  auto fits = make("Connect", "en", {.size = 14}, {.maxLines = 1, .ellipsis = true}, 300);
  EXPECT_FALSE(fits->ellipsized());
  // No soft wrap: one line however narrow.
  auto noWrap = make(longText, "en", {}, {.softWrap = false}, 120);
  EXPECT_EQ(noWrap->lineCount(), 1);
  EXPECT_GT(noWrap->size().width, 120 - 1e-9);
}

TEST_F(TextTest, TabularFiguresHaveEqualAdvances) {
  auto advances = [](const TextLayout& l) {
    std::set<double> a;
    for (const ShapedGlyph& g : l.glyphs())
      a.insert(g.advance);
    return a;
  };
  EXPECT_EQ(advances(*make("0123456789", "en", {.size = 16, .tabularFigures = true})).size(), 1u);
  EXPECT_GT(advances(*make("0123456789", "en", {.size = 16})).size(), 1u);
  EXPECT_EQ(advances(*make("il0WM", "en", {.size = 16, .monospace = true})).size(), 1u);
  EXPECT_EQ(make("il0WM", "en", {.monospace = true})->usedFonts()[0].family, "DejaVu Sans Mono");
}

TEST_F(TextTest, ThaiBreaksBetweenWords) {
  // Thai writes no spaces between words; the lines must still break at word ends.
  const std::vector<std::string> words = {"ภาษา", "ไทย", "ง่าย", "นิด", "เดียว", "สวัสดี", "ครับ"};
  std::string text;
  std::set<int> ends = {0};
  for (const std::string& w : words) {
    text += w;
    ends.insert(static_cast<int>(text.size()));
  }
  auto l = make(text, "th", {.size = 16}, {}, 70);
  ASSERT_GT(l->lineCount(), 2);
  for (int start : l->lineStarts())
    EXPECT_TRUE(ends.count(start)) << "line starts inside a word at byte " << start;
}

TEST_F(TextTest, MarkupIsShownAsText) {
  auto l = make("<b>5 &amp; 6</b>", "en");
  EXPECT_EQ(l->glyphs().size(), std::string("<b>5 &amp; 6</b>").size());
}

TEST_F(TextTest, LineHeightAndLetterSpacing) {
  auto base = make("Ag\nAg", "en", {.size = 20});
  auto tall = make("Ag\nAg", "en", {.size = 20, .lineHeight = 2});
  EXPECT_NEAR(tall->size().height, 2 * 20 * 2, 1e-9);  // the size times the factor, per line
  EXPECT_NEAR(base->size().height, 2 * make("Ag", "en", {.size = 20})->size().height, 1e-9);
  auto plain = make("abcdef", "en", {.size = 20});
  auto spaced = make("abcdef", "en", {.size = 20, .letterSpacing = 2});
  EXPECT_NEAR(spaced->size().width - plain->size().width, 5 * 2, 0.5);  // between the 6 letters
}

// A letter-spaced code's caret keeps off its first and last letters as the letters keep off each
// other, in either direction; without spacing it stands where the text ends.
TEST_F(TextTest, ACaretKeepsTheLetterSpacingAtTheEnds) {
  struct Row {
    std::string text, language;
  };
  for (const Row& r : {Row{"K7QM-9WDX", "en"}, Row{"\u0643\u0648\u062f", "ar"}}) {
    SCOPED_TRACE(r.language);
    const TextStyle style{.size = 19, .weight = 700};
    TextStyle spacedStyle = style;
    spacedStyle.letterSpacing = 2;
    auto plain = make(r.text, r.language, style);
    auto spaced = make(r.text, r.language, spacedStyle);
    const int end = static_cast<int>(r.text.size());
    const bool ltr = r.language == "en";
    // Where the text's outer edges are: the plain carets stand on them.
    const double first = spaced->caretAt(0).x, last = spaced->caretAt(end).x;
    const double left = ltr ? first : last, right = ltr ? last : first;
    EXPECT_NEAR(
        spaced->inkBounds().left() - left,
        plain->inkBounds().left() - std::min(plain->caretAt(0).x, plain->caretAt(end).x) + 2, 0.01);
    EXPECT_NEAR(
        right - spaced->inkBounds().right(),
        std::max(plain->caretAt(0).x, plain->caretAt(end).x) - plain->inkBounds().right() + 2,
        0.01);
  }
}

// The rows (device pixels, top down) that hold ink when `l` is painted at (x, y) into `img`,
// and the columns.
struct Painted {
  int top = -1, bottom = -1, left = -1, right = -1;
};
Painted paintInk(const TextLayout& l, Point at, ImageSurface& img) {
  img.clear();
  cairo_t* cr = cairo_create(img.cairoSurface());
  l.paintCairo(cr, at);
  cairo_destroy(cr);
  cairo_surface_flush(img.cairoSurface());
  Painted p;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y).alpha() > 40) {
        if (p.top < 0)
          p.top = y;
        p.bottom = y + 1;
        p.left = p.left < 0 ? x : std::min(p.left, x);
        p.right = std::max(p.right, x + 1);
      }
  return p;
}

// Every script gets the style's line height, whatever font shapes it; the lines' ink is painted
// whole, also where it reaches past the line (Arabic and Thai marks, Devanagari's headline), and
// inkBounds() says where.
TEST_F(TextTest, EveryScriptAdvancesByTheStylesLineHeight) {
  struct Script {
    const char* language;
    const char* line;  // one line, with Latin digits in some to mix fonts on a line
  };
  const Script scripts[] = {
      {"en", "Connect 629.4 MB"}, {"ru", "Подключиться"},     {"ar", "اتصال 629.4 MB"},
      {"he", "להתחבר"},           {"hi", "कनेक्ट करें 12"},       {"bn", "সংযোগ করুন"},
      {"th", "เชื่อมต่อที่นี่ 5"},       {"zh", "连接最快的服务器"}, {"ja", "最速のサーバーに接続"},
  };
  auto img = ImageSurface::create({700, 200}, 1);
  ASSERT_TRUE(img);
  for (const double size : {12.0, 14.0, 17.0, 20.0, 24.0, 30.0})
    for (const double factor : {0.0, 1.15, 1.5}) {
      const TextStyle style{.size = size, .lineHeight = factor};
      // A style without a factor keeps the line its family (Inter) gives Latin text.
      const double want = factor > 0 ? size * factor : make("Ag", "en", style)->size().height;
      for (const Script& sc : scripts) {
        SCOPED_TRACE(fmt::format("{} {}px ×{}", sc.language, size, factor));
        const std::string line = sc.line;
        auto one = make(line, sc.language, style);
        auto three = make(line + "\n" + line + "\n" + line, sc.language, style);
        ASSERT_EQ(three->lineCount(), 3);
        EXPECT_NEAR(one->size().height, want, 1);
        EXPECT_NEAR(three->size().height, 3 * want, 1);
        const std::vector<int> starts = three->lineStarts();
        for (int i = 0; i < 3; ++i)
          EXPECT_NEAR(three->caretAt(starts[i]).y, i * want, 1) << "line " << i;

        // Measured on the pixels: the third line's ink lies two line heights under the first's.
        const Point at{40, 40};
        const Painted a = paintInk(*one, at, *img);
        const Painted b = paintInk(*three, at, *img);
        ASSERT_GE(a.top, 0);
        EXPECT_EQ(b.top, a.top);
        EXPECT_NEAR(b.bottom - a.bottom, 2 * want, 1);
        // Nothing is cut: the painted ink is the ink the layout reports, past its box or not.
        const Rect ink = three->inkBounds().translated(at);
        EXPECT_GE(a.top, std::floor(ink.top()) - 1);
        EXPECT_NEAR(b.top, ink.top(), 1.5);
        EXPECT_NEAR(b.bottom, ink.bottom(), 1.5);
        EXPECT_NEAR(b.left, ink.left(), 1.5);
        EXPECT_NEAR(b.right, ink.right(), 1.5);
      }
    }
}

// Lines past maxLines are not painted, and the last one shown keeps its whole ink.
TEST_F(TextTest, LinesPastTheLimitAreLeftOutWhole) {
  auto img = ImageSurface::create({400, 200}, 1);
  ASSERT_TRUE(img);
  for (const char* language : {"en", "ar", "th"}) {
    SCOPED_TRACE(language);
    const std::string line = std::string_view(language) == "en"   ? "Typography"
                             : std::string_view(language) == "ar" ? "الطباعة"
                                                                  : "ที่สุดใกล้";
    const TextStyle style{.size = 20, .lineHeight = 1.15};
    auto two = make(line + "\n" + line, language, style);
    auto cut = make(line + "\n" + line + "\n" + line, language, style, {.maxLines = 2});
    EXPECT_EQ(cut->lineCount(), 2);
    EXPECT_NEAR(cut->size().height, two->size().height, 1e-9);
    const Painted whole = paintInk(*two, {20, 20}, *img);
    const Painted shown = paintInk(*cut, {20, 20}, *img);
    EXPECT_EQ(shown.top, whole.top);
    EXPECT_EQ(shown.bottom, whole.bottom);
  }
}

// Where the ink of a black text in a 300 x 40 box begins and ends, in device pixels.
std::pair<int, int> inkColumns(ViewRef text, TextDirection d) {
  auto img = renderToImage(
      DirectionScope(d, Align(Alignment::topLeft(), SizedArea(300, 40, std::move(text)))),
      {300, 40}, 1);
  EXPECT_TRUE(img);
  int first = -1, last = -1;
  for (int x = 0; x < img->width(); ++x)
    for (int y = 0; y < img->height(); ++y)
      if (img->pixel(x, y).alpha() > 0) {
        if (first < 0)
          first = x;
        last = x;
        break;
      }
  return {first, last};
}

TEST_F(TextTest, StartFollowsTheDirectionUnlessForced) {
  const auto rtlStart = inkColumns(Text("مرحبا"), TextDirection::rtl);
  EXPECT_GT(rtlStart.first, 200);
  EXPECT_GE(rtlStart.second, 295);
  const auto rtlEnd = inkColumns(Text("مرحبا", {}, {.align = TextAlign::end}), TextDirection::rtl);
  EXPECT_LE(rtlEnd.first, 2);
  const auto center =
      inkColumns(Text("mmmm", {}, {.align = TextAlign::center}), TextDirection::ltr);
  EXPECT_NEAR((center.first + center.second) / 2.0, 150, 3);
  // A code that stays left to right inside an rtl screen.
  const auto forced =
      inkColumns(Text("AB-12", {}, {.direction = TextDirection::ltr}), TextDirection::rtl);
  EXPECT_LE(forced.first, 2);
}

TEST(Fonts, ConfigurationIsTheLayersOwn) {
  auto fonts = initFonts();
  ASSERT_TRUE(fonts) << fonts.error().Text();
  EXPECT_EQ(std::string(std::getenv("FONTCONFIG_FILE")), fontsConfigPath());
  // Only the bootstrap's folders are read: a family every desktop has is not there.
  const FontFamily missing[] = {{"test", "No Such Family", "fonts-nosuch"},
                                {"test", "DejaVu Serif", "fonts-dejavu-extra"}};
  auto err = internal::checkFontFamilies(missing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(),
            "font family \"No Such Family\" does not resolve: install the Debian package "
            "fonts-nosuch\n"
            "font family \"DejaVu Serif\" does not resolve: install the Debian package "
            "fonts-dejavu-extra");
}

TEST_F(TextTest, TextNodesKeepTheirLayoutWhileNothingChanges) {
  Tester t({200, 50});
  t.mount(Center(keyed("t", Text("Connect"))));
  const TextLayout* first = t.one(Tester::findKey("t"))->node().textLayout();
  t.mount(Center(keyed("t", Text("Connect"))));  // a new, equal description
  EXPECT_EQ(t.one(Tester::findKey("t"))->node().textLayout(), first);
  t.mount(Center(keyed("t", Text("Disconnect"))));
  const TextLayout* changed = t.one(Tester::findKey("t"))->node().textLayout();
  EXPECT_EQ(changed->text(), "Disconnect");
  t.mount(LocaleScope("ru", Center(keyed("t", Text("Disconnect")))));
  EXPECT_EQ(t.one(Tester::findKey("t"))->node().textLayout()->language(), "ru");
}

}  // namespace
}  // namespace zivo::ui
