// The process's settings: every environment variable our code reads comes through here.
//
// The installed desktop program is set-group-id to the group the kill switch lets through, so
// whoever starts it (any account, or a payload in one) would steer a program whose every socket
// passes the kill switch. When the kernel marks the start secure (AT_SECURE: set-group-id or
// set-user-id run by another account, or capabilities gained) the environment is the caller's
// and is trusted for nothing that picks where the program connects or what it reads or writes:
// a host, a port, a URL, a file, a folder, a key. Only the few settings that choose a behaviour
// the caller may choose anyway are read there; the rest read as unset, so the product's own
// places are used, and the lab and tests keep their settings through a copy that is not
// set-group-id (or started with the program's group as their own, which is no secure start).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivo::base {

// True when the kernel marked this process's start as secure (AT_SECURE). The C library's own
// test for ignoring its settings.
bool SecureStart();

// The value of environment variable `name`; nothing when it is unset or empty. In a secure start
// only the choices that pick no place are read as they stand (the language, the window and
// network switches of tests); the user's runtime folder and home come from the system (logind's
// /run/user/<uid>, the password database) in place of the caller's; every other setting is
// nothing, with one line on standard error the first time a set one is asked for.
std::optional<std::string> Setting(const char* name);

// A setting that names code this process would load (a library): as Setting when the start is
// not secure. In a secure start it is always nothing, and a set one is removed from the
// environment, so that no library reads it later either, with one line on standard error.
// Changes the environment: call before any thread starts.
std::optional<std::string> CodeSetting(const char* name);

// In a secure start, leaves in the environment only an allow list of variables, each in a form
// that is harmless there (a local X display and its cookie file, the session bus at a socket,
// X's input-method choice by name, the locale by name, our own switches that only narrow), with
// the user's home and runtime folder put back from the system; every other variable is removed,
// with one line on standard error each, since the libraries under the program (curl,
// fontconfig, SDL, X, GLib) read more than a list of what to remove could follow. Nothing
// otherwise. Changes the environment: call first in main, before any thread starts.
void ScrubSecureStart();

namespace internal {

// What Setting answers for `name` whose environment value is `value` (null: unset), in a secure
// start or not; `system` gives the system's stand-in for the user's places in a secure start.
std::optional<std::string> Decide(std::string_view name, const char* value, bool secure,
                                  const std::function<std::optional<std::string>()>& system);

// Whether a secure start keeps environment variable `name` with `value`; false: ScrubSecureStart
// removes it.
bool SecureKeeps(std::string_view name, std::string_view value);

// The names of the variables a secure start may keep (in their forms), in the allow list's order.
std::vector<std::string_view> SecureKeptNames();

}  // namespace internal

}  // namespace zivo::base
