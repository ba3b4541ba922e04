// Where the main window goes: the monitors and their work areas, the window's outer size at a DPI,
// its first placement and the clamp that keeps it within the work area. Pure geometry in physical
// pixels, no window of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zivo::window {

// Edges as the system keeps them: right and bottom are one past the last pixel.
struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  friend bool operator==(const Box&, const Box&) = default;
};

struct Monitor {
  Box bounds;
  Box work;  // the bounds without panels and docks
  int dpi = 96;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// What the window manager adds around the client area, in pixels.
struct FrameExtents {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int dpi = 96;
  friend bool operator==(const Placement&, const Placement&) = default;
};

// a × b / c rounded half away from zero, as the system's MulDiv.
int MulDiv(int a, int b, int c);

// The outer size of a client area of width × height logical pixels at `dpi` with `frame`.
std::pair<int, int> ScaledWindowSize(int width, int height, int dpi, const FrameExtents& frame);

// The monitor whose bounds hold the point; none when none does.
const Monitor* MonitorFromPoint(std::span<const Monitor> monitors, int x, int y);
// The monitor with the largest share of `box`, else the closest one; none without monitors.
const Monitor* MonitorNearest(std::span<const Monitor> monitors, const Box& box);

// The first placement of a window of 1000 × 660 logical pixels: at the saved point when it lies
// on a monitor, else centred on the monitor that holds `fresh` (the window as created; the first
// monitor when none does); capped at the work area and kept within it.
Placement RestorePlacement(std::span<const Monitor> monitors, std::optional<std::pair<int, int>> saved,
                           const Box& fresh, const FrameExtents& frame);

// Keeps a window of (x, y, width, height) within the work area of its nearest monitor, `margin`
// pixels of invisible border allowed outside on the left, right and bottom. False, with nothing
// changed, when there is no monitor or nothing had to change.
bool ClampToWorkArea(std::span<const Monitor> monitors, int margin, int& x, int& y, int& width,
                     int& height);

// The smallest outer size a user may drag the window to: 640 × 560 logical pixels at `dpi`, capped
// at the work area when one is known.
std::pair<int, int> MinimumTrackSize(int dpi, const FrameExtents& frame, const Box* work);

// The registry keeps X and Y as DWORDs: the 32 bits of the signed value.
inline std::uint32_t ToDword(int v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(v)); }
inline int FromDword(std::uint32_t v) { return static_cast<std::int32_t>(v); }

}  // namespace zivo::window
