// What the backend tells the application about servers and about this device, and the parsers
// that build those records from decoded JSON. Pure: no state, no I/O.
//
// Numbers: an integer field takes a JSON integer (a positive one may come unsigned); where a real
// is allowed it is checked against the 64-bit range before it is truncated, and a real out of that
// range (or not finite) is the wrong kind. Errors name the field and never quote a value, since an
// entry can carry a sign-up token.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::app {

using StringMap = std::map<std::string, std::string>;

struct AwgVariant {
  std::int64_t port = 0;
  std::string subnet;
  std::optional<std::string> decoy;
  StringMap awg;
  std::optional<StringMap> awgNext;
  std::optional<std::int64_t> awgSwitchAt;
  std::int64_t awgWindowS = 1800;

  friend bool operator==(const AwgVariant&, const AwgVariant&) = default;
};

inline constexpr std::int64_t kDefaultProbePort = 47293;

struct ServerEntry {
  std::string id;
  std::string name;
  std::string country;
  std::string host;
  std::int64_t port = 0;
  std::string serverPublicKey;
  std::string clientAddress;
  std::optional<std::string> signupUrl;
  std::optional<std::string> signupFallback;
  std::optional<std::string> signupToken;
  std::string dns;
  StringMap awg;
  std::optional<nlohmann::json> reality;
  std::vector<std::string> hideIn;
  std::int64_t probePort = kDefaultProbePort;
  std::optional<std::string> speedUrl;
  std::optional<std::string> dnsBlock;
  std::optional<std::string> decoy;
  std::vector<AwgVariant> awgAlt;
  std::vector<AwgVariant> awgV3;
  bool realityOnly = false;
  std::optional<StringMap> awgNext;
  std::optional<std::int64_t> awgSwitchAt;
  std::int64_t awgWindowS = 1800;
  std::optional<nlohmann::json> cdn;
  std::optional<nlohmann::json> xhttp;

  friend bool operator==(const ServerEntry&, const ServerEntry&) = default;
};

struct AccountProfile {
  std::string address;
  std::optional<std::string> realityId;
  std::optional<std::string> restoreCode;
};

struct ServerLoad {
  double load = 0;
  double capacity = 0;
  friend bool operator==(const ServerLoad&, const ServerLoad&) = default;
};

struct RoutingHints {
  std::set<std::string> realityFirst;
  std::set<std::string> awgOff;
  std::map<std::string, ServerLoad> loads;
  std::map<std::string, std::vector<std::string>> order;  // network code -> ids
};

struct DirectAppsRule {
  std::set<std::string> directIn;
  std::set<std::string> keepIn;
  std::set<std::string> packages;
  friend bool operator==(const DirectAppsRule&, const DirectAppsRule&) = default;
};

struct DirectAppsRules {
  std::set<std::string> keepInAll;
  std::vector<DirectAppsRule> rules;
  friend bool operator==(const DirectAppsRules&, const DirectAppsRules&) = default;
};

struct CampaignNotice {
  StringMap text;
  std::optional<std::int64_t> expiresAt;
  std::string severity = "info";
  std::optional<std::int64_t> fromDay;
  std::optional<std::string> link;
  StringMap button;
  friend bool operator==(const CampaignNotice&, const CampaignNotice&) = default;
};

// The ordinary text form of a value: a text as it is, anything else as compact JSON.
std::string TextForm(const nlohmann::json& value);

base::Result<ServerEntry> parseServerEntry(const nlohmann::json& object);
base::Result<AwgVariant> parseAwgVariant(const nlohmann::json& object);
// None unless `value` is a non-empty object; keys and values in their text form.
std::optional<StringMap> parseStringMap(const nlohmann::json& value);
// Lower-case keys to trimmed texts; entries that are not text to text, or blank, are dropped.
StringMap parseLocalizedTexts(const nlohmann::json& value);
base::Result<AccountProfile> parseAccountProfile(const nlohmann::json& object);
// None when it is not an object, has no text or has expired at `now_s` (Unix seconds).
std::optional<CampaignNotice> parseCampaignNotice(const nlohmann::json& value, std::int64_t now_s);
std::map<std::string, ServerLoad> parseHintEntries(const std::vector<std::string>& lines);
// None when the text is not an object of lists of texts.
std::optional<RoutingHints> parseRoutingHints(std::string_view text);
std::optional<DirectAppsRules> loadDirectApps(std::string_view text);

// A site the user typed, as its bare lower-case domain: white space, a scheme, path, query,
// fragment, port, one "www." and one trailing dot go. None unless the rest is two or more labels
// of letters, digits and inner hyphens, the last one starting with a letter and 2 to 63 long,
// and 253 characters at most.
std::optional<std::string> normalizeSiteDomain(std::string_view input);

// A whole server list; one bad element refuses it, naming the element's index.
base::Result<std::vector<ServerEntry>> parseServerList(std::string_view text);

}  // namespace zivo::app
