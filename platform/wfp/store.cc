#include "platform/wfp/store.h"

#include <array>
#include <utility>

#include "base/format/format.h"
#include "base/json/json.h"

namespace zivo::platform::wfp::internal {
namespace {

using base::Fail;
using base::IpAddr;
using base::Result;

// The file's records: plain texts and numbers, so that an operator can read what is installed.
struct JOwner {
  std::string session;
  int64_t pid = 0;
  uint64_t start = 0;
};
constexpr auto JsonFields(base::json::Tag<JOwner>) {
  using base::json::Field;
  return base::json::Fields(Field("session", &JOwner::session), Field("pid", &JOwner::pid),
                            Field("start", &JOwner::start));
}

struct JCondition {
  std::string field;
  std::string match;
  std::string type;
  uint32_t uint = 0;  // uint8, uint16, uint32; the mask of a v4AddrMask, the length of a v6AddrMask
  std::string addr;
  std::string blob;
};
constexpr auto JsonFields(base::json::Tag<JCondition>) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field("field", &JCondition::field), Field("match", &JCondition::match),
                            Field("type", &JCondition::type), Field("uint", &JCondition::uint),
                            Field("addr", &JCondition::addr, kOmitEmpty),
                            Field("blob", &JCondition::blob, kOmitEmpty));
}

struct JObject {
  std::string key;
  std::string name;
  std::string description;
  bool persistent = false;
  std::string provider;
  // Sublayers and filters.
  std::string sublayer;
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

struct JState {
  std::vector<JObject> providers;
  std::vector<JObject> sublayers;
  std::vector<JObject> filters;
};
constexpr auto JsonFields(base::json::Tag<JState>) {
  using base::json::Field;
  return base::json::Fields(Field("providers", &JState::providers),
                            Field("sublayers", &JState::sublayers),
                            Field("filters", &JState::filters));
}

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

Result<Guid> KeyOf(const std::string& text) {
  if (text.empty())
    return Guid{};
  return Guid::Parse(text);
}

std::string TextOf(const Guid& key) {
  return key.IsZero() ? std::string() : key.ToString();
}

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

Result<Condition> Decode(const JCondition& j) {
  Condition c;
  c.field = ZIVO_TRY(ValueOf(kFields, j.field, "field"));
  c.match = ZIVO_TRY(ValueOf(kMatches, j.match, "match type"));
  auto addr = [&j]() -> Result<IpAddr> { return IpAddr::Parse(j.addr); };
  if (j.type == "uint8" && j.uint <= 0xFF) {
    c.value = static_cast<uint8_t>(j.uint);
  } else if (j.type == "uint16" && j.uint <= 0xFFFF) {
    c.value = static_cast<uint16_t>(j.uint);
  } else if (j.type == "uint32") {
    c.value = j.uint;
  } else if (j.type == "v4AddrMask") {
    const IpAddr a = ZIVO_TRY(addr());
    if (!a.Is4())
      return Fail("v4AddrMask {}", a.ToString());
    const auto b = a.Bytes();
    c.value = V4AddrMask{
        .addr = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3],
        .mask = j.uint};
  } else if (j.type == "v6AddrMask" && j.uint <= 128) {
    const IpAddr a = ZIVO_TRY(addr());
    if (!a.Is6())
      return Fail("v6AddrMask {}", a.ToString());
    V6AddrMask v{.prefix_length = static_cast<uint8_t>(j.uint)};
    std::copy(a.Bytes().begin(), a.Bytes().end(), v.addr.begin());
    c.value = v;
  } else if (j.type == "byteBlob") {
    c.value = ByteBlob{j.blob};
  } else {
    return Fail("bad value {} {}", base::Quote(j.type), j.uint);
  }
  return c;
}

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

}  // namespace

base::Result<State> DecodeState(std::string_view text) {
  JState j;
  ZIVO_TRY(base::json::Read(text, j, base::json::Mode::kStrict));
  State s;
  // Every value that can fail is decoded before an object is built: a return from the middle of
  // an aggregate's initializer would leave the members built so far undestroyed.
  for (const JObject& o : j.providers) {
    const Guid key = ZIVO_TRY(KeyOf(o.key));
    Provider p{.key = key, .display = {o.name, o.description}, .persistent = o.persistent};
    s.providers.push_back({std::move(p), OwnerOf(o)});
  }
  for (const JObject& o : j.sublayers) {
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
      conditions.push_back(ZIVO_TRY(Decode(c)));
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
  return s;
}

base::Result<std::string> EncodeState(const State& state) {
  JState j;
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
    for (const Condition& c : f.conditions)
      o.conditions.push_back(Encode(c));
    j.filters.push_back(std::move(o));
  }
  return base::json::Write(j);
}

std::vector<Filter> FiltersOf(const State& state) {
  std::vector<Filter> out;
  out.reserve(state.filters.size());
  for (const auto& f : state.filters)
    out.push_back(f.object);
  return out;
}

}  // namespace zivo::platform::wfp::internal
