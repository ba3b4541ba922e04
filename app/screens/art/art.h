// The pictures that stand for locations and for the app: country flags painted from geometry,
// the icon and ping chip of a location row, and the logo with the mascot's head. No image files:
// everything is vector drawing at any size.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/records/records.h"
#include "toolkit/ui/canvas.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// The flag of `code` (already upper-cased) filling `size`; a grey field for a country without a
// painted flag.
struct FlagPainter {
  std::string code;
  void paint(ui::Canvas& canvas, ui::Size size) const;
  bool shouldRepaint(const FlagPainter& old) const { return old.code != code; }
};

// True for the countries FlagPainter draws (upper-cased codes).
bool hasPaintedFlag(std::string_view code);

// The figure's head looking over a ledge, scaled to the canvas width.
struct MascotBadgePainter {
  void paint(ui::Canvas& canvas, ui::Size size) const;
};

// The flag of `code` (any case) at width x width * 2 / 3 with 3 px corners, labelled with the
// upper-cased code.
class FlagBadge : public ui::StatelessView {
 public:
  FlagBadge(std::string code, double width) : code(std::move(code)), width(width) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::string code;
  double width;
};

// The icon of a location row: a bolt for the automatic choice (no server), the country's flag,
// or a globe for a country without one, on an amber-tinted rounded square of `size`.
class LocationIcon : public ui::StatelessView {
 public:
  LocationIcon(std::optional<app::ServerEntry> server, double size)
      : server(std::move(server)), size(size) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::optional<app::ServerEntry> server;
  double size;
};

// Three signal bars and the round-trip time; "—" and no lit bar when there is none.
class PingChip : public ui::StatelessView {
 public:
  explicit PingChip(std::optional<std::int64_t> ms) : ms(ms) {}
  ui::ViewRef build(ui::Place& place) const override;

  std::optional<std::int64_t> ms;
};

// How a ping reads: its colour role and the bars lit.
enum class PingLevel { none, good, fair, poor };
PingLevel pingLevel(std::optional<std::int64_t> ms);

// The app's logo: an amber rounded square of `size` with the mascot's head.
class AppLogo : public ui::StatelessView {
 public:
  explicit AppLogo(double size) : size(size) {}
  ui::ViewRef build(ui::Place& place) const override;

  double size;
};

}  // namespace zivo::screens
