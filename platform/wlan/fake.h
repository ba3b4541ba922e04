// An SSID source from a table in memory, for tests of the code above the layer.
//
// Thread-safe: a test may change the table while the code under test reads it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/wlan/wlan.h"

namespace zivo::platform::wlan {

class FakeSsidSource final : public SsidSource {
 public:
  // Ssid(luid) answers this from now on; an empty text takes the interface off the air.
  void Set(std::uint64_t luid, std::string ssid);

  // The table's SSID of `luid`, empty when it has none.
  std::string Ssid(std::uint64_t luid) override;

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::string> ssids_;  // guarded by mu_
};

}  // namespace zivo::platform::wlan
