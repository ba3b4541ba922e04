// The signed-in user's session bus, opened the same way by every part of the desktop program.
//
// The installed program is set-group-id (its group marks its sockets for the kill switch and
// grants nothing the user lacks). In such a process sd_bus_open_user reads the environment only
// through secure_getenv, which then answers nothing, so it finds no bus at all. The session's
// address is the user's to give, but only as sockets (unix:path=, unix:abstract=), in any start:
// a transport that runs a program (unixexec:) would run it with the program's group, and one over
// TCP would reach a host of the caller's choosing past the kill switch.
#pragma once

#include <systemd/sd-bus.h>

namespace zivo::desktop {

// The bus at DBUS_SESSION_BUS_ADDRESS when it names sockets only, else at $XDG_RUNTIME_DIR/bus
// (in a set-group-id start logind's /run/user/<uid>/bus, see base/setting). 0 and the bus in `out`,
// or a negative errno (-ENOMEDIUM when the environment names no bus).
int OpenSessionBus(sd_bus** out);

}  // namespace zivo::desktop
