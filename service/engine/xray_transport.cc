/*
 * Wraps Xray as the XrayTransport the Manager drives. Start, Exited and Close pass straight
 * through, and Stats turns Xray's unsigned counters into the signed rx and tx of TunnelStats.
 */
#include "service/engine/xray_transport.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace zivo::engine {
namespace {

// Clamps instead of letting a large count turn negative: 2^63 becomes 2^63 − 1, and smaller values
// stay unchanged.
int64_t Signed(uint64_t v) {
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

class xrayTransport final : public XrayTransport {
 public:
  xrayTransport(LogFunc logf, XrayOptions options) : xray_(std::move(options)) {
    xray_.Logf = std::move(logf);
  }
  base::Result<void> Start(const std::string& config, const base::IpAddr& server) override {
    return xray_.Start(config, server);
  }
  std::shared_ptr<const base::Signal> Exited() override { return xray_.Exited(); }
  TunnelStats Stats() override {
    const XrayStats s = xray_.Stats();
    return {.rx = Signed(s.received), .tx = Signed(s.sent), .handshake = s.last_handshake};
  }
  void Close() override { xray_.Close(); }

 private:
  Xray xray_;
};

}  // namespace

// Returns the transport through its interface; the caller owns it.
std::unique_ptr<XrayTransport> XrayTransportOf(LogFunc logf, XrayOptions options) {
  return std::make_unique<xrayTransport>(std::move(logf), std::move(options));
}

}  // namespace zivo::engine
