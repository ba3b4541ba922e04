// The proxy-core runner as the tunnel manager drives it.
#pragma once

#include <memory>

#include "service/engine/manager.h"
#include "service/engine/xray.h"

namespace zivo::engine {

// An Xray with `options` that logs through `logf`: the transport the service gives the Manager.
std::unique_ptr<XrayTransport> XrayTransportOf(LogFunc logf, XrayOptions options = {});

}  // namespace zivo::engine
