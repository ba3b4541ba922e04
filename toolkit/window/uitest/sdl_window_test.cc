/*
 * Runs a real window backend on a private Xvfb and checks it with a second Xlib client. PumpUntil
 * drains backend events until a condition holds or five seconds pass. Look finds the top-level
 * window by title and reads its map state, geometry and the pixel at (10, 10). The test presents a
 * solid frame, waits until the other client sees that colour, and checks placement and size. It
 * then round-trips invalid UTF-8 through the clipboard, sends WM_DELETE_WINDOW, and expects the
 * window hidden and the hidden_to_tray callback called once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "toolkit/window/backend.h"
#include "toolkit/window/main_window.h"
#include "toolkit/window/uitest/display_server.h"
#include "toolkit/window/uitest/x11.h"

namespace zivo::window {
namespace {

// Pumps the backend until `done` or five seconds pass.
template <class F>
bool PumpUntil(WindowBackend& backend, F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    backend.DrainEvents();
    // The short sleep keeps the loop from spinning while the server catches up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What another client of the server sees of the window titled `title`.
struct Seen {
  ::Window id = 0;
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  unsigned long pixel = 0;  // at (10, 10) of the window
};

std::optional<Seen> Look(Display* d, const char* title) {
  const ::Window win = testing::FindTopLevel(d, title);
  if (!win)
    return std::nullopt;
  XWindowAttributes a;
  XGetWindowAttributes(d, win, &a);
  Seen s{win, a.map_state == IsViewable, a.x, a.y, a.width, a.height};
  if (s.viewable) {
    // Only a viewable window is read. A one-pixel image is enough because the frame is a single
    // colour.
    if (XImage* img = XGetImage(d, win, 10, 10, 1, 1, AllPlanes, ZPixmap)) {
      // Masked to the low 24 bits, so the presented value 0xFF3DD68C compares as 0x3DD68C.
      s.pixel = XGetPixel(img, 0, 0) & 0xFFFFFF;
      XDestroyImage(img);
    }
  }
  return s;
}

TEST(SdlWindow, ShowsFramesAtItsPlacementAndHearsTheClose) {
  auto xvfb = testing::StartXvfb();
  if (!xvfb)
    GTEST_SKIP() << "Xvfb cannot start here";
  unsetenv("ZIVO_HEADLESS");
  auto backend = OpenWindowBackend();
  ASSERT_FALSE(backend->headless());
  // Before any window exists the descriptor may be -1; it is checked again once the main window
  // exists.
  ASSERT_GE(backend->EventFd(), -1);
  ASSERT_EQ(backend->Monitors().size(), 1u);
  EXPECT_EQ(backend->Monitors()[0].dpi, 96) << "Xvfb has no Xft.dpi";

  int closes = 0;
  auto main = MainWindow::Create(*backend, "Zivo Test", false,
                                 {.load_position = [] { return std::nullopt; },
                                  .hidden_to_tray = [&](std::function<void()>) { ++closes; }});
  ASSERT_TRUE(main);
  EXPECT_GE(backend->EventFd(), 0);
  std::vector<std::uint32_t> frame(1000 * 660, 0xFF3DD68Cu);
  // 4000 is the row stride in bytes: 1000 pixels of 4 bytes each.
  main->Present(frame.data(), 1000, 660, 4000);
  main->OnFirstFrame();
  main->Present(frame.data(), 1000, 660, 4000);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  std::optional<Seen> seen;
  // Presents again on every poll, so a frame is there whenever the window becomes viewable.
  ASSERT_TRUE(PumpUntil(*backend, [&] {
    main->Present(frame.data(), 1000, 660, 4000);
    seen = Look(d, "Zivo Test");
    return seen && seen->viewable && seen->pixel == 0x3DD68C;
  }));
  EXPECT_EQ(seen->x, 460);
  EXPECT_EQ(seen->y, 210);
  EXPECT_EQ(seen->width, 1000);
  EXPECT_EQ(seen->height, 660);
  EXPECT_TRUE(main->visible());

  // The clipboard keeps text as valid UTF-8.
  EXPECT_TRUE(backend->clipboard().SetText("a\xff"));
  // The invalid byte 0xFF comes back as U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(backend->clipboard().GetText(), "a\xef\xbf\xbd");

  // A close from the window manager's side hides the window to the tray.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = seen->id;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // A WM_PROTOCOLS client message carrying WM_DELETE_WINDOW is the form a window manager's close
  // request takes.
  XSendEvent(d, seen->id, False, NoEventMask, &e);
  XFlush(d);
  ASSERT_TRUE(PumpUntil(*backend, [&] {
    seen = Look(d, "Zivo Test");
    return seen && !seen->viewable;
  }));
  EXPECT_FALSE(main->visible());
  EXPECT_EQ(closes, 1);
  // The window is destroyed before the observing display connection is closed.
  main.reset();
  XCloseDisplay(d);
}

}  // namespace
}  // namespace zivo::window
