/*
 * Computes window geometry from the monitor list in physical pixels. RestorePlacement picks a
 * monitor by the saved point or by MonitorNearest and sizes the window with ScaledWindowSize.
 * ClampToWorkArea and MinimumTrackSize then bound later moves and drags.
 */
#include "toolkit/window/placement.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zivo::window {

// The product is taken in 64 bits, and adding half the divisor before dividing the magnitudes
// rounds half away from zero: MulDiv(7, 1, 2) = 4 and MulDiv(-7, 1, 2) = -4. A zero divisor gives
// -1.
int MulDiv(int a, int b, int c) {
  if (c == 0)
    return -1;
  const std::int64_t p = std::int64_t{a} * b;
  const std::int64_t half = std::llabs(c) / 2;
  const bool negative = (p < 0) != (c < 0);
  const std::int64_t q = (std::llabs(p) + half) / std::llabs(c);
  return static_cast<int>(negative ? -q : q);
}

std::pair<int, int> ScaledWindowSize(int width, int height, int dpi, const FrameExtents& frame) {
  return {MulDiv(width, dpi, 96) + frame.left + frame.right,
          MulDiv(height, dpi, 96) + frame.top + frame.bottom};
}

// The first monitor holding the point wins; right and bottom edges are excluded.
const Monitor* MonitorFromPoint(std::span<const Monitor> monitors, int x, int y) {
  for (const Monitor& m : monitors)
    if (m.bounds.contains(x, y))
      return &m;
  return nullptr;
}

// Touching edges give no overlap, and ties keep the earlier monitor in both passes; the second
// pass compares squared gaps.
const Monitor* MonitorNearest(std::span<const Monitor> monitors, const Box& box) {
  const Monitor* best = nullptr;
  std::int64_t best_area = 0;
  for (const Monitor& m : monitors) {
    const std::int64_t w = std::min(box.right, m.bounds.right) - std::max(box.left, m.bounds.left);
    const std::int64_t h = std::min(box.bottom, m.bounds.bottom) - std::max(box.top, m.bounds.top);
    if (w > 0 && h > 0 && w * h > best_area) {
      best_area = w * h;
      best = &m;
    }
  }
  if (best)
    return best;
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (const Monitor& m : monitors) {
    const std::int64_t dx =
        std::max({0, m.bounds.left - box.right, box.left - m.bounds.right});
    const std::int64_t dy =
        std::max({0, m.bounds.top - box.bottom, box.top - m.bounds.bottom});
    if (dx * dx + dy * dy < best_distance) {
      best_distance = dx * dx + dy * dy;
      best = &m;
    }
  }
  return best;
}

Placement RestorePlacement(std::span<const Monitor> monitors, std::optional<std::pair<int, int>> saved,
                           const Box& fresh, const FrameExtents& frame) {
  const Monitor* monitor = saved ? MonitorFromPoint(monitors, saved->first, saved->second) : nullptr;
  if (!monitor) {
    saved.reset();
    monitor = MonitorNearest(monitors, fresh);
  }
  if (!monitor)
    return {fresh.left, fresh.top, fresh.width(), fresh.height(), 96};
  const Box& work = monitor->work;
  auto [width, height] = ScaledWindowSize(1000, 660, monitor->dpi, frame);
  width = std::min(width, work.width());
  height = std::min(height, work.height());
  int x, y;
  if (saved) {
    x = saved->first;
    y = saved->second;
  } else {
    // Work {0, 0, 1920, 1040} and 1000 × 660 give 460, 190.
    x = work.left + (work.right - width - work.left) / 2;
    y = work.top + (work.bottom - height - work.top) / 2;
  }
  // A saved 1500, 900 on that work area becomes 920, 380, so the whole window fits.
  x = std::max(work.left, std::min(x, work.right - width));
  y = std::max(work.top, std::min(y, work.bottom - height));
  return {x, y, width, height, monitor->dpi};
}

bool ClampToWorkArea(std::span<const Monitor> monitors, int margin, int& x, int& y, int& width,
                     int& height) {
  const Monitor* monitor = MonitorNearest(monitors, {x, y, x + width, y + height});
  if (!monitor)
    return false;
  const Box& work = monitor->work;
  const int m = margin;
  int nx = x, ny = y;
  // Up to margin may hang off the left, right and bottom, but none above the top: with margin 8,
  // {-20, -20, 980, 1100} on work {0, 0, 1920, 1040} becomes {-8, 0, 992, 1048}.
  const int nw = std::min(width, work.width() + 2 * m);
  const int nh = std::min(height, work.height() + m);
  if (nx + nw > work.right + m)
    nx = work.right + m - nw;
  nx = std::max(nx, work.left - m);
  if (ny + nh > work.bottom + m)
    ny = work.bottom + m - nh;
  ny = std::max(ny, work.top);
  const bool changed = nx != x || ny != y || nw != width || nh != height;
  x = nx, y = ny, width = nw, height = nh;
  return changed;
}

std::pair<int, int> MinimumTrackSize(int dpi, const FrameExtents& frame, const Box* work) {
  // A DPI of 0 or less counts as 96.
  auto [w, h] = ScaledWindowSize(640, 560, dpi > 0 ? dpi : 96, frame);
  if (work) {
    w = std::min(w, work->width());
    h = std::min(h, work->height());
  }
  return {w, h};
}

}  // namespace zivo::window
