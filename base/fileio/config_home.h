// The desktop program's per-user folder: registry hive, autostart entry, seal key.
#pragma once

#include <string>

namespace zivo::base {

// $ZIVO_CONFIG_HOME, or "<home>/.config" with the running user's home from the password
// database ($HOME when it has none). XDG_CONFIG_HOME is not followed, because the service's
// clean-up, which walks every profile, cannot see it. Read at every call.
std::string UserConfigHome();

}  // namespace zivo::base
