// The signed-in user's session bus, opened the same way by every part of the desktop program.
//
// The installed program is set-group-id (its group marks its sockets for the kill switch and
// grants nothing the user lacks). In such a process sd_bus_open_user reads the environment only
// through secure_getenv, which then answers nothing, so it finds no bus at all. The session's
// address is the user's own to give, as it is to any program of theirs: it is taken as it stands.
#pragma once

#include <systemd/sd-bus.h>

namespace zivo::desktop {

// The bus at DBUS_SESSION_BUS_ADDRESS, else at $XDG_RUNTIME_DIR/bus. 0 and the bus in `out`, or a
// negative errno (-ENOMEDIUM when the environment names no bus).
int OpenSessionBus(sd_bus** out);

}  // namespace zivo::desktop
