// ui-demo --png FILE [--size WxH] [--ratio R]
//
// Renders six cards of shaped text, one per script, without a display, writes them as a PNG and
// prints for each row the script, its direction, the font family Pango used and how many
// characters had no glyph.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/ui/headless.h"
#include "toolkit/ui/ui.h"
#include "tools/help/help.h"

namespace {

using namespace zivo::ui;

// The script names the row, is the key of its Text view and is printed first. The language picks
// the locale and the direction.
struct Sample {
  const char* script;
  const char* language;
  const char* text;
};

// This order is both the top-to-bottom order of the cards and the order of the printed lines.
constexpr Sample kRows[] = {
    {"latin", "en", "Zivo digs under blocks"},
    {"cyrillic", "ru", "Быстрый туннель под блокировками"},
    {"arabic", "ar", "نفق سريع تحت الحجب"},
    {"devanagari", "hi", "तेज़ सुरंग एक टैप में"},
    {"thai", "th", "อุโมงค์เร็วใต้การบล็อก"},
    {"cjk", "zh", "快速隧道一键连接"},
};

constexpr Color kAmber = Color::rgb(0xF0A922);

// A 30 x 30 box in amber at 14 % with a painted amber ring and dot.
ViewRef iconBox() {
  return Decorated({.fill = kAmber.atOpacity(14), .radii = Radii::all(9)},
                   Painted(
                       [](Canvas& c, Size s) {
                         // In the 30 x 30 area the centre is (15,15). The ring has radius 7 and
                         // stroke 2, and the dot has radius 2.5.
                         const Point mid{s.width / 2, s.height / 2};
                         c.drawCircle(mid, 7, Paint::stroke(kAmber, 2));
                         c.drawCircle(mid, 2.5, Paint::fill(kAmber));
                       },
                       {30, 30}));
}

ViewRef card(const Sample& row) {
  // DirectionScope hands this direction to the card's row and text, so each script lays out in the
  // direction its language gives.
  const TextDirection dir = directionOfLanguage(row.language);
  // The Text is keyed by its script name so that the callback in main can find its node. Flexed
  // gives it the width left after the icon and the gap, and maxLines 1 with ellipsis cuts off
  // longer text.
  ViewRef content = Padding(
      DirectionalInsets{10, 8, 14, 8},
      Row({iconBox(), SizedArea(12, {}),
           Flexed(keyed(row.script,
                        Text(row.text, {.size = 15, .weight = 500, .color = Color::rgb(0x16181B)},
                             {.maxLines = 1, .ellipsis = true})))}));
  ViewRef decorated = Decorated(
      {.fill = Color::rgb(0xFFFFFF),
       .radii = {16, 6, 16, 6},
       .shadows = {{Color(0x1F000000), {0, 1}, 3, 0}, {Color(0x24000000), {0, 6}, 14, -2}}},
      std::move(content));
  // Each card is Flexed inside the column, so the six cards share the height of the image between
  // them.
  return Flexed(Padding(Insets::symmetric(14, 5),
                        LocaleScope(row.language, DirectionScope(dir, Center(decorated)))));
}

ViewRef demo() {
  std::vector<ViewRef> rows;
  for (const Sample& r : kRows)
    rows.push_back(card(r));
  return Decorated({.fill = Color::rgb(0xF3F4F6)},
                   Padding(Insets::symmetric(0, 6),
                           Column(std::move(rows), {.crossAlign = CrossAlign::stretch})));
}

constexpr std::string_view kUsage = "usage: ui-demo --png FILE [--size WxH] [--ratio R]\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  std::string png;
  Size size{480, 360};
  double ratio = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Every option takes a value, so an option in last place, or any word on its own, is a usage
    // error.
    if (i + 1 >= argc)
      return usage();
    const char* v = argv[++i];
    if (a == "--png") {
      png = v;
    } else if (a == "--size") {
      const std::optional<Size> s = parseScreenSize(v);
      if (!s)
        return usage();
      size = *s;
    } else if (a == "--ratio") {
      const std::optional<double> r = parsePixelRatio(v);
      if (!r)
        return usage();
      ratio = *r;
    } else {
      return usage();
    }
  }
  // --png is required, while size and ratio fall back to 480 x 360 and 1.
  if (png.empty())
    return usage();

  std::vector<std::string> lines;
  // The callback gets the laid-out tree. For each row in kRows order it looks for the node keyed
  // by that script which has a text layout, so the lines follow kRows whatever the tree's order
  // is.
  auto image = renderToImage(demo(), size, ratio, [&lines](const ViewTree& tree) {
    for (const Sample& r : kRows) {
      visitNodes(*tree.root(), [&](const Node& n) {
        if (n.view().key != r.script || !n.textLayout())
          return;
        const TextLayout& t = *n.textLayout();
        std::string families;
        for (const UsedFont& f : t.usedFonts())
          families += (families.empty() ? "" : "+") + f.family;
        lines.push_back(fmt::format("{} {} {} unknown={}", r.script,
                                    t.direction() == TextDirection::rtl ? "rtl" : "ltr", families,
                                    t.unknownGlyphs()));
      });
    }
  });
  if (!image) {
    fmt::print(stderr, "ui-demo: {}\n", image.error());
    return 1;
  }
  if (auto written = image->writePng(png); !written) {
    fmt::print(stderr, "ui-demo: {}\n", written.error());
    return 1;
  }
  // The lines print only once the PNG is written, so a failed render or write prints none of them.
  for (const std::string& l : lines)
    fmt::print("{}\n", l);
  fmt::print("wrote {} {}x{}\n", png, image->width(), image->height());
  return 0;
}
