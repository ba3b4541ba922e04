// Whether this process may change the machine. Whether it runs with an identity its user lacks,
// and what it then takes from its environment, is base/setting's.
#pragma once

namespace zivo::platform::process {

// True when this process may change the machine: root, or an account given the capability of
// network administration (as a service manager may run a service). The administrator's token
// the service's words need.
bool Administrator();

}  // namespace zivo::platform::process
