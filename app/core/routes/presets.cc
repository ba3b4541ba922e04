/*
 * Holds the built-in site presets in one list, built on first use from the included data, and
 * finds a preset by its exact id with a linear search.
 */
#include "app/core/routes/presets.h"

#include <algorithm>

namespace zivo::app {

const std::vector<SitePreset>& sitePresets() {
  static const std::vector<SitePreset> presets = {
#include "app/core/routes/site_presets.inc"
  };
  return presets;
}

const SitePreset* sitePreset(std::string_view id) {
  const auto& all = sitePresets();
  auto it = std::find_if(all.begin(), all.end(), [&](const SitePreset& p) { return p.id == id; });
  // The pointer refers into the static list, so it stays valid for the rest of the program.
  return it == all.end() ? nullptr : &*it;
}

}  // namespace zivo::app
