/*
 * Checks the pictures in two ways. Painters run on a RecordingCanvas whose text lists each drawing
 * call, and that text is compared with exact expected strings. Views are mounted in a Tester
 * inside a light theme and searched by type, key, text or semantic label. The cases cover the flag
 * fallback and every painted flag, the icon chosen for a location row, the badge's three-by-two
 * size, the ping bands at their edges, the mascot's scaling and the icon font's glyph names.
 */
#include "app/screens/art/art.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/screens/theme/theme.h"
#include "toolkit/ui/recording_canvas.h"
#include "toolkit/ui/tester.h"
#include "toolkit/ui/ui.h"

namespace zivo::screens {
namespace {

using ui::Tester;

// Runs `paint` on a fresh recording canvas and returns its text, one line per drawing call in call
// order. Expected strings therefore depend on the order in which the painters draw.
std::string recorded(const std::function<void(ui::Canvas&)>& paint) {
  ui::RecordingCanvas c;
  paint(c);
  return c.text();
}

// Wraps content in a theme built for brightness `b` (light by default) and centres it. The colours
// expected below, such as the muted and divider greys, come from this light theme.
ui::ViewRef themed(ui::ViewRef content, ui::Brightness b = ui::Brightness::light) {
  return ui::ThemeScope<ui::Theme>(std::make_shared<const ui::Theme>(buildTheme(b)),
                                   ui::Center(std::move(content)));
}

TEST(FlagPainter, KnownDrawings) {
  struct Row {
    const char* code;
    const char* want;
  };
  for (const Row& r : {
           // An unknown code and an empty one both fall to the grey field, 1.01 × 30 = 30.3 wide.
           // The DE row shows the stripe overlap: bands start 20/3 apart but are 20 × (1/3 + 0.01)
           // = 6.86667 tall.
           Row{"ZZ", "rect 0,0 30.3x20 fill #FF9E9E9E"},
           Row{"", "rect 0,0 30.3x20 fill #FF9E9E9E"},
           Row{"LV", "rect 0,0 30x20 fill #FF9E3039\nrect 0,8 30x4 fill #FFFFFFFF"},
           Row{"DE",
               "rect 0,0 30x6.86667 fill #FF000000\nrect 0,6.66667 30x6.86667 fill #FFDD0000\n"
               "rect 0,13.3333 30x6.86667 fill #FFFFCE00"},
           Row{"JP", "rect 0,0 30x20 fill #FFFFFFFF\ncircle 15,10 6 fill #FFBC002D"},
       }) {
    EXPECT_EQ(recorded([&](ui::Canvas& c) {
                FlagPainter{r.code}.paint(c, {30, 20});
              }),
              r.want)
        << r.code;
  }
}

TEST(FlagPainter, EveryPaintedFlagDrawsMoreThanTheGreyField) {
  const std::string grey = recorded([](ui::Canvas& c) { FlagPainter{"ZZ"}.paint(c, {30, 20}); });
  // This list repeats kFlags by hand, so a country added there must be added here too. Each code
  // has to be known to hasPaintedFlag and must draw something other than the grey field.
  for (const char* code : {"FI", "LT", "NL", "DE", "GB", "EE", "LV", "HK", "JP", "US", "SG"}) {
    EXPECT_TRUE(hasPaintedFlag(code));
    EXPECT_NE(recorded([&](ui::Canvas& c) { FlagPainter{code}.paint(c, {30, 20}); }), grey) << code;
  }
  EXPECT_FALSE(hasPaintedFlag("gb")) << "the painter is given upper-cased codes";
  EXPECT_FALSE(hasPaintedFlag("FR"));
}

TEST(LocationIcon, FlagGlobeOrBolt) {
  struct Row {
    std::optional<std::string> country;  // none: the automatic choice
    const char* flag;                    // the badge's label, or empty
    const char* icon;                    // the icon's name, or empty
  };
  // A lower-case "gb" still gets a flag because LocationIcon upper-cases the code before the
  // lookup. "FR" has no drawing and an empty country matches none, so both show the globe.
  for (const Row& r : {Row{std::nullopt, "", "bolt_rounded"}, Row{"gb", "GB", ""},
                       Row{"US", "US", ""}, Row{"FR", "", "public"}, Row{"", "", "public"}}) {
    std::optional<app::ServerEntry> server;
    if (r.country)
      server = app::ServerEntry{.id = "s1", .country = *r.country};
    Tester t({100, 100});
    t.mount(themed(LocationIcon(server, 40)));
    const auto icons = t.all(Tester::findType<ui::Icon>());
    const auto badges = t.all(Tester::findType<FlagBadge>());
    SCOPED_TRACE(r.country.value_or("none"));
    ASSERT_EQ(badges.size(), std::string(r.flag).empty() ? 0u : 1u);
    ASSERT_EQ(icons.size(), std::string(r.icon).empty() ? 0u : 1u);
    if (!badges.empty()) {
      EXPECT_EQ(t.all(Tester::findSemantics(r.flag)).size(), 1u);
      // 0.63 of 40 wide, three by two.
      EXPECT_NEAR(badges[0].rect().width, 25.2, 1e-9);
      EXPECT_NEAR(badges[0].rect().height, 16.8, 1e-9);
    }
    if (!icons.empty()) {
      EXPECT_EQ(icons[0].as<ui::Icon>()->name, r.icon);
    }
  }
}

TEST(FlagBadge, ThreeByTwo) {
  Tester t({100, 100});
  t.mount(themed(FlagBadge("de", 30)));
  const ui::Rect r = t.one(Tester::findType<FlagBadge>())->rect();
  EXPECT_EQ(r.width, 30);
  EXPECT_EQ(r.height, 20);
  EXPECT_EQ(t.all(Tester::findSemantics("DE")).size(), 1u);
}

TEST(PingChip, ColourBarsAndText) {
  const std::string green = "#FF2EBD7A", amber = "#FFF0A922", red = "#FFE5534B",
                    muted = "#FF7E838B", faint = "#FFE6E8EB";
  struct Row {
    std::optional<std::int64_t> ms;
    const char* text;
    std::string colour, bars[3];
  };
  // Rows sit on each side of the band edges, 99 and 100, 249 and 250. A level lights three, two or
  // one bar from the left, and no value lights none.
  for (const Row& r : {Row{std::nullopt, "—", muted, {faint, faint, faint}},
                       Row{0, "0 ms", green, {green, green, green}},
                       Row{99, "99 ms", green, {green, green, green}},
                       Row{100, "100 ms", amber, {amber, amber, faint}},
                       Row{249, "249 ms", amber, {amber, amber, faint}},
                       Row{250, "250 ms", red, {red, faint, faint}}}) {
    Tester t({200, 60});
    t.mount(themed(PingChip(r.ms)));
    SCOPED_TRACE(r.text);
    auto text = t.one(Tester::findText(r.text));
    ASSERT_TRUE(text);
    // The text colour is formatted as #AARRGGBB in upper-case hex, the same form the recording
    // canvas uses for fills.
    char hex[16];
    std::snprintf(hex, sizeof hex, "#%08X", text->as<ui::Text>()->style.color.argb());
    EXPECT_EQ(hex, r.colour);
    auto bars = t.one(Tester::findKey("bars"));
    ASSERT_TRUE(bars);
    // Bar j is expected at x = 5j, 3.5 wide and 5 + 3.5j tall, with its top at 12 minus that
    // height.
    const std::string want = "rrect 0,7 3.5x5 radii 1.5 fill " + r.bars[0] +
                             "\nrrect 5,3.5 3.5x8.5 radii 1.5 fill " + r.bars[1] +
                             "\nrrect 10,0 3.5x12 radii 1.5 fill " + r.bars[2];
    EXPECT_EQ(recorded([&](ui::Canvas& c) {
                bars->as<ui::Painted>()->painter(c, {15, 12});
              }),
              want);
  }
}

TEST(AppLogo, TheMascotScalesWithTheWidth) {
  // At 76 wide a design unit is a pixel, moved by (-16, -17): the eyes at (30.5, 31) and
  // (45.5, 31); at 38 wide everything halves.
  for (auto [width, eyes] : {std::pair{76.0,
                                       "circle 30.5,31 2.4 fill #FFF4EFE6\n"
                                       "circle 45.5,31 2.4 fill #FFF4EFE6"},
                             std::pair{38.0,
                                       "circle 15.25,15.5 1.2 fill #FFF4EFE6\n"
                                       "circle 22.75,15.5 1.2 fill #FFF4EFE6"}}) {
    const std::string all = recorded([&](ui::Canvas& c) {
      MascotBadgePainter{}.paint(c, {width, width});
    });
    EXPECT_NE(all.find(eyes), std::string::npos) << all;
  }
  // The logo's square follows the size given, and its corner radius is 0.28 of it, 9.52 for 34.
  Tester t({100, 100});
  t.mount(themed(AppLogo(34)));
  auto deco = t.one(Tester::findType<ui::Decorated>());
  ASSERT_TRUE(deco);
  EXPECT_EQ(deco->rect().width, 34);
  EXPECT_EQ(deco->as<ui::Decorated>()->decoration.radii, ui::Radii::all(0.28 * 34));
}

}  // namespace
}  // namespace zivo::screens

namespace zivo::screens {
namespace {

TEST(Icons, TheGlyphsThePicturesPickExist) {
  // A name the font has shapes as one ligature glyph; one it lacks as a run of (blank) letters.
  struct Row {
    const char* name;
    bool known;
  };
  for (const Row& r : {Row{"bolt_rounded", true}, Row{"public", true}, Row{"chevron_right", true},
                       Row{"open_in_new", true}, Row{"globe", false}}) {
    Tester t({60, 60});
    t.mount(ui::Icon(r.name, 20));
    auto icon = t.one(Tester::findType<ui::Icon>());
    ASSERT_TRUE(icon);
    ASSERT_NE(icon->node().textLayout(), nullptr);
    EXPECT_EQ(icon->node().textLayout()->glyphs().size() == 1, r.known) << r.name;
  }
}

}  // namespace
}  // namespace zivo::screens
