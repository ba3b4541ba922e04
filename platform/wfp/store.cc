/*
 * Converts the firewall state (providers, sublayers and filters, each with an optional owner) to
 * and from a JSON state file, and keeps the last file read or written in memory. EncodeState maps
 * each object to a J record, writing enums as their names and, in the sets form, turning each run
 * of two or more prefix conditions on one field into an index into a list of set texts that
 * identical runs share. DecodeState reverses this: it parses the sets first, expands each set
 * reference back into plain conditions, and rejects unknown versions, out-of-range values, filters
 * that CheckFilter refuses and repeated keys. ReadStateFile returns the cached state when both
 * path and bytes match the last ones seen, and WriteStateFile refills that cache after replacing
 * the file.
 */
#include "platform/wfp/store.h"

#include <array>
#include <bit>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "base/fileio/fileio.h"
#include "base/format/format.h"
#include "base/json/json.h"

namespace zivo::platform::wfp::internal {
namespace {

using base::Fail;
using base::IpAddr;
using base::IpPrefix;
using base::Result;

// The file's records: plain texts and numbers, so that an operator can read what is installed.
struct JOwner {
  // Copied field by field to and from Owner by Common and OwnerOf.
  std::string session;
  int64_t pid = 0;
  uint64_t start = 0;
};
constexpr auto JsonFields(base::json::Tag<JOwner>) {
  using base::json::Field;
  return base::json::Fields(Field("session", &JOwner::session), Field("pid", &JOwner::pid),
                            Field("start", &JOwner::start));
}

// One condition, or (types v4Prefixes and v6Prefixes) a run of conditions on one address field,
// one for each prefix of a set.
struct JCondition {
  // Holds a name from kFields, and match holds one from kMatches; decoding fails on any other
  // text.
  std::string field;
  std::string match;
  // One of uint8, uint16, uint32, v4AddrMask, v6AddrMask, byteBlob, v4Prefixes or v6Prefixes; the
  // two prefix types carry only set and must leave uint, addr and blob empty.
  std::string type;
  uint32_t uint = 0;  // uint8, uint16, uint32; the mask of a v4AddrMask, the length of a v6AddrMask
  std::string addr;
  std::string blob;
  std::optional<uint32_t> set;  // the index of the run's set
};
constexpr auto JsonFields(base::json::Tag<JCondition>) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field("field", &JCondition::field), Field("match", &JCondition::match),
                            Field("type", &JCondition::type), Field("uint", &JCondition::uint),
                            Field("addr", &JCondition::addr, kOmitEmpty),
                            Field("blob", &JCondition::blob, kOmitEmpty),
                            Field("set", &JCondition::set, kOmitEmpty));
}

// One record shape serves providers, sublayers and filters; fields that a kind does not use stay
// empty, and kOmitEmpty leaves them out of the text.
struct JObject {
  std::string key;
  std::string name;
  std::string description;
  bool persistent = false;
  std::string provider;
  // Sublayers and filters.
  std::string sublayer;
  // Kept wider than either real weight, so that DecodeState can refuse an out-of-range number
  // instead of truncating it: at most 0xFFFF for a sublayer and 0xFF for a filter.
  uint32_t weight = 0;
  // Filters.
  std::string layer;
  std::string action;
  std::vector<JCondition> conditions;
  std::optional<JOwner> owner;
};
constexpr auto JsonFields(base::json::Tag<JObject>) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(
      Field("key", &JObject::key), Field("name", &JObject::name),
      Field("description", &JObject::description, kOmitEmpty),
      Field("persistent", &JObject::persistent), Field("provider", &JObject::provider, kOmitEmpty),
      Field("sublayer", &JObject::sublayer, kOmitEmpty), Field("weight", &JObject::weight),
      Field("layer", &JObject::layer, kOmitEmpty), Field("action", &JObject::action, kOmitEmpty),
      Field("conditions", &JObject::conditions, kOmitEmpty),
      Field("owner", &JObject::owner, kOmitEmpty));
}

// The first form had no version and no sets: each prefix was a condition record of its own.
constexpr uint32_t kSetsVersion = 2;

struct JState {
  // 0 when the field is absent, meaning the first form; with kOmitEmpty a 0 is never written.
  uint32_t version = 0;
  std::vector<JObject> providers;
  std::vector<JObject> sublayers;
  // Prefix sets, each the prefixes of a run of conditions as text ("10.0.0.0/8 fc00::/7"), once
  // however many filters hold the same run (the IPv4 layers share their outside lists).
  std::vector<std::string> sets;
  std::vector<JObject> filters;
};
constexpr auto JsonFields(base::json::Tag<JState>) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(
      Field("version", &JState::version, kOmitEmpty), Field("providers", &JState::providers),
      Field("sublayers", &JState::sublayers), Field("sets", &JState::sets, kOmitEmpty),
      Field("filters", &JState::filters));
}

// Pairs each enum value with its name in the file; NameOf and ValueOf search the pairs linearly.
template <class E, size_t N>
using Names = std::array<std::pair<E, std::string_view>, N>;

constexpr Names<Layer, 6> kLayers = {{
    {Layer::kAleAuthConnectV4, "ALE_AUTH_CONNECT_V4"},
    {Layer::kAleAuthRecvAcceptV4, "ALE_AUTH_RECV_ACCEPT_V4"},
    {Layer::kAleAuthConnectV6, "ALE_AUTH_CONNECT_V6"},
    {Layer::kAleAuthRecvAcceptV6, "ALE_AUTH_RECV_ACCEPT_V6"},
    {Layer::kOutboundIpPacketV4, "OUTBOUND_IPPACKET_V4"},
    {Layer::kOutboundIpPacketV6, "OUTBOUND_IPPACKET_V6"},
}};
constexpr Names<Action, 2> kActions = {{{Action::kPermit, "permit"}, {Action::kBlock, "block"}}};
constexpr Names<Field, 8> kFields = {{
    {Field::kAleAppId, "ALE_APP_ID"},
    {Field::kIpLocalAddress, "IP_LOCAL_ADDRESS"},
    {Field::kIpRemoteAddress, "IP_REMOTE_ADDRESS"},
    {Field::kIpLocalPort, "IP_LOCAL_PORT"},
    {Field::kIpRemotePort, "IP_REMOTE_PORT"},
    {Field::kIpProtocol, "IP_PROTOCOL"},
    {Field::kFlags, "FLAGS"},
    {Field::kIpLocalInterface, "IP_LOCAL_INTERFACE"},
}};
constexpr Names<Match, 2> kMatches = {
    {{Match::kEqual, "equal"}, {Match::kFlagsAllSet, "flagsAllSet"}}};

// Returns an empty text for a value not in the table, and ValueOf would refuse that text when it
// is read back.
template <class E, size_t N>
std::string NameOf(const Names<E, N>& names, E value) {
  for (const auto& [v, name] : names) {
    if (v == value)
      return std::string(name);
  }
  return {};
}

template <class E, size_t N>
Result<E> ValueOf(const Names<E, N>& names, std::string_view name, std::string_view what) {
  for (const auto& [v, n] : names) {
    if (n == name)
      return v;
  }
  return Fail("unknown {} {}", what, base::Quote(name));
}

// An empty text reads back as a default-constructed Guid, the reverse of TextOf, which writes an
// empty text for a key whose IsZero holds.
Result<Guid> KeyOf(const std::string& text) {
  if (text.empty())
    return Guid{};
  return Guid::Parse(text);
}

std::string TextOf(const Guid& key) {
  return key.IsZero() ? std::string() : key.ToString();
}

uint32_t U32(const IpAddr& a) {
  const auto b = a.Bytes();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

V6AddrMask V6(const IpAddr& a, uint8_t prefix_length) {
  V6AddrMask v{.prefix_length = prefix_length};
  std::copy(a.Bytes().begin(), a.Bytes().end(), v.addr.begin());
  return v;
}

// The variant alternative picks the type name; a v4 mask is written as a raw number (a /8 mask is
// 4278190080), and a v6 prefix length goes in uint.
JCondition Encode(const Condition& c) {
  JCondition j{.field = NameOf(kFields, c.field), .match = NameOf(kMatches, c.match)};
  std::visit(
      [&j](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, uint8_t>) {
          j.type = "uint8";
          j.uint = v;
        } else if constexpr (std::is_same_v<T, uint16_t>) {
          j.type = "uint16";
          j.uint = v;
        } else if constexpr (std::is_same_v<T, uint32_t>) {
          j.type = "uint32";
          j.uint = v;
        } else if constexpr (std::is_same_v<T, V4AddrMask>) {
          j.type = "v4AddrMask";
          j.addr =
              IpAddr::V4({static_cast<uint8_t>(v.addr >> 24), static_cast<uint8_t>(v.addr >> 16),
                          static_cast<uint8_t>(v.addr >> 8), static_cast<uint8_t>(v.addr)})
                  .ToString();
          j.uint = v.mask;
        } else if constexpr (std::is_same_v<T, V6AddrMask>) {
          j.type = "v6AddrMask";
          j.addr = IpAddr::V6(v.addr).ToString();
          j.uint = v.prefix_length;
        } else {
          j.type = "byteBlob";
          j.blob = v.data;
        }
      },
      c.value);
  return j;
}

// A number too large for its type falls through to the last branch, so a uint8 of 300 fails with
// "bad value"; a uint32 takes any number.
Result<Condition> Decode(const JCondition& j) {
  Condition c;
  c.field = ZIVO_TRY(ValueOf(kFields, j.field, "field"));
  c.match = ZIVO_TRY(ValueOf(kMatches, j.match, "match type"));
  auto addr = [&j]() -> Result<IpAddr> { return IpAddr::Parse(j.addr); };
  // A set index belongs only with the prefix types, which DecodeInto handles before it calls here.
  if (j.set) {
    return Fail("set {} in a condition of type {}", *j.set, base::Quote(j.type));
  } else if (j.type == "uint8" && j.uint <= 0xFF) {
    c.value = static_cast<uint8_t>(j.uint);
  } else if (j.type == "uint16" && j.uint <= 0xFFFF) {
    c.value = static_cast<uint16_t>(j.uint);
  } else if (j.type == "uint32") {
    c.value = j.uint;
  } else if (j.type == "v4AddrMask") {
    const IpAddr a = ZIVO_TRY(addr());
    if (!a.Is4())
      return Fail("v4AddrMask {}", a.ToString());
    c.value = V4AddrMask{.addr = U32(a), .mask = j.uint};
  } else if (j.type == "v6AddrMask" && j.uint <= 128) {
    const IpAddr a = ZIVO_TRY(addr());
    if (!a.Is6())
      return Fail("v6AddrMask {}", a.ToString());
    c.value = V6(a, static_cast<uint8_t>(j.uint));
  } else if (j.type == "byteBlob") {
    c.value = ByteBlob{j.blob};
  } else {
    return Fail("bad value {} {}", base::Quote(j.type), j.uint);
  }
  return c;
}

// The prefixes of a set's text: single spaces between them, none around.
Result<std::vector<IpPrefix>> ParseSet(std::string_view text) {
  std::vector<IpPrefix> out;
  for (size_t at = 0;;) {
    // find returns npos after the last space, and min turns that into the end of the text.
    const size_t end = std::min(text.find(' ', at), text.size());
    // A single prefix that fails to parse fails the whole set.
    out.push_back(ZIVO_TRY(IpPrefix::Parse(text.substr(at, end - at))));
    if (end == text.size())
      return out;
    at = end + 1;
  }
}

// Appends the conditions `j` stands for: one, or one for each prefix of its set.
Result<void> DecodeInto(const JCondition& j, const std::vector<std::vector<IpPrefix>>& sets,
                        std::vector<Condition>& out) {
  const bool v4 = j.type == "v4Prefixes";
  if (!v4 && j.type != "v6Prefixes") {
    out.push_back(ZIVO_TRY(Decode(j)));
    return {};
  }
  // A prefix record must name an existing set and carry nothing else; otherwise its conditions
  // would be ambiguous.
  if (!j.set || *j.set >= sets.size() || j.uint != 0 || !j.addr.empty() || !j.blob.empty())
    return Fail("bad {} condition", j.type);
  const Field field = ZIVO_TRY(ValueOf(kFields, j.field, "field"));
  const Match match = ZIVO_TRY(ValueOf(kMatches, j.match, "match type"));
  for (const IpPrefix& p : sets[*j.set]) {
    // Every prefix in the set must belong to the family that the record's type names.
    if (p.Addr().Is4() != v4)
      return Fail("{} {}", j.type, p.ToString());
    Condition c{.field = field, .match = match};
    if (v4) {
      // Bits 0 is handled apart because a 32-bit shift by 32 is undefined; /24 gives 0xFFFFFF00.
      c.value = V4AddrMask{.addr = U32(p.Addr()),
                           .mask = p.Bits() == 0 ? 0 : ~uint32_t{0} << (32 - p.Bits())};
    } else {
      c.value = V6(p.Addr(), static_cast<uint8_t>(p.Bits()));
    }
    out.push_back(std::move(c));
  }
  return {};
}

// Whether `c` can stand in a set: an address, as a prefix.
bool Settable(const Condition& c) {
  if (c.match != Match::kEqual ||
      (c.field != Field::kIpLocalAddress && c.field != Field::kIpRemoteAddress))
    return false;
  if (const auto* v4 = std::get_if<V4AddrMask>(&c.value))
    return (~v4->mask & (~v4->mask + 1)) == 0;
  const auto* v6 = std::get_if<V6AddrMask>(&c.value);
  // A v6 length above 128 keeps its condition out of any set, as a record of its own.
  return v6 != nullptr && v6->prefix_length <= 128;
}

void AppendPrefix(std::string& out, const Value& v) {
  char buf[64];
  char* p = buf;
  auto number = [&p, &buf](unsigned n) { p = std::to_chars(p, buf + sizeof buf, n).ptr; };
  if (const auto* v4 = std::get_if<V4AddrMask>(&v)) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      number((v4->addr >> shift) & 0xFF);
      *p++ = shift == 0 ? '/' : '.';
    }
    number(static_cast<unsigned>(std::popcount(v4->mask)));
    out.append(buf, p);
    return;
  }
  const auto& v6 = std::get<V6AddrMask>(v);
  out += IpAddr::V6(v6.addr).ToString();
  *p++ = '/';
  number(v6.prefix_length);
  out.append(buf, p);
}

// What tells one run of prefixes from another, before any text is made of it.
std::string RunKey(std::span<const Condition> run) {
  // The first byte is the variant index, so a v4 run and a v6 run never share a key.
  std::string key(1, static_cast<char>(run.front().value.index()));
  for (const Condition& c : run) {
    if (const auto* v4 = std::get_if<V4AddrMask>(&c.value)) {
      // The raw bytes are in host order, so a key is meaningful only within the EncodeState call
      // whose map holds it. Order counts: the same prefixes in another order give another key and
      // another set.
      key.append(reinterpret_cast<const char*>(&v4->addr), sizeof v4->addr);
      key.append(reinterpret_cast<const char*>(&v4->mask), sizeof v4->mask);
    } else {
      const auto& v6 = std::get<V6AddrMask>(c.value);
      key.append(reinterpret_cast<const char*>(v6.addr.data()), v6.addr.size());
      key.push_back(static_cast<char>(v6.prefix_length));
    }
  }
  return key;
}

// The records of `conditions`, runs of two or more prefixes on one field as sets.
std::vector<JCondition> EncodeAll(const std::vector<Condition>& conditions, StateForm form,
                                  std::vector<std::string>& sets,
                                  std::map<std::string, uint32_t, std::less<>>& known) {
  std::vector<JCondition> out;
  for (size_t i = 0; i < conditions.size();) {
    const Condition& first = conditions[i];
    size_t end = i + 1;
    // In the first form every condition stays a record of its own. Otherwise a run grows while the
    // conditions are settable, on the same field and of the same address family.
    if (form == StateForm::kSets && Settable(first)) {
      while (end < conditions.size() && Settable(conditions[end]) &&
             conditions[end].field == first.field &&
             conditions[end].value.index() == first.value.index())
        ++end;
    }
    // A lone prefix, or any condition that is not settable, is encoded alone.
    if (end - i < 2) {
      out.push_back(Encode(first));
      i = end;
      continue;
    }
    const std::span run(conditions.data() + i, end - i);
    i = end;
    // A new key gets the next set index; a run already seen, such as one outside list on both IPv4
    // layers, reuses that index, so its text is written once.
    auto [it, fresh] = known.try_emplace(RunKey(run), static_cast<uint32_t>(sets.size()));
    if (fresh) {
      std::string& text = sets.emplace_back();
      // An estimate of 18 characters per prefix, the length of the longest v4 form.
      text.reserve(run.size() * 18);
      for (const Condition& c : run) {
        if (!text.empty())
          text += ' ';
        AppendPrefix(text, c.value);
      }
    }
    out.push_back(
        {.field = NameOf(kFields, first.field),
         .match = NameOf(kMatches, first.match),
         .type = std::holds_alternative<V4AddrMask>(first.value) ? "v4Prefixes" : "v6Prefixes",
         .set = it->second});
  }
  return out;
}

// Fills the fields that all three kinds share; callers add the fields specific to each kind.
JObject Common(const Guid& key, const DisplayData& d, bool persistent,
               const std::optional<Owner>& owner) {
  JObject j{.key = key.ToString(),
            .name = d.name,
            .description = d.description,
            .persistent = persistent};
  if (owner)
    j.owner = JOwner{.session = owner->session, .pid = owner->pid, .start = owner->start};
  return j;
}

std::optional<Owner> OwnerOf(const JObject& j) {
  if (!j.owner)
    return std::nullopt;
  return Owner{.session = j.owner->session, .pid = j.owner->pid, .start = j.owner->start};
}

// The first key that two of `objects` carry.
template <class T>
std::optional<Guid> RepeatedKey(const std::vector<T>& objects) {
  std::set<Guid> seen;
  for (const T& o : objects) {
    if (!seen.insert(o.object.key).second)
      return o.object.key;
  }
  return std::nullopt;
}

}  // namespace

base::Result<State> DecodeState(std::string_view text) {
  JState j;
  // Strict reading rejects text that does not fit the records.
  ZIVO_TRY(base::json::Read(text, j, base::json::Mode::kStrict));
  if (j.version != 0 && j.version != kSetsVersion)
    return Fail("state file version {} unknown", j.version);
  // Only the sets form may carry sets, so a record without a version cannot refer to one.
  if (j.version == 0 && !j.sets.empty())
    return Fail("prefix sets in a state file without version");
  std::vector<std::vector<IpPrefix>> sets;
  sets.reserve(j.sets.size());
  for (size_t i = 0; i < j.sets.size(); ++i) {
    auto set = ParseSet(j.sets[i]);
    if (!set)
      return Fail(Wrap(set.error(), fmt::format("set {}", i)));
    sets.push_back(std::move(*set));
  }
  State s;
  // Every value that can fail is decoded before an object is built: a return from the middle of
  // an aggregate's initializer would leave the members built so far undestroyed.
  for (const JObject& o : j.providers) {
    const Guid key = ZIVO_TRY(KeyOf(o.key));
    Provider p{.key = key, .display = {o.name, o.description}, .persistent = o.persistent};
    s.providers.push_back({std::move(p), OwnerOf(o)});
  }
  for (const JObject& o : j.sublayers) {
    // Checked before the narrowing cast, because the record holds 32 bits and the field only 16.
    if (o.weight > 0xFFFF)
      return Fail("sublayer {} weight {}", o.key, o.weight);
    const Guid key = ZIVO_TRY(KeyOf(o.key));
    const Guid provider = ZIVO_TRY(KeyOf(o.provider));
    SubLayer l{.key = key,
               .display = {o.name, o.description},
               .persistent = o.persistent,
               .provider_key = provider,
               .weight = static_cast<uint16_t>(o.weight)};
    s.sublayers.push_back({std::move(l), OwnerOf(o)});
  }
  for (const JObject& o : j.filters) {
    if (o.weight > 0xFF)
      return Fail("filter {} weight {}", o.key, o.weight);
    const Guid key = ZIVO_TRY(KeyOf(o.key));
    const Guid provider = ZIVO_TRY(KeyOf(o.provider));
    const Guid sublayer = ZIVO_TRY(KeyOf(o.sublayer));
    const Layer layer = ZIVO_TRY(ValueOf(kLayers, o.layer, "layer"));
    const Action action = ZIVO_TRY(ValueOf(kActions, o.action, "action"));
    std::vector<Condition> conditions;
    for (const JCondition& c : o.conditions)
      ZIVO_TRY(DecodeInto(c, sets, conditions));
    Filter f{.key = key,
             .display = {o.name, o.description},
             .persistent = o.persistent,
             .provider_key = provider,
             .sublayer_key = sublayer,
             .layer = layer,
             .weight = static_cast<uint8_t>(o.weight),
             .conditions = std::move(conditions),
             .action = action};
    // What AddFilter would refuse never reaches the renderer or Decide from the file either.
    if (auto checked = CheckFilter(f); !checked)
      return Fail(Wrap(checked.error(), "filter " + o.key));
    s.filters.push_back({std::move(f), OwnerOf(o)});
  }
  // The engine adds no object under a key it holds already: a repeat would outlive the one
  // removal of its key.
  if (auto repeated = RepeatedKey(s.providers))
    return Fail("provider {} twice", TextOf(*repeated));
  if (auto repeated = RepeatedKey(s.sublayers))
    return Fail("sublayer {} twice", TextOf(*repeated));
  if (auto repeated = RepeatedKey(s.filters))
    return Fail("filter {} twice", TextOf(*repeated));
  return s;
}

// One known map serves every filter, so an identical run in two filters is stored as one set. In
// the first form the version stays 0 and so is left out, and no sets are made; DecodeState accepts
// exactly that combination.
base::Result<std::string> EncodeState(const State& state, StateForm form) {
  JState j;
  if (form == StateForm::kSets)
    j.version = kSetsVersion;
  std::map<std::string, uint32_t, std::less<>> known;
  for (const auto& [p, owner] : state.providers)
    j.providers.push_back(Common(p.key, p.display, p.persistent, owner));
  for (const auto& [l, owner] : state.sublayers) {
    JObject o = Common(l.key, l.display, l.persistent, owner);
    o.provider = TextOf(l.provider_key);
    o.weight = l.weight;
    j.sublayers.push_back(std::move(o));
  }
  for (const auto& [f, owner] : state.filters) {
    JObject o = Common(f.key, f.display, f.persistent, owner);
    o.provider = TextOf(f.provider_key);
    o.sublayer = TextOf(f.sublayer_key);
    o.weight = f.weight;
    o.layer = NameOf(kLayers, f.layer);
    o.action = NameOf(kActions, f.action);
    o.conditions = EncodeAll(f.conditions, form, j.sets, known);
    j.filters.push_back(std::move(o));
  }
  return base::json::Write(j);
}

namespace {

// The text of the last state file read or written, with the state it holds. Reading a file and
// comparing it costs a small part of decoding it.
class Cache {
 public:
  // Returns null unless both the path and the exact bytes match the last entry. The state is
  // shared and const, so a caller can keep it after the entry is replaced.
  std::shared_ptr<const State> Find(const std::string& path, std::string_view text) {
    std::lock_guard lock(mu_);
    return path == path_ && text == text_ ? state_ : nullptr;
  }
  // Replaces the single entry; only one file's state is held at a time.
  void Keep(const std::string& path, std::string text, std::shared_ptr<const State> state) {
    std::lock_guard lock(mu_);
    path_ = path;
    text_ = std::move(text);
    state_ = std::move(state);
  }

 private:
  std::mutex mu_;
  std::string path_;  // guarded by mu_, and so is the rest
  std::string text_;
  std::shared_ptr<const State> state_;
};

Cache& StateCache() {
  // Built once, in a thread-safe way, and never deleted, so it stays usable during static
  // destruction.
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

base::Result<std::shared_ptr<const State>> ReadStateFile(const std::string& path) {
  const auto data = ZIVO_TRY(base::ReadFile(path));
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto known = StateCache().Find(path, text))
    return known;
  // A decode failure returns before Keep, so the previous entry stays.
  auto shared = std::make_shared<const State>(ZIVO_TRY(DecodeState(text)));
  // The text is copied, because data belongs to this call.
  StateCache().Keep(path, std::string(text), shared);
  return shared;
}

base::Result<void> WriteStateFile(const std::string& path, const State& state) {
  std::string text = ZIVO_TRY(EncodeState(state));
  ZIVO_TRY(base::ReplaceFile(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  // Runs only after ReplaceFile succeeds, so a failed write leaves the previous entry in place;
  // reading the same bytes back then returns a copy of state without decoding.
  StateCache().Keep(path, std::move(text), std::make_shared<const State>(state));
  return {};
}

// Copies the filters in the order they are held, without their owners.
std::vector<Filter> FiltersOf(const State& state) {
  std::vector<Filter> out;
  out.reserve(state.filters.size());
  for (const auto& f : state.filters)
    out.push_back(f.object);
  return out;
}

}  // namespace zivo::platform::wfp::internal
