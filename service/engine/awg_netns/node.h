// For tests of a real tunnel in network namespaces of their own: the configuration both ends
// share, and awg-node as the server peer in a second namespace, reached over a veth pair.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/netaddr/netaddr.h"
#include "platform/iphlp/netns/netns.h"
#include "service/engine/config.h"

namespace zivo::engine::netns {

// A server address no test namespace routes anywhere of its own.
inline constexpr char kServer[] = "203.0.113.7";

// The obfuscation parameters of both ends of the tunnel.
const ipc::AwgParams& Obfuscation();
// A full configuration towards `host` (server key 0x42 repeated until StartNode gives a real
// one), DNS servers 10.8.0.1 and fd00::1.
AwgConfig Config(std::vector<base::IpPrefix> allowed, const char* host = kServer);
// A port whose addresses are 10.8.0.2/32 and fd00::2/128.
Port PortOf(int number, ipc::AwgParams params = Obfuscation());
base::Key32 NewKey();
std::string Hex(std::span<const uint8_t> b);

// Polls `done` every 20 ms for up to 10 s (a watchdog, not a time under test).
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// awg-node (beside the test binary) in the peer namespace, its configuration on standard input;
// it dies with this process.
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  bool Start(const platform::iphlp::netns::PeerNamespace& ns, const std::string& config);
  ~Node();

 private:
  pid_t pid_ = -1;
};

// pc's phys0 10.250.0.2/30 (default route via the server) and the server's phys1 10.250.0.1/30,
// awg-node there on port 51820 with srv0 10.8.0.1/24, its one peer pc's 10.8.0.2/32: the full
// tunnel's configuration towards it. With `ipv6`, also 2001:db8:1::2/64 and ::1/64 on the link
// (pc's IPv6 default route via the server), srv0's fd00::1/64 and the peer's fd00::2/128. False
// when the node did not start.
bool StartNode(const platform::iphlp::netns::PeerNamespace& server, Node& node,
               const base::Key32& pc_key, AwgConfig& cfg, bool ipv6 = false);

}  // namespace zivo::engine::netns
