#include "toolkit/window/input_method.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/setting/setting.h"

namespace zivo::window {
namespace internal {

bool LocalTransport(std::string_view transport, const IsSocket& is_socket,
                    std::string_view this_host) {
  if (transport.starts_with("X/"))
    return true;
  if (!transport.starts_with("local/"))
    return false;
  transport.remove_prefix(6);
  const std::size_t colon = transport.find(':');
  if (colon == std::string_view::npos || colon + 1 == transport.size())
    return false;
  // Xlib looks up any other host by name before it takes the socket, a query to the resolver
  // that would leave with the program's group; "localhost" is the hosts file's own.
  const std::string_view host = transport.substr(0, colon);
  if (!host.empty() && host != "unix" && host != "localhost" && host != this_host)
    return false;
  return is_socket(std::string(transport.substr(colon + 1)));
}

bool LocalTransports(std::string_view answer, const IsSocket& is_socket,
                     std::string_view this_host) {
  constexpr std::string_view kCategory = "@transport=";
  if (!answer.starts_with(kCategory))
    return false;
  answer.remove_prefix(kCategory.size());
  if (answer.empty())
    return false;
  for (;;) {
    const std::size_t comma = answer.find(',');
    if (!LocalTransport(answer.substr(0, comma), is_socket, this_host))
      return false;
    if (comma == std::string_view::npos)
      return true;
    answer.remove_prefix(comma + 1);
  }
}

}  // namespace internal

namespace {

// A local socket the input method may be reached at. None in a secure start: its announcer is
// the caller's, and a socket that then refuses Xlib, or closes before it is reached, fails the
// transport Xlib took, which Xlib's XIM client answers by freeing its state twice (a crash, and
// memory the caller's server could shape, in a program that holds the kill switch's group).
bool IsSocketFile(const std::string& path) {
  if (base::SecureStart())
    return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// This machine's name, as Xlib compares it; empty when there is none.
std::string ThisHost() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    return {};
  return name;
}

int IgnoreXError(Display*, XErrorEvent*) {
  return 0;
}

// The input method's answer to TRANSPORT, as text; none when it gives none within `limit`.
std::optional<std::string> AskTransport(Display* d, ::Window requestor, Atom server,
                                        std::chrono::milliseconds limit) {
  const Atom transport = XInternAtom(d, "TRANSPORT", False);
  const Atom into = XInternAtom(d, "_ZIVO_XIM_TRANSPORT", False);
  XConvertSelection(d, server, transport, into, requestor, CurrentTime);
  XFlush(d);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    XEvent e;
    while (XCheckTypedWindowEvent(d, requestor, SelectionNotify, &e)) {
      if (e.xselection.selection != server)
        continue;
      if (e.xselection.property == None)
        return std::nullopt;
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // An answer longer than 4 KiB is no list of transports an input method gives.
      const bool got = XGetWindowProperty(d, requestor, into, 0, 1024, True, AnyPropertyType, &type,
                                          &format, &count, &after, &data) == Success;
      std::optional<std::string> text;
      if (got && data && format == 8 && after == 0)
        text.emplace(reinterpret_cast<const char*>(data), count);
      if (data)
        XFree(data);
      return text;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return std::nullopt;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// The first announced input method whose transports leave this machine's X connection and local
// sockets, by its atom's name ("@server=NAME"); none when every one stays.
std::optional<std::string> ForeignInputMethod(Display* d) {
  const Atom servers = XInternAtom(d, "XIM_SERVERS", True);
  if (servers == None)
    return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), servers, 0, 256, False, XA_ATOM, &type, &format,
                         &count, &after, &data) != Success ||
      !data || format != 32 || count == 0) {
    if (data)
      XFree(data);
    return std::nullopt;
  }
  const ::Window requestor = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  std::optional<std::string> foreign;
  const Atom* atoms = reinterpret_cast<const Atom*>(data);
  for (unsigned long i = 0; i < count && !foreign; ++i) {
    if (XGetSelectionOwner(d, atoms[i]) == None)
      continue;  // announced but gone: Xlib passes it by too
    const std::optional<std::string> answer =
        AskTransport(d, requestor, atoms[i], std::chrono::seconds(1));
    if (answer && internal::LocalTransports(*answer, IsSocketFile, ThisHost()))
      continue;
    char* name = XGetAtomName(d, atoms[i]);
    std::string_view shown = name ? name : "?";
    if (shown.starts_with("@server="))
      shown.remove_prefix(8);
    foreign.emplace(shown);
    if (name)
      XFree(name);
  }
  XFree(data);
  XDestroyWindow(d, requestor);
  XSync(d, False);
  return foreign;
}

}  // namespace

void HoldInputMethodToLocalTransports() {
  const char* modifiers = std::getenv("XMODIFIERS");
  if (modifiers && std::string_view(modifiers) == "@im=none")
    return;
  Display* d = XOpenDisplay(nullptr);
  if (!d)
    return;
  // A window or atom the announcer takes away meanwhile is an error of the X server's, which
  // would end the program by Xlib's default.
  const auto previous = XSetErrorHandler(IgnoreXError);
  const std::optional<std::string> foreign = ForeignInputMethod(d);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  if (!foreign)
    return;
  std::fprintf(stderr,
               "[zivo] input method %s is not used: its transport is neither the X connection "
               "nor a local socket\n",
               foreign->c_str());
  setenv("XMODIFIERS", "@im=none", 1);
}

}  // namespace zivo::window

// Xlib's XIM client turns a transport other than the X connection into its transport library's
// socket here (the table of transports refers to it by name, so the program's definition is the
// one it calls; the link exports it). A local socket goes on to Xlib's own; any other transport,
// which would open a network connection, is taken as the X connection, whose set-up reads no
// address.
extern "C" __attribute__((visibility("default"))) int _XimTransConf(void* im, char* address) {
  using Conf = int (*)(void*, char*);
  static const Conf transport = reinterpret_cast<Conf>(dlsym(RTLD_NEXT, "_XimTransConf"));
  static const Conf x_connection = reinterpret_cast<Conf>(dlsym(RTLD_NEXT, "_XimXConf"));
  if (address && transport &&
      zivo::window::internal::LocalTransport(address, zivo::window::IsSocketFile,
                                             zivo::window::ThisHost()))
    return transport(im, address);
  std::fprintf(stderr, "[zivo] input method transport %s is taken as the X connection\n",
               address ? address : "(none)");
  return x_connection ? x_connection(im, address) : 0;
}
