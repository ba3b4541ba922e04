// For tests: an X client that announces an input method whose transport the test chooses, as any
// account may on an X server of its own, and a plain Xlib client that opens it.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <locale.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace zivo::testing {

// Forks an X client on `display` that owns the selection "@server=NAME", lists it in the root
// window's XIM_SERVERS and answers LOCALES with the usual locales and TRANSPORT with
// "@transport=" `transport`, or not at all when it is empty (the first question of TRANSPORT with
// `first` when that is not empty, as an announcer that tells one client otherwise than the next);
// it speaks no more of the protocol. Returns its pid once it is announced, -1 when it could not be;
// end it by its pid.
inline pid_t AnnounceInputMethod(const std::string& display, const std::string& name,
                                 const std::string& transport, std::string first = {}) {
  int ready[2];
  if (pipe(ready) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid != 0) {
    close(ready[1]);
    char c = 0;
    const bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return ok ? pid : -1;
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  close(ready[0]);
  Display* d = XOpenDisplay(display.c_str());
  if (!d)
    _exit(1);
  const ::Window root = DefaultRootWindow(d);
  const ::Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom server = XInternAtom(d, ("@server=" + name).c_str(), False);
  const Atom locales = XInternAtom(d, "LOCALES", False);
  const Atom transport_atom = XInternAtom(d, "TRANSPORT", False);
  XSetSelectionOwner(d, server, w, CurrentTime);
  XChangeProperty(d, root, XInternAtom(d, "XIM_SERVERS", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&server), 1);
  XSync(d, False);
  if (write(ready[1], "r", 1) != 1)
    _exit(1);
  close(ready[1]);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != SelectionRequest)
      continue;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    std::string answer;
    if (r.target == locales)
      answer = "@locale=C,POSIX,C.UTF-8,en_US.UTF-8,en_US";
    else if (r.target == transport_atom && !(first.empty() && transport.empty()))
      answer = "@transport=" + (first.empty() ? transport : std::exchange(first, {}));
    XEvent n{};
    n.xselection.type = SelectionNotify;
    n.xselection.requestor = r.requestor;
    n.xselection.selection = r.selection;
    n.xselection.target = r.target;
    n.xselection.time = r.time;
    n.xselection.property = answer.empty() ? None : r.property;
    if (!answer.empty())
      XChangeProperty(d, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(answer.data()),
                      static_cast<int>(answer.size()));
    XSendEvent(d, r.requestor, False, NoEventMask, &n);
    XFlush(d);
  }
}

// Forks a plain Xlib client with group `gid` that opens the input method `modifiers` choose on
// `display` and then waits (Xlib waits on the input method's answer). Returns its pid; end it by
// its pid.
inline pid_t OpenInputMethod(const std::string& display, const std::string& modifiers, gid_t gid) {
  const pid_t pid = fork();
  if (pid != 0)
    return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setresgid(gid, gid, gid) != 0)
    _exit(1);
  setlocale(LC_ALL, "C");
  XSetLocaleModifiers(modifiers.c_str());
  Display* d = XOpenDisplay(display.c_str());
  if (!d)
    _exit(1);
  XOpenIM(d, nullptr, nullptr, nullptr);
  pause();
  _exit(0);
}

}  // namespace zivo::testing
