// Whether this process runs with an identity its user does not have, and the settings such a
// process must not take from its user.
//
// The desktop program is installed set-group-id in the group the kill switch lets through. Any
// code it loads or runs while it holds that group sends traffic past the kill switch, so a
// setting that names code (a library to load) must not come from whoever starts it. Settings that
// name data it reads as data stay.
#pragma once

#include <optional>
#include <string>

namespace zivo::platform::process {

// True when the kernel marked this process's start as secure (AT_SECURE): a set-group-id or
// set-user-id program run by a user other than its owner, or one that gained capabilities. The
// C library's own test for ignoring its settings.
bool Elevated();

// True when this process may change the machine: root, or an account given the capability of
// network administration (as a service manager may run a service). The administrator's token
// the service's words need.
bool Administrator();

// The value of setting `name`, which names code this process would load; nothing when it is
// unset or empty. While Elevated() it is always nothing: a set one is removed from the
// environment, so that no library reads it later either, with one line on standard error, and the
// caller uses its built-in place. Changes the environment: call before any thread starts.
std::optional<std::string> CodeSetting(const char* name);

}  // namespace zivo::platform::process
