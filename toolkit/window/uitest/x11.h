// Xlib helpers for the tests that look at windows as another client of the X server does.
// Include after gtest and our headers: Xlib's macros (None, Bool) would break both.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace zivo::testing {

// The top-level window titled `title`, 0 when there is none.
inline ::Window FindTopLevel(Display* d, const std::string& title) {
  ::Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  XQueryTree(d, root, &root, &parent, &children, &n);
  ::Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name && title == name)
      found = children[i];
    if (name)
      XFree(name);
  }
  if (children)
    XFree(children);
  return found;
}

}  // namespace zivo::testing
