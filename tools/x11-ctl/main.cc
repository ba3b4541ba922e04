// x11-ctl close TITLE
//
// Asks every window titled TITLE on $DISPLAY to close, as a window manager's close button does:
// the WM_DELETE_WINDOW message of the window's WM_PROTOCOLS. Exits 1 when no window has the title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/help/help.h"

namespace {

// Tries _NET_WM_NAME as UTF8_STRING first, then falls back to WM_NAME through XFetchName; returns
// an empty string when the window has neither.
std::string TitleOf(Display* d, Window w) {
  std::string title;
  // _NET_WM_NAME (UTF-8) first, WM_NAME otherwise.
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &n, &after,
                         &data) == Success &&
      data) {
    // With the 8-bit format, n counts bytes, and the read stops at 1024 32-bit units (4096 bytes),
    // so a longer title is cut and cannot equal TITLE.
    title.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    // An empty _NET_WM_NAME still falls through to WM_NAME.
    if (!title.empty())
      return title;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

// Walks the whole tree depth-first, checking the window itself before its children, so every
// window with the title at any depth is collected.
void Find(Display* d, Window w, std::string_view title, std::vector<Window>& out) {
  if (TitleOf(d, w) == title)
    out.push_back(w);
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n))
    return;
  for (unsigned i = 0; i < n; ++i)
    Find(d, children[i], title, out);
  if (children)
    XFree(children);
}

}  // namespace

constexpr std::string_view kUsage = "usage: x11-ctl close TITLE\n";

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  if (argc != 3 || std::string_view(argv[1]) != "close") {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x11-ctl: cannot open display %s\n", XDisplayName(nullptr));
    return 1;
  }
  std::vector<Window> windows;
  Find(d, DefaultRootWindow(d), argv[2], windows);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (Window w : windows) {
    // Builds the WM_PROTOCOLS client message: l[0] names the WM_DELETE_WINDOW protocol, and l[1]
    // carries the timestamp.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    // With no event mask, the event goes only to the client that created the window.
    XSendEvent(d, w, False, NoEventMask, &e);
  }
  // Flushes the queued events to the server before the display closes.
  XSync(d, False);
  XCloseDisplay(d);
  if (windows.empty()) {
    std::fprintf(stderr, "x11-ctl: no window titled %s\n", argv[2]);
    return 1;
  }
  return 0;
}
