// The X input method the window may use: one that the X server's clients announce (XIM_SERVERS)
// is reached by the transport it names, and Xlib would follow any of them, TCP to a host of the
// announcer's choosing too. The program is set-group-id to the group whose sockets pass the kill
// switch, and its caller may run the X server and the announcer, so an input method is used only
// over the X connection itself or a local socket, and in a secure start only over the X
// connection (a local socket that fails Xlib once it took it ends the program).
//
// Two holds, since the announcer answers Xlib's own question and may answer it otherwise than
// ours: before SDL opens its input method every announced server is asked for its transports,
// and when one names any other (or does not answer) the input method is set to none for this run
// (XMODIFIERS=@im=none: Xlib's own compose tables, no server); and Xlib's step that turns a
// transport into a socket is ours in the program, which goes on by the X connection for any
// transport that is not a local socket. Xlib's XIM client frees its state twice when a transport
// it took then fails, so neither hold makes it fail: the first keeps it from choosing, the second
// gives it the X connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zivo::window {

// Asks every input method the display announces for its transports (at most a second each) and
// sets XMODIFIERS to "@im=none", with one line on standard error, when any of them names one
// that is not the X connection or an existing local socket (in a secure start: the X
// connection). Nothing when there is no display, no
// announced input method, or XMODIFIERS already chooses none. Changes the environment: call
// before SDL's video starts.
void HoldInputMethodToLocalTransports();

namespace internal {

using IsSocket = std::function<bool(const std::string& path)>;

// Whether one transport of an input method ("X/", "local/HOST:PATH", "tcp/HOST:PORT"...) stays
// on this machine without the network: the X connection, or a local socket that `is_socket`
// whose HOST is none, "unix", "localhost" or `this_host` (this machine's name), which Xlib
// takes without a look-up beyond the hosts file.
bool LocalTransport(std::string_view transport, const IsSocket& is_socket,
                    std::string_view this_host);

// Whether an input method's answer to TRANSPORT ("@transport=A,B,...") names only transports
// that LocalTransport keeps; an answer of another form or with none is not.
bool LocalTransports(std::string_view answer, const IsSocket& is_socket,
                     std::string_view this_host);

}  // namespace internal

}  // namespace zivo::window
