// The built-in site groups of split tunnelling (site_presets.inc holds the data).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zivo::app {

enum class SiteGroup { popular, local };

struct SitePreset {
  std::string id;
  std::string name;
  std::uint32_t color = 0;  // RGB
  SiteGroup group = SiteGroup::popular;
  std::vector<std::string> domains;
  std::vector<std::string> ranges;  // CIDR texts
};

// In the order of the lists: the popular services, then the local ones.
const std::vector<SitePreset>& sitePresets();
// None for an id without a preset.
const SitePreset* sitePreset(std::string_view id);

}  // namespace zivo::app
