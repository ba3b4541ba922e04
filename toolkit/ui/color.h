// A colour as a 32-bit ARGB number (alpha in the top byte), not premultiplied.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zivo::ui {

class Color {
 public:
  constexpr Color() = default;
  constexpr explicit Color(std::uint32_t argb) : argb_(argb) {}
  // An opaque colour from #RRGGBB.
  static constexpr Color rgb(std::uint32_t rrggbb) { return Color(0xFF000000u | rrggbb); }
  static constexpr Color transparent() { return Color(0); }

  constexpr std::uint32_t argb() const { return argb_; }
  constexpr std::uint8_t alpha() const { return argb_ >> 24; }
  constexpr std::uint8_t red() const { return (argb_ >> 16) & 0xFF; }
  constexpr std::uint8_t green() const { return (argb_ >> 8) & 0xFF; }
  constexpr std::uint8_t blue() const { return argb_ & 0xFF; }
  constexpr bool isTransparent() const { return alpha() == 0; }

  constexpr Color withAlpha(std::uint8_t a) const {
    return Color((argb_ & 0x00FFFFFFu) | (std::uint32_t{a} << 24));
  }
  // The colour at `percent` % opacity: alpha round(percent × 2.55), whatever alpha it had.
  Color atOpacity(double percent) const {
    const double a = std::round(std::clamp(percent, 0.0, 100.0) * 2.55);
    return withAlpha(static_cast<std::uint8_t>(a));
  }

  friend constexpr bool operator==(Color, Color) = default;

 private:
  std::uint32_t argb_ = 0xFF000000u;
};

// The relative luminance of an opaque sRGB colour (WCAG 2), 0 for black to 1 for white.
inline double relativeLuminance(Color c) {
  const auto channel = [](std::uint8_t v) {
    const double x = v / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The contrast ratio of two opaque colours (WCAG 2), from 1 (the same) to 21.
inline double contrastRatio(Color a, Color b) {
  const double la = relativeLuminance(a), lb = relativeLuminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace zivo::ui
