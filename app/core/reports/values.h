// The reports' shared helpers for JSON texts and the bridge's answers.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "app/core/bridge/bridge.h"

namespace zivo::app::internal {

// Invalid UTF-8 from the host becomes U+FFFD rather than an encoding failure.
std::string Encode(const nlohmann::json& value);
nlohmann::json ToJson(const ChannelValue& value);
// A text as it is, anything else as its JSON text.
std::string TextOf(const ChannelValue& value);
const ChannelValue* Find(const InfoMap& map, const std::string& key);
// A value as text, "" when absent or null.
std::string TextAt(const InfoMap& map, const std::string& key);
// Cuts at code points (counted by their lead bytes), so a cut never splits one.
std::string FirstCodePoints(const std::string& text, std::size_t n);
std::string LastCodePoints(const std::string& text, std::size_t n);

}  // namespace zivo::app::internal
