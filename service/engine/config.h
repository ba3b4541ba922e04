// The tunnel configuration: what the tunnel manager and its transports work from, made once from
// accepted connect arguments. A new "connect" makes a new one; holders keep pointers to it and
// never see it change.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/netaddr/netaddr.h"
#include "service/ipc/connect.h"

namespace zivo::engine {

// One AmneziaWG port.
struct Port {
  int Port = 0;
  std::vector<base::IpPrefix> Address;        // the client's tunnel addresses
  std::shared_ptr<const ipc::AwgParams> Awg;  // the arguments' object itself, absent when none
  std::string Decoy;                          // empty when not given
  bool V3 = false;  // the parameters hold "HeaderProtectionKey", whatever its value
};

struct AwgConfig {
  base::IpAddr Host;
  std::array<uint8_t, 32> ServerKey{};
  // The main port, then the "awgAlt" entries, then the "awgV3" entries, each in their order.
  std::vector<engine::Port> Ports;
  std::vector<base::IpAddr> DNS;
  std::vector<base::IpPrefix> Allowed;          // 0.0.0.0/0 and ::/0 when not given
  std::shared_ptr<const ipc::Reality> Reality;  // shared with the arguments, absent when none
  bool ForceReality = false;
  bool PreferReality = false;
};

// For arguments that passed Validate; a failure names the field: "host: ...",
// "serverPublicKey: bad key", "clientAddress: ...", "dns: ...", "allowedIps: ...".
base::Result<AwgConfig> FromConnect(const ipc::ConnectArgs& args);

// Each list item with a slash as a prefix, one without as the prefix of that one address (its
// zone dropped). The first item that does not parse fails with the parser's error.
base::Result<std::vector<base::IpPrefix>> parsePrefixes(std::string_view text);

}  // namespace zivo::engine
