/*
 * Decodes and checks the arguments of a connect request. ParseConnect reads the JSON strictly into
 * ConnectArgs, shortens an overlong reader error, then runs ConnectArgs::Validate. Validate walks
 * the fields in a fixed order and returns the first failure as "field: text". The internal checks
 * answer only their text, and In or errField put the field path in front of it. Comma lists go
 * through splitList and TrimSpace before prefixes and ipList parse each item.
 */
#include "service/ipc/connect.h"

#include <algorithm>
#include <array>

#include "base/base64/base64.h"
#include "base/format/format.h"

namespace zivo::ipc {
namespace internal {
namespace {

// Lengths are counted in bytes of the text, and counts in list items.
constexpr size_t kMaxName = 64;
constexpr size_t kMaxAddresses = 4;
constexpr size_t kMaxAllowed = 20000;
constexpr size_t kMaxApps = 2000;
constexpr size_t kMaxPorts = 32;
constexpr size_t kMaxAwgValue = 8192;
// The most of a reader's error text an answer carries.
constexpr size_t kMaxErrorText = 1024;

// clang-format off
constexpr std::array<std::string_view, 20> kAwgNames = {
    "Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4",
    "I1", "I2", "I3", "I4", "I5",
    "HeaderProtectionKey", "RandomTrailers", "ContentPaddingAddition", "DisableCookies"};
// clang-format on

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(char c) {
  // Only ASCII ranges are tested, so no byte of a multibyte UTF-8 character ever counts as a
  // letter or digit.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// An empty text passes, so IsShortID, IsIdentifier and IsPrintable all accept "".
bool AllOf(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c))
      return false;
  }
  return true;
}

bool IsLabel(std::string_view l) {
  // "a-b" and "a" pass; "-a", "a-" and "" fail.
  if (l.empty() || l.size() > 63 || !IsAlnum(l.front()) || !IsAlnum(l.back()))
    return false;
  return AllOf(l, [](char c) { return IsAlnum(c) || c == '-'; });
}

bool PortInRange(int64_t p) {
  return p >= 1 && p <= 65535;
}

}  // namespace

bool IsHostName(std::string_view s) {
  size_t labels = 0;
  while (true) {
    size_t dot = s.find('.');
    if (!IsLabel(s.substr(0, dot)))
      return false;
    ++labels;
    if (dot == std::string_view::npos)
      return labels >= 2;
    s.remove_prefix(dot + 1);
  }
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36)
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Dashes must sit at 8, 13, 18 and 23. Hex digits may be either case, and no version digit is
    // checked.
    if (dash ? s[i] != '-' : !IsHex(s[i]))
      return false;
  }
  return true;
}

bool IsShortID(std::string_view s) {
  return s.size() <= 16 && AllOf(s, IsHex);
}

bool IsIdentifier(std::string_view s) {
  return s.size() <= 32 &&
         AllOf(s, [](char c) { return IsAlnum(c) || c == '_' || c == '.' || c == '-'; });
}

bool IsPlainPath(std::string_view s) {
  // The size limit of 201 includes the leading slash, which leaves 200 characters after it.
  return !s.empty() && s[0] == '/' && s.size() <= 201 && AllOf(s.substr(1), [](char c) {
    return IsAlnum(c) || c == '/' || c == '_' || c == '.' || c == '~' || c == '-';
  });
}

bool IsPrintable(std::string_view s) {
  return AllOf(s, [](char c) { return c >= ' ' && c <= '~'; });
}

base::Result<base::IpAddr> ipLiteral(std::string_view text) {
  auto parsed = base::IpAddr::Parse(text);
  // A zoned literal such as "fe80::1%eth0" is refused even when Parse takes it.
  if (!parsed || !parsed->Zone().empty())
    return base::Fail("not an IP address");
  // Judged as what it designates: ::ffff:127.0.0.1 is a loopback address.
  base::IpAddr ip = parsed->Unmap();
  if (ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast()) {
    return base::Fail("not a usable address");
  }
  return ip;
}

base::Result<void> key32(std::string_view text) {
  auto key = base::Base64Decode(text);
  // A 32-byte key is 44 base64 characters ending in one "=".
  if (!key || key->size() != 32)
    return base::Fail("not a 32-byte base64 key");
  return {};
}

base::Result<void> prefixes(std::string_view text, size_t n) {
  // Text holding only commas or white space gives no items and fails as "empty". The limit n is
  // inclusive, and checking stops at the first bad item.
  auto items = splitList(text);
  if (items.empty())
    return base::Fail("empty");
  if (items.size() > n)
    return base::Fail("too many entries");
  for (std::string_view item : items) {
    if (!base::IpPrefix::Parse(item))
      return base::Fail("{} is not a prefix", base::Quote(item));
  }
  return {};
}

base::Result<void> ipList(std::string_view text, size_t n) {
  auto items = splitList(text);
  if (items.empty())
    return base::Fail("empty");
  if (items.size() > n)
    return base::Fail("too many entries");
  for (std::string_view item : items) {
    // Unlike ipLiteral, zones, loopback and other special addresses all pass here.
    if (!base::IpAddr::Parse(item))
      return base::Fail("{} is not an IP", base::Quote(item));
  }
  return {};
}

base::Result<void> awgMap(const AwgParams* params) {
  // A null pointer means the field was absent, and an empty map passes as well.
  if (params == nullptr)
    return {};
  for (const auto& [key, value] : *params) {
    // Names are matched exactly and case-sensitively against the fixed list.
    if (std::find(kAwgNames.begin(), kAwgNames.end(), key) == kAwgNames.end()) {
      return base::Fail("unknown key {}", base::Quote(key));
    }
    if (value.size() > kMaxAwgValue || !IsPrintable(value)) {
      return base::Fail("{}: bad value", key);
    }
  }
  return {};
}

base::Result<void> decoy(const std::optional<std::string>& id) {
  // A present but empty id passes, because IsIdentifier accepts "".
  if (id && !IsIdentifier(*id))
    return base::Fail("bad decoy id");
  return {};
}

}  // namespace internal

namespace {

using internal::errField;

// The whole text as one check's error, put behind its field.
base::Result<void> In(std::string_view field, base::Result<void> check) {
  // For example, prefixes failing with "empty" under field "dns" becomes "dns: empty".
  if (!check)
    return base::Fail(errField(field, "{}", check.error()));
  return {};
}

// Items are named zero-based after the list, so a bad port on the third entry reads
// "awgAlt[2].port: out of range". The count is checked before any item.
base::Result<void> ValidatePorts(std::string_view list, const std::vector<AwgPort>& ports) {
  if (ports.size() > internal::kMaxPorts)
    return base::Fail(errField(list, "too many ports"));
  for (size_t i = 0; i < ports.size(); ++i) {
    const AwgPort& p = ports[i];
    std::string field = fmt::format("{}[{}]", list, i);
    if (!internal::PortInRange(p.Port))
      return base::Fail(errField(field + ".port", "out of range"));
    ZIVO_TRY(
        In(field + ".clientAddress", internal::prefixes(p.ClientAddress, internal::kMaxAddresses)));
    ZIVO_TRY(In(field + ".awg", internal::awgMap(p.Awg.get())));
    ZIVO_TRY(In(field + ".decoy", internal::decoy(p.Decoy)));
  }
  return {};
}

// White space beyond ASCII that may stand around a list item.
constexpr std::array<std::string_view, 19> kWideSpace = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

std::string_view TrimSpace(std::string_view s) {
  auto trim_once = [&](bool front) {
    if (s.empty())
      return false;
    char c = front ? s.front() : s.back();
    size_t n = 0;
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      n = 1;
    } else if (static_cast<uint8_t>(c) >= 0x80) {
      for (std::string_view w : kWideSpace) {
        if (front ? s.starts_with(w) : s.ends_with(w))
          n = w.size();
      }
    }
    // Any other byte stops the loop on that side.
    if (n == 0)
      return false;
    front ? s.remove_prefix(n) : s.remove_suffix(n);
    return true;
  };
  while (trim_once(true)) {
  }
  while (trim_once(false)) {
  }
  return s;
}

}  // namespace

// "a, ,b," gives {"a", "b"}, text without a comma gives at most one item, and "" gives none.
std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = TrimSpace(text.substr(0, comma));
    if (!item.empty())
      items.push_back(item);
    if (comma == std::string_view::npos)
      return items;
    text.remove_prefix(comma + 1);
  }
}

base::Result<void> Reality::validate() const {
  using internal::IsHostName;
  using internal::IsIdentifier;
  using internal::IsPlainPath;
  // Port 0 means the port was not given and passes.
  auto port_ok = [](int64_t p) { return p == 0 || internal::PortInRange(p); };

  if (!port_ok(Port))
    return base::Fail(errField("reality.port", "out of range"));
  // UUID is required, so an empty one fails.
  if (!internal::IsUUID(UUID))
    return base::Fail(errField("reality.uuid", "not a UUID"));
  if (!PublicKey.empty()) {
    std::string_view key = PublicKey;
    // Trailing "=" is stripped so padded and unpadded URL-safe forms both pass. Unpadded, 32 bytes
    // take 43 characters.
    while (key.ends_with('='))
      key.remove_suffix(1);
    auto bytes = base::Base64UrlDecode(key);
    if (!bytes || bytes->size() != 32) {
      return base::Fail(errField("reality.publicKey", "not a 32-byte key"));
    }
  }
  if (!internal::IsShortID(ShortID)) {
    return base::Fail(errField("reality.shortId", "not hex (max 16)"));
  }
  if (!SNI.empty() && !IsHostName(SNI)) {
    return base::Fail(errField("reality.sni", "not a host name"));
  }
  // Any of the three may be empty, and all three share one error.
  if (!IsIdentifier(Fingerprint) || !IsIdentifier(Flow) || !IsIdentifier(Mode)) {
    return base::Fail(errField("reality", "bad fingerprint, flow or mode"));
  }
  // Host and Path are required; SNI and Address are optional.
  if (CDN) {
    const ipc::CDN& c = *CDN;
    if (!IsHostName(c.Host))
      return base::Fail(errField("reality.cdn.host", "not a host name"));
    if (!IsPlainPath(c.Path))
      return base::Fail(errField("reality.cdn.path", "not a plain path"));
    if (!c.SNI.empty() && !IsHostName(c.SNI)) {
      return base::Fail(errField("reality.cdn.sni", "not a host name"));
    }
    if (!IsIdentifier(c.Fingerprint)) {
      return base::Fail(errField("reality.cdn.fingerprint", "bad value"));
    }
    if (!c.Address.empty() && !IsHostName(c.Address) && !internal::ipLiteral(c.Address)) {
      return base::Fail(errField("reality.cdn.address", "not a host name or IP"));
    }
    if (!port_ok(c.Port))
      return base::Fail(errField("reality.cdn.port", "out of range"));
  }
  if (XHTTP) {
    const ipc::XHTTP& x = *XHTTP;
    // Inside XHTTP, SNI and Path are both required.
    if (!IsHostName(x.SNI))
      return base::Fail(errField("reality.xhttp.sni", "not a host name"));
    if (!IsPlainPath(x.Path)) {
      return base::Fail(errField("reality.xhttp.path", "not a plain path"));
    }
    if (!IsIdentifier(x.Mode))
      return base::Fail(errField("reality.xhttp.mode", "bad value"));
    if (!port_ok(x.Port))
      return base::Fail(errField("reality.xhttp.port", "out of range"));
  }
  return {};
}

base::Result<void> ConnectArgs::Validate() const {
  // Bytes are compared unsigned, so UTF-8 bytes of 0x80 and above are allowed and only bytes below
  // 0x20 are refused.
  if (Name.size() > internal::kMaxName || std::any_of(Name.begin(), Name.end(), [](char c) {
        return static_cast<uint8_t>(c) < 0x20;
      })) {
    return base::Fail(errField("name", "too long or has control characters"));
  }
  // An absent host reads as an empty one: named as missing, not as a text that is no address.
  if (Host.empty())
    return base::Fail(errField("host", "missing"));
  // ipLiteral's own text is kept, as in "host: not a usable address".
  if (auto ip = internal::ipLiteral(Host); !ip)
    return base::Fail(errField("host", "{}", ip.error()));
  if (!internal::PortInRange(Port))
    return base::Fail(errField("port", "out of range"));
  // key32's text is dropped and the same wording is written out here.
  if (!internal::key32(ServerPublicKey)) {
    return base::Fail(errField("serverPublicKey", "not a 32-byte base64 key"));
  }
  ZIVO_TRY(In("clientAddress", internal::prefixes(ClientAddress, internal::kMaxAddresses)));
  ZIVO_TRY(In("dns", internal::ipList(DNS, internal::kMaxAddresses)));
  // Both list sizes are reported under "excluded".
  if (Excluded.size() > internal::kMaxApps || Included.size() > internal::kMaxApps) {
    return base::Fail(errField("excluded", "too many apps"));
  }
  ZIVO_TRY(In("awg", internal::awgMap(Awg.get())));
  if (!internal::decoy(Decoy))
    return base::Fail(errField("decoy", "bad decoy id"));
  ZIVO_TRY(ValidatePorts("awgAlt", AwgAlt));
  ZIVO_TRY(ValidatePorts("awgV3", AwgV3));
  // A present text other than empty or "null" is checked, with up to 20000 prefixes.
  if (AllowedIPs && !AllowedIPs->empty() && *AllowedIPs != "null") {
    ZIVO_TRY(In("allowedIps", internal::prefixes(*AllowedIPs, internal::kMaxAllowed)));
  }
  // Reality errors already carry their "reality." path, so they are not wrapped again.
  if (Reality)
    ZIVO_TRY(Reality->validate());
  // Checked after Reality, so a bad Reality reports its own error first.
  if (ForceReality && !Reality)
    return base::Fail(errField("forceReality", "no reality settings"));
  return {};
}

base::Result<ConnectArgs> ParseConnect(std::string_view raw) {
  ConnectArgs args;
  if (auto read = base::json::Read(raw, args, base::json::Mode::kStrict); !read) {
    // The reader quotes what it did not take, a key of megabytes too: the answer and the log get
    // its start.
    std::string text = read.error().Text();
    if (text.size() > internal::kMaxErrorText) {
      // text[keep] is readable because the size exceeds kMaxErrorText. Backing off past bytes of
      // the form 10xxxxxx puts the cut before a UTF-8 lead byte. If a 2-byte character starts at
      // byte 1023, keep becomes 1023 and the note counts size minus 1023 bytes.
      size_t keep = internal::kMaxErrorText;
      while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80)
        --keep;
      text = fmt::format("{} ... ({} bytes cut)", std::string_view(text).substr(0, keep),
                         text.size() - keep);
    }
    return base::Fail("bad connect args: {}", text);
  }
  // Validate's error is returned as it is.
  ZIVO_TRY(args.Validate());
  // By this point the address has passed Validate. It is parsed again only to detect the mapped
  // form.
  if (args.Reality && args.Reality->CDN && !args.Reality->CDN->Address.empty()) {
    auto ip = base::IpAddr::Parse(args.Reality->CDN->Address);
    if (ip && ip->Is4In6()) {
      // Reality is held as a pointer to const, so a copy is made, changed and swapped in; other
      // holders of the old pointer keep the unchanged address.
      auto r = std::make_shared<ipc::Reality>(*args.Reality);
      r->CDN->Address = ip->Unmap().ToString();
      args.Reality = std::move(r);
    }
  }
  return args;
}

}  // namespace zivo::ipc
