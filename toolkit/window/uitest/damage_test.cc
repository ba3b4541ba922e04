/*
 * Checks against a private Xvfb that presenting damage uploads only the damaged rectangle, so the
 * window keeps the earlier frame wherever the buffer changed outside it. A second X client reads
 * the window back and compares every pixel, then an empty damage list is checked to upload
 * nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "toolkit/window/backend.h"
#include "toolkit/window/uitest/display_server.h"
#include "toolkit/window/uitest/x11.h"

namespace zivo::window {
namespace {

// The window's pixels as another client of the server reads them, 0xRRGGBB.
std::vector<std::uint32_t> Grab(Display* d, const char* title, int w, int h) {
  // Left empty when the window is not found or cannot be read, so the test's size check fails.
  std::vector<std::uint32_t> out;
  const ::Window win = testing::FindTopLevel(d, title);
  if (!win)
    return out;
  if (XImage* img = XGetImage(d, win, 0, 0, w, h, AllPlanes, ZPixmap)) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        out.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
    XDestroyImage(img);
  }
  return out;
}

TEST(SdlWindow, OnlyTheDamagedRectangleIsUploadedAndTheWindowShowsTheFrame) {
  auto xvfb = testing::StartXvfb();
  if (!xvfb)
    GTEST_SKIP() << "Xvfb cannot start here";
  // Cleared so that the backend opens a real window, which the next assertion requires.
  unsetenv("ZIVO_HEADLESS");
  auto backend = OpenWindowBackend();
  ASSERT_FALSE(backend->headless());
  constexpr int kW = 120, kH = 80;
  auto window = backend->CreateWindow("Damage Test", {0, 0, kW, kH}, {});
  ASSERT_NE(window, nullptr);
  window->Show();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);

  std::vector<std::uint32_t> frame(kW * kH, 0xFF2040C0u);
  // Runs 20 rounds of draining events with a 10 ms sleep each, giving the server about 200 ms to
  // map and draw.
  auto settle = [&] {
    for (int i = 0; i < 20; ++i) {
      backend->DrainEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  settle();
  window->Present(frame.data(), kW, kH, kW * 4);
  settle();
  // A 20 x 10 area changes; the rest of the buffer changes too but is not damage, so the
  // window must keep its old pixels there.
  for (int y = 30; y < 40; ++y)
    for (int x = 50; x < 70; ++x)
      frame[y * kW + x] = 0xFFE0A020u;
  // Taken before frame[0] changes, so the corner must still show the first frame's colour.
  std::vector<std::uint32_t> shown = frame;
  frame[0] = 0xFF00FF00u;  // outside the damage
  window->PresentDamage(frame.data(), kW, kH, kW * 4, {{50, 30, 70, 40}});
  // One rectangle, 20 × 10 = 200 pixels.
  EXPECT_EQ(window->LastUpload(), (std::pair<int, long>{1, 200}));
  settle();
  const std::vector<std::uint32_t> seen = Grab(d, "Damage Test", kW, kH);
  ASSERT_EQ(seen.size(), shown.size());
  int differ = 0;
  for (size_t i = 0; i < seen.size(); ++i)
    differ += seen[i] != (shown[i] & 0xFFFFFF);
  EXPECT_EQ(differ, 0) << "the window's pixels differ from the frame";

  window->PresentDamage(frame.data(), kW, kH, kW * 4, {});
  // An empty list leaves the last upload unchanged.
  EXPECT_EQ(window->LastUpload(), (std::pair<int, long>{1, 200})) << "no damage, no present";
  XCloseDisplay(d);
  window.reset();
  backend.reset();
}

}  // namespace
}  // namespace zivo::window
