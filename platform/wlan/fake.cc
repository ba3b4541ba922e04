/*
 * Keeps the fake's SSID table under its mutex: Set stores an entry, or erases it for an empty
 * SSID, and Ssid returns a copy of it.
 */
#include "platform/wlan/fake.h"

#include <utility>

namespace zivo::platform::wlan {

void FakeSsidSource::Set(std::uint64_t luid, std::string ssid) {
  std::lock_guard lock(mu_);
  if (ssid.empty())
    ssids_.erase(luid);
  else
    ssids_[luid] = std::move(ssid);
}

std::string FakeSsidSource::Ssid(std::uint64_t luid) {
  std::lock_guard lock(mu_);
  auto it = ssids_.find(luid);
  return it == ssids_.end() ? std::string() : it->second;
}

}  // namespace zivo::platform::wlan
