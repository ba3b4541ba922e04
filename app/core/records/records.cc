/*
 * Turns JSON text and values into the app's records: server entries with their AwgVariant lists,
 * account profiles, campaign notices, routing hints and direct-app rules, plus a site domain
 * normaliser. Shared helpers treat a null member as missing, report bad members as "\"key\":
 * missing" or "\"key\": wrong kind", and turn non-text values into compact JSON through TextForm.
 * parseServerEntry, parseServerList and parseAccountProfile fail on the first bad required or
 * typed member. parseCampaignNotice, parseLocalizedTexts and Transport quietly drop what does not
 * fit, while parseRoutingHints and loadDirectApps return nullopt for any bad shape.
 */
#include "app/core/records/records.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/format/format.h"

namespace zivo::app {

namespace {

using nlohmann::json;

// A member that is absent or JSON null counts as missing, so {"decoy": null} reads like no decoy.
const json* Find(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || it->is_null() ? nullptr : &*it;
}

base::Error WrongKind(const char* key) {
  return base::Errorf("\"{}\": wrong kind", key);
}

std::optional<std::int64_t> Integer(const json& v) {
  // Unsigned values above INT64_MAX, such as 18446744073709551615, do not fit; reals never count
  // as integers here.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  if (v.is_number_integer())
    return v.get<std::int64_t>();
  return std::nullopt;
}

// An integer, or a real truncated when it lies in the 64-bit range.
std::optional<std::int64_t> Truncated(const json& v) {
  if (auto i = Integer(v))
    return i;
  if (!v.is_number_float())
    return std::nullopt;
  // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
  const double d = std::trunc(v.get<double>());
  // 2^63 is exactly representable; anything at or above it (or NaN) does not fit.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

base::Result<std::string> RequiredText(const json& o, const char* key) {
  const json* v = Find(o, key);
  if (!v)
    return base::Fail("\"{}\": missing", key);
  if (!v->is_string())
    return base::Fail(WrongKind(key));
  return v->get<std::string>();
}

base::Result<std::optional<std::string>> OptionalText(const json& o, const char* key) {
  const json* v = Find(o, key);
  if (!v)
    return std::optional<std::string>();
  if (!v->is_string())
    return base::Fail(WrongKind(key));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::int64_t> RequiredInteger(const json& o, const char* key, bool truncate) {
  const json* v = Find(o, key);
  if (!v)
    return base::Fail("\"{}\": missing", key);
  // Server ports take integers only, so 443.0 fails there, while variant ports truncate it to 443.
  auto i = truncate ? Truncated(*v) : Integer(*v);
  if (!i)
    return base::Fail(WrongKind(key));
  return *i;
}

base::Result<std::optional<std::int64_t>> OptionalTruncated(const json& o, const char* key) {
  const json* v = Find(o, key);
  if (!v)
    return std::optional<std::int64_t>();
  auto i = Truncated(*v);
  if (!i)
    return base::Fail(WrongKind(key));
  return i;
}

// Each value becomes text through TextForm, so {"mtu": 1280} maps "mtu" to "1280"; a missing
// member gives an empty map.
base::Result<StringMap> TextMap(const json& o, const char* key) {
  const json* v = Find(o, key);
  StringMap out;
  if (!v)
    return out;
  if (!v->is_object())
    return base::Fail(WrongKind(key));
  for (const auto& [k, item] : v->items())
    out[k] = TextForm(item);
  return out;
}

// Items of any kind are kept, each as its TextForm.
base::Result<std::vector<std::string>> TextList(const json& o, const char* key) {
  const json* v = Find(o, key);
  std::vector<std::string> out;
  if (!v)
    return out;
  if (!v->is_array())
    return base::Fail(WrongKind(key));
  for (const json& item : *v)
    out.push_back(TextForm(item));
  return out;
}

base::Result<std::vector<AwgVariant>> Variants(const json& o, const char* key) {
  const json* v = Find(o, key);
  std::vector<AwgVariant> out;
  if (!v)
    return out;
  if (!v->is_array())
    return base::Fail(WrongKind(key));
  // Non-object items are skipped, but one object that fails fails the whole list, its error
  // prefixed with the key.
  for (const json& item : *v) {
    if (!item.is_object())
      continue;
    out.push_back(ZIVO_TRY_WRAP(parseAwgVariant(item), key));
  }
  return out;
}

// The object kept only when its two named members are texts.
std::optional<json> Transport(const json& o, const char* key, const char* a, const char* b) {
  const json* v = Find(o, key);
  if (!v || !v->is_object())
    return std::nullopt;
  auto ia = v->find(a), ib = v->find(b);
  if (ia == v->end() || ib == v->end() || !ia->is_string() || !ib->is_string())
    return std::nullopt;
  // The whole object is kept, other members included.
  return *v;
}

// ASCII letters only; other bytes, UTF-8 ones included, stay as they are.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses the whole text or nothing: "0.5" gives 0.5, while "0.5x", " 0.5" and "" give nullopt.
// from_chars also takes no leading plus.
std::optional<double> Real(std::string_view s) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty())
    return std::nullopt;
  return d;
}

json Decode(std::string_view text) {
  // The false flag turns off exceptions: bad text gives a discarded value, which fails every
  // caller's object or array check.
  return json::parse(text.begin(), text.end(), nullptr, false);
}

// A set of upper-cased texts from a list that may be missing; false when it is not a list.
bool Countries(const json& o, const char* key, std::set<std::string>& out) {
  const json* v = Find(o, key);
  if (!v)
    return true;
  if (!v->is_array())
    return false;
  // Non-text items take their JSON form before upper-casing, so 7 becomes "7".
  for (const json& item : *v)
    out.insert(Upper(TextForm(item)));
  return true;
}

}  // namespace

namespace {

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxDomain = 253;

bool IsLabelChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
}
bool IsLetter(char ch) {
  return ch >= 'a' && ch <= 'z';
}

// Inner labels: 1 to 63 letters, digits and hyphens, no hyphen first or last. The last one:
// 2 to 63, a letter first, then letters, digits and hyphens (a hyphen may end it).
bool IsSiteDomain(std::string_view s) {
  // 253 is the longest name without a final dot.
  if (s.empty() || s.size() > kMaxDomain)
    return false;
  std::size_t labels = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // IsLabelChar passes lower-case letters only, so input must already be lower-cased.
    if (label.empty() || label.size() > kMaxLabel || !std::ranges::all_of(label, IsLabelChar))
      return false;
    ++labels;
    // Needs two labels or more: "localhost" fails, "example.com" passes, and "x.1ab" fails because
    // its last label starts with a digit.
    if (dot == std::string_view::npos)
      return labels >= 2 && label.size() >= 2 && IsLetter(label.front());
    // Only inner labels reach this check, so "a-.com" fails while a final label such as "co-"
    // passes.
    if (label.front() == '-' || label.back() == '-')
      return false;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> normalizeSiteDomain(std::string_view input) {
  std::string s = base::AsciiLower(base::TrimSpace(input));
  std::string_view v = s;
  // A scheme counts only when it is non-empty and all letters; "://x.com" keeps its prefix, is cut
  // to nothing at the first "/" and fails.
  if (const std::size_t scheme = v.find("://"); scheme != std::string_view::npos && scheme > 0 &&
                                                std::ranges::all_of(v.substr(0, scheme), IsLetter))
    v.remove_prefix(scheme + 3);
  v = v.substr(0, v.find_first_of("/?#:"));
  if (v.starts_with("www."))
    v.remove_prefix(4);
  // One trailing dot is dropped; "example.com.." keeps one and fails.
  if (v.ends_with('.'))
    v.remove_suffix(1);
  if (!IsSiteDomain(v))
    return std::nullopt;
  return std::string(v);
}

// Strings give their content without quotes. Anything else gives one-line JSON with no spaces, for
// example true as "true" and [1,2] as "[1,2]", with invalid UTF-8 replaced instead of throwing.
std::string TextForm(const json& value) {
  if (value.is_string())
    return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<AwgVariant> parseAwgVariant(const json& o) {
  AwgVariant v;
  // Truncating, so a real port such as 51820.7 becomes 51820.
  v.port = ZIVO_TRY(RequiredInteger(o, "port", true));
  v.subnet = ZIVO_TRY(RequiredText(o, "subnet"));
  v.decoy = ZIVO_TRY(OptionalText(o, "decoy"));
  v.awg = ZIVO_TRY(TextMap(o, "awg"));
  // A non-object or empty object leaves awgNext unset instead of failing.
  if (const json* next = Find(o, "awgNext"))
    v.awgNext = parseStringMap(*next);
  v.awgSwitchAt = ZIVO_TRY(OptionalTruncated(o, "awgSwitchAt"));
  // awgWindowS is left untouched when absent.
  if (auto w = ZIVO_TRY(OptionalTruncated(o, "awgWindowS")))
    v.awgWindowS = *w;
  return v;
}

base::Result<ServerEntry> parseServerEntry(const json& o) {
  if (!o.is_object())
    return base::Fail("not an object");
  ServerEntry e;
  e.id = ZIVO_TRY(RequiredText(o, "id"));
  e.name = ZIVO_TRY(RequiredText(o, "name"));
  e.country = ZIVO_TRY(RequiredText(o, "country"));
  e.host = ZIVO_TRY(RequiredText(o, "host"));
  e.port = ZIVO_TRY(RequiredInteger(o, "port", false));
  e.serverPublicKey = ZIVO_TRY(RequiredText(o, "serverPublicKey"));
  // A missing clientAddress becomes empty text, but a non-text one still fails.
  e.clientAddress = ZIVO_TRY(OptionalText(o, "clientAddress")).value_or("");
  e.signupUrl = ZIVO_TRY(OptionalText(o, "signupUrl"));
  e.signupFallback = ZIVO_TRY(OptionalText(o, "signupFallback"));
  e.signupToken = ZIVO_TRY(OptionalText(o, "signupToken"));
  e.dns = ZIVO_TRY(RequiredText(o, "dns"));
  e.awg = ZIVO_TRY(TextMap(o, "awg"));
  // reality is kept whole as JSON; only its kind is checked here.
  if (const json* r = Find(o, "reality")) {
    if (!r->is_object())
      return base::Fail(WrongKind("reality"));
    e.reality = *r;
  }
  e.hideIn = ZIVO_TRY(TextList(o, "hideIn"));
  if (auto p = ZIVO_TRY(OptionalTruncated(o, "probePort")))
    e.probePort = *p;
  e.speedUrl = ZIVO_TRY(OptionalText(o, "speedUrl"));
  e.dnsBlock = ZIVO_TRY(OptionalText(o, "dnsBlock"));
  e.decoy = ZIVO_TRY(OptionalText(o, "decoy"));
  // A failing variant's error arrives prefixed with "awgAlt" or "awgV3".
  e.awgAlt = ZIVO_TRY(Variants(o, "awgAlt"));
  e.awgV3 = ZIVO_TRY(Variants(o, "awgV3"));
  if (const json* r = Find(o, "realityOnly")) {
    if (!r->is_boolean())
      return base::Fail(WrongKind("realityOnly"));
    e.realityOnly = r->get<bool>();
  }
  if (const json* next = Find(o, "awgNext"))
    e.awgNext = parseStringMap(*next);
  e.awgSwitchAt = ZIVO_TRY(OptionalTruncated(o, "awgSwitchAt"));
  if (auto w = ZIVO_TRY(OptionalTruncated(o, "awgWindowS")))
    e.awgWindowS = *w;
  // Unlike the other members, a malformed cdn or xhttp is dropped quietly and does not fail the
  // entry.
  e.cdn = Transport(o, "cdn", "host", "path");
  e.xhttp = Transport(o, "xhttp", "sni", "path");
  return e;
}

std::optional<StringMap> parseStringMap(const json& value) {
  // An empty object gives nullopt, like a non-object, so callers cannot tell {} from absence.
  if (!value.is_object() || value.empty())
    return std::nullopt;
  StringMap out;
  for (const auto& [k, v] : value.items())
    out[k] = TextForm(v);
  return out;
}

StringMap parseLocalizedTexts(const json& value) {
  StringMap out;
  if (!value.is_object())
    return out;
  // Keys are lower-cased, so "EN" and "en" collide; the value under "en" sorts later in the object
  // and wins.
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string())
      continue;
    // Empty or all-space texts are dropped; the rest are kept trimmed.
    const std::string_view trimmed = base::TrimSpace(v.get_ref<const std::string&>());
    if (!trimmed.empty())
      out[Lower(k)] = std::string(trimmed);
  }
  return out;
}

base::Result<AccountProfile> parseAccountProfile(const json& o) {
  if (!o.is_object())
    return base::Fail("not an object");
  AccountProfile p;
  p.address = ZIVO_TRY(RequiredText(o, "address"));
  p.realityId = ZIVO_TRY(OptionalText(o, "realityId"));
  p.restoreCode = ZIVO_TRY(OptionalText(o, "restoreCode"));
  return p;
}

// Returns nullopt only when there is no usable text or the notice has expired; other bad members
// are ignored.
std::optional<CampaignNotice> parseCampaignNotice(const json& value, std::int64_t now_s) {
  if (!value.is_object())
    return std::nullopt;
  CampaignNotice n;
  n.text = parseLocalizedTexts(value.value("text", json()));
  if (n.text.empty())
    return std::nullopt;
  if (const json* e = Find(value, "expires_at"))
    n.expiresAt = Truncated(*e);
  // Expiry is inclusive: with expires_at 1000, a now_s of 1000 already hides the notice.
  if (n.expiresAt && now_s >= *n.expiresAt)
    return std::nullopt;
  if (const json* s = Find(value, "severity"); s && s->is_string()) {
    const std::string& sev = s->get_ref<const std::string&>();
    // Any other severity text leaves severity as it was.
    if (sev == "warning" || sev == "critical")
      n.severity = sev;
  }
  if (const json* d = Find(value, "from_day")) {
    // from_day must be an integer of at least 1; 0, negatives and reals are ignored.
    if (auto i = Integer(*d); i && *i >= 1)
      n.fromDay = i;
  }
  if (const json* l = Find(value, "link"); l && l->is_string()) {
    const std::string& link = l->get_ref<const std::string&>();
    bool spaced = false;
    // Covers space and the control range tab through carriage return, newline included.
    for (unsigned char c : link)
      spaced = spaced || c == ' ' || (c >= '\t' && c <= '\r');
    if (link.starts_with("https://") && !spaced)
      n.link = link;
  }
  // Button texts are read only when a link was kept.
  if (n.link)
    n.button = parseLocalizedTexts(value.value("button", json()));
  return n;
}

// Each line must be "name:load:capacity" with exactly two colons and two whole numbers:
// "srv1:0.4:100" maps "srv1" to {0.4, 100}, while "a:1" and "a:1:2:3" are skipped. A later line
// for the same name overwrites an earlier one.
std::map<std::string, ServerLoad> parseHintEntries(const std::vector<std::string>& lines) {
  std::map<std::string, ServerLoad> out;
  for (const std::string& line : lines) {
    const auto a = line.find(':');
    if (a == std::string::npos)
      continue;
    const auto b = line.find(':', a + 1);
    if (b == std::string::npos || line.find(':', b + 1) != std::string::npos)
      continue;
    auto load = Real(std::string_view(line).substr(a + 1, b - a - 1));
    auto capacity = Real(std::string_view(line).substr(b + 1));
    if (!load || !capacity)
      continue;
    out[line.substr(0, a)] = ServerLoad{*load, *capacity};
  }
  return out;
}

std::optional<RoutingHints> parseRoutingHints(std::string_view text) {
  const json doc = Decode(text);
  if (!doc.is_object())
    return std::nullopt;
  std::map<std::string, std::vector<std::string>> lists;
  // Every member, the special ones included, must be a list of texts; a single bad member rejects
  // the whole document.
  for (const auto& [k, v] : doc.items()) {
    if (!v.is_array())
      return std::nullopt;
    std::vector<std::string> items;
    for (const json& item : v) {
      if (!item.is_string())
        return std::nullopt;
      items.push_back(item.get<std::string>());
    }
    lists[k] = std::move(items);
  }
  RoutingHints h;
  // Removes a special list from `lists` so that it does not also land in `order`.
  auto take = [&](const char* key) {
    std::vector<std::string> v;
    if (auto it = lists.find(key); it != lists.end()) {
      v = std::move(it->second);
      lists.erase(it);
    }
    return v;
  };
  for (std::string& s : take("_realityFirst"))
    h.realityFirst.insert(std::move(s));
  for (std::string& s : take("_awgOff"))
    h.awgOff.insert(std::move(s));
  h.loads = parseHintEntries(take("_load"));
  // Every key except the three special ones ends up here.
  h.order = std::move(lists);
  return h;
}

std::optional<DirectAppsRules> loadDirectApps(std::string_view text) {
  const json doc = Decode(text);
  if (!doc.is_object())
    return std::nullopt;
  DirectAppsRules rules;
  // A missing keepInAll is accepted; one that is not a list rejects the rules.
  if (!Countries(doc, "keepInAll", rules.keepInAll))
    return std::nullopt;
  const json* apps = Find(doc, "apps");
  if (!apps || !apps->is_array())
    return std::nullopt;
  for (const json& app : *apps) {
    if (!app.is_object())
      return std::nullopt;
    DirectAppsRule rule;
    const json* packages = Find(app, "packages");
    if (!packages || !packages->is_array())
      return std::nullopt;
    // Items become text through TextForm; an empty packages list is accepted.
    for (const json& p : *packages)
      rule.packages.insert(TextForm(p));
    if (!Countries(app, "keepIn", rule.keepIn) || !Countries(app, "directIn", rule.directIn))
      return std::nullopt;
    rules.rules.push_back(std::move(rule));
  }
  return rules;
}

base::Result<std::vector<ServerEntry>> parseServerList(std::string_view text) {
  const json doc = Decode(text);
  // Discarded means the text did not parse, so valid JSON that is not a list gets its own message.
  if (doc.is_discarded())
    return base::Fail("not JSON");
  if (!doc.is_array())
    return base::Fail("not a list");
  std::vector<ServerEntry> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto entry = parseServerEntry(doc[i]);
    // The first bad entry stops the parse, its error prefixed with its zero-based index, as in
    // "entry 2".
    if (!entry)
      return base::Fail(base::Wrap(entry.error(), fmt::format("entry {}", i)));
    out.push_back(std::move(*entry));
  }
  return out;
}

}  // namespace zivo::app
