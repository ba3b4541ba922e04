// Writing the rule lists to the filtering platform.
#include "service/firewall/firewall.h"

#include <algorithm>
#include <bit>
#include <map>
#include <set>
#include <utility>

#include "base/format/format.h"
#include "platform/wintun/wintun.h"

namespace zivo::firewall {
namespace {

namespace wfp = platform::wfp;
using base::Fail;
using base::Result;

// The provider and sublayer keys are fixed, so every later engine, dynamic or not, finds and
// reuses the same objects; kStrictKey0 serves here only as the base that strictKey varies.
const wfp::Guid kProviderKey = *wfp::Guid::Parse("7a69766f-7670-6e01-9a41-2f5c830de110");
const wfp::Guid kSubLayerKey = *wfp::Guid::Parse("7a69766f-7670-6e02-9a41-2f5c830de120");
const wfp::Guid kStrictKey0 = *wfp::Guid::Parse("7a69766f-7670-6e03-9a41-2f5c830de100");

constexpr std::string_view kDisplayName = "Zivo";
constexpr std::string_view kDisplayDescription = "Zivo VPN kill switch";

// Out4, and any value outside the named ones, falls to the IPv4 connect layer.
wfp::Layer layerKey(Layer layer) {
  switch (layer) {
    case In4:
      return wfp::Layer::kAleAuthRecvAcceptV4;
    case Out6:
      return wfp::Layer::kAleAuthConnectV6;
    case In6:
      return wfp::Layer::kAleAuthRecvAcceptV6;
    case Packet4:
      return wfp::Layer::kOutboundIpPacketV4;
    case Packet6:
      return wfp::Layer::kOutboundIpPacketV6;
    default:
      return wfp::Layer::kAleAuthConnectV4;
  }
}

// With dynamic true the filters added through the engine belong to the session and go when it
// closes, which On relies on; false is used for the persistent base and the strict set. The "open
// WFP engine" prefix is what the test for an unopenable store checks.
Result<std::unique_ptr<wfp::Engine>> openEngine(bool dynamic, const wfp::Options& platform) {
  auto e = wfp::Engine::Open(
      {.dynamic = dynamic, .name = "Zivo", .description = "Zivo kill switch"}, platform);
  if (!e)
    return Fail(Wrap(e.error(), "open WFP engine"));
  return e;
}

// Runs `work` in one transaction: rolled back when it fails, its error unchanged.
template <class F>
Result<void> transaction(wfp::Engine& engine, F work) {
  // A failed Begin returns before anything is written, so there is nothing to abort.
  ZIVO_TRY_WRAP(engine.Begin(), "WFP transaction");
  // The error of `work` is returned unwrapped, so its own context (such as the quoted filter from
  // addAll) reaches the caller as it is.
  if (auto done = work(); !done) {
    (void)engine.Abort();
    return done;
  }
  if (auto committed = engine.Commit(); !committed) {
    (void)engine.Abort();
    return Fail(Wrap(committed.error(), "WFP commit"));
  }
  return {};
}

// An error without a code never matches, so it is never tolerated.
bool HasCode(const base::Error& err, std::initializer_list<int> codes) {
  const auto code = err.Code();
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

// Makes the persistent provider and sublayer when missing; existing ones are left as they are.
Result<void> ensureBase(const wfp::Options& platform) {
  // A non-dynamic engine is needed: objects added from a dynamic session would leave with it, and
  // the provider and sublayer must outlive the service.
  auto engine = ZIVO_TRY(openEngine(false, platform));
  return transaction(*engine, [&]() -> Result<void> {
    auto provider = engine->AddProvider(
        {.key = kProviderKey,
         .display = {std::string(kDisplayName), std::string(kDisplayDescription)},
         .persistent = true});
    // Already-existing is tolerated so ensureBase can run before every On and SetStrict; any other
    // error aborts the transaction.
    if (!provider && !HasCode(provider.error(), {wfp::FWP_E_ALREADY_EXISTS}))
      return Fail(Wrap(provider.error(), "add provider"));
    auto sublayer = engine->AddSubLayer(
        {.key = kSubLayerKey,
         .display = {std::string(kDisplayName), std::string(kDisplayDescription)},
         .persistent = true,
         .provider_key = kProviderKey,
         .weight = 0xFFFF});
    if (!sublayer && !HasCode(sublayer.error(), {wfp::FWP_E_ALREADY_EXISTS}))
      return Fail(Wrap(sublayer.error(), "add sublayer"));
    return {};
  });
}

// Application ids looked up once per path within one list; a failed lookup is kept as none.
using AppCache = std::map<std::string, std::optional<wfp::ByteBlob>>;

// Returns a reference into the map, which stays valid across later emplace calls on the std::map.
const std::optional<wfp::ByteBlob>& appID(const std::string& path, AppCache& cache) {
  auto it = cache.find(path);
  if (it == cache.end()) {
    auto id = wfp::AppIdFromFileName(path);
    it = cache.emplace(path, id ? std::optional(std::move(*id)) : std::nullopt).first;
  }
  return it->second;
}

wfp::Value addrValue(const base::IpPrefix& p) {
  const auto b = p.Addr().Bytes();
  if (p.Addr().Is4()) {
    const uint32_t a =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // For /24 the mask is ~0 << 8 = 0xFFFFFF00; /0 is handled apart because shifting a 32-bit
    // value by 32 is undefined.
    return wfp::V4AddrMask{.addr = a, .mask = p.Bits() == 0 ? 0 : ~uint32_t{0} << (32 - p.Bits())};
  }
  // IPv6 keeps the address bytes as they are and carries the length instead of a mask.
  wfp::V6AddrMask v{.prefix_length = static_cast<uint8_t>(p.Bits())};
  std::copy(b.begin(), b.end(), v.addr.begin());
  return v;
}

// Adds one filter, or skips it (false) when one of its programs has no application id.
Result<bool> addFilter(wfp::Engine& engine, const Spec& spec, const wfp::Guid* key,
                       AppCache& cache) {
  // A filter is persistent exactly when it has a key, i.e. in the strict set; the dynamic set
  // passes none.
  wfp::Filter f{.display = {"Zivo: " + spec.Name, ""},
                .persistent = key != nullptr,
                .provider_key = kProviderKey,
                .sublayer_key = kSubLayerKey,
                .layer = layerKey(spec.Layer),
                .weight = spec.Weight,
                .action = spec.Action == Permit ? wfp::Action::kPermit : wfp::Action::kBlock};
  if (key != nullptr)
    f.key = *key;
  for (const Cond& c : spec.Conds) {
    switch (c.Kind) {
      case CondApp: {
        const auto& id = appID(c.App, cache);
        // The whole filter is dropped, not just this condition: without it the filter would match
        // every program.
        if (!id)
          return false;
        f.conditions.push_back({.field = wfp::Field::kAleAppId, .value = *id});
        break;
      }
      case CondLocalAddr:
      case CondRemoteAddr:
        // An address condition with no prefix fails the whole list instead of being skipped.
        if (!c.Prefix)
          return Fail("condition {} without a prefix", static_cast<int>(c.Kind));
        f.conditions.push_back({.field = c.Kind == CondLocalAddr ? wfp::Field::kIpLocalAddress
                                                                 : wfp::Field::kIpRemoteAddress,
                                .value = addrValue(*c.Prefix)});
        break;
      case CondLocalPort:
        f.conditions.push_back({.field = wfp::Field::kIpLocalPort, .value = c.N});
        break;
      case CondRemotePort:
        f.conditions.push_back({.field = wfp::Field::kIpRemotePort, .value = c.N});
        break;
      case CondProtocol:
        // N is 16 bits; only its low byte is the protocol number.
        f.conditions.push_back(
            {.field = wfp::Field::kIpProtocol, .value = static_cast<uint8_t>(c.N)});
        break;
      case CondLoopback:
        // Loopback is a flag test (all given flags set), not an equality on a value.
        f.conditions.push_back({.field = wfp::Field::kFlags,
                                .match = wfp::Match::kFlagsAllSet,
                                .value = wfp::kConditionFlagIsLoopback});
        break;
      case CondInterface:
        f.conditions.push_back(
            {.field = wfp::Field::kIpLocalInterface,
             .value = wfp::ByteBlob{platform::wintun::AdapterName(c.Interface)}});
        break;
      default:
        return Fail("unknown condition {}", static_cast<int>(c.Kind));
    }
  }
  // Platform errors propagate here; addAll adds the quoted spec to them.
  ZIVO_TRY(engine.AddFilter(f));
  return true;
}

// Spec i gets keys[i] and the persistent flag when keys are given. The programs whose permits
// were skipped, as they are missing, go to `missing` when given.
Result<void> addAll(wfp::Engine& engine, const std::vector<Spec>& specs,
                    const std::vector<wfp::Guid>* keys, std::set<std::string>* missing) {
  // One cache per list, so a program's id is looked up once however many filters name it.
  AppCache cache;
  for (size_t i = 0; i < specs.size(); ++i) {
    // `keys` must hold at least specs.size() entries; a skipped spec still uses up its index, so
    // the strict keys stay by position and leave gaps.
    auto added = addFilter(engine, specs[i], keys != nullptr ? &(*keys)[i] : nullptr, cache);
    if (!added)
      return Fail(Wrap(added.error(), "filter " + base::Quote(specs[i].String())));
    // Every program of a skipped spec is recorded, including any that did resolve.
    if (!*added && missing != nullptr) {
      for (const Cond& c : specs[i].Conds) {
        if (c.Kind == CondApp)
          missing->insert(c.App);
      }
    }
  }
  return {};
}

Result<void> deleteStrict(wfp::Engine& engine) {
  // Every possible key is tried instead of reading which exist; not-found is tolerated, so a
  // partial or empty set is removed without error.
  for (int i = 0; i < internal::kMaxStrict; ++i) {
    auto deleted = engine.DeleteFilterByKey(internal::strictKey(i));
    if (!deleted && !HasCode(deleted.error(), {wfp::FWP_E_FILTER_NOT_FOUND}))
      return Fail(Wrap(deleted.error(), fmt::format("delete strict filter {}", i)));
  }
  return {};
}

}  // namespace

wfp::Guid internal::strictKey(int i) {
  wfp::Guid g = kStrictKey0;
  // Only the last byte changes, so key 0 is kStrictKey0 itself; callers pass 0..127, which fits
  // the byte.
  g.data4[7] = static_cast<uint8_t>(i);
  return g;
}

Firewall::Firewall(Logf logf, wfp::Options platform)
    : logf_(std::move(logf)), platform_(std::move(platform)) {}

Firewall::~Firewall() = default;

// Order: the base first so the filters have their provider and sublayer, then a fresh dynamic
// session, then the whole set in its transaction. A failure at any step returns before the swap,
// `next` is dropped, and session_ keeps the previous set.
base::Result<void> Firewall::On(const Rules& rules) {
  ZIVO_TRY(ensureBase(platform_));
  auto next = ZIVO_TRY(openEngine(true, platform_));
  const std::vector<Spec> specs = rules.Build();
  std::set<std::string> missing;
  ZIVO_TRY(transaction(*next, [&] {
    // Cleared so `missing` holds only this build's skipped programs.
    missing.clear();
    return addAll(*next, specs, nullptr, &missing);
  }));
  // A program that is missing (the proxy core where none is installed) is named once, not with
  // each of its layers at every connect, and again only after it was there in between.
  for (const std::string& app : missing) {
    // A program is named only when the previous set did not already lack it; replacing missing_
    // below lets one that came back and went again be named anew.
    if (!missing_.contains(app) && logf_)
      logf_(fmt::format("kill switch: no permits for app {} (app missing)", app));
  }
  missing_ = std::move(missing);
  std::unique_ptr<wfp::Engine> old;
  {
    // The lock covers only the swap; Close runs outside it, as a platform call.
    std::lock_guard lock(mu_);
    old = std::exchange(session_, std::move(next));
  }
  // Its filters leave the table only now, after the new set is in force.
  if (old != nullptr)
    (void)old->Close();
  if (logf_)
    logf_(fmt::format("kill switch on: {} filters", specs.size()));
  return {};
}

void Firewall::Off() {
  std::unique_ptr<wfp::Engine> old;
  {
    std::lock_guard lock(mu_);
    // Taking the session out under the lock leaves session_ null, so a second Off returns at once.
    old = std::move(session_);
  }
  if (old == nullptr)
    return;
  // A failed close is only logged, as Off returns nothing.
  auto closed = old->Close();
  if (!logf_)
    return;
  if (closed)
    logf_("kill switch off");
  else
    logf_(fmt::format("kill switch off: {}", closed.error()));
}

base::Result<void> SetStrict(bool on, const std::vector<std::string>& apps, bool lan,
                             const wfp::Options& platform, const TunnelBinding& last) {
  // Deleting the old set and adding the new happen in one transaction, so any failure below, the
  // size check included, aborts the deletion too and leaves the old set.
  ZIVO_TRY(ensureBase(platform));
  auto engine = ZIVO_TRY(openEngine(false, platform));
  return transaction(*engine, [&]() -> Result<void> {
    ZIVO_TRY(deleteStrict(*engine));
    const StrictRules rules{.Apps = apps, .LAN = lan, .Last = last};
    // With `on` false only the binding rules are written, which are none when `last` is empty.
    const std::vector<Spec> specs = on ? rules.Build() : rules.BuildBinding();
    // E.g. 29 apps build 130 specs and are refused here, inside the transaction.
    if (specs.size() > internal::kMaxStrict)
      return Fail("strict set: {} filters, max {}", specs.size(), internal::kMaxStrict);
    std::vector<wfp::Guid> keys;
    for (size_t i = 0; i < specs.size(); ++i)
      keys.push_back(internal::strictKey(static_cast<int>(i)));
    return addAll(*engine, specs, &keys, nullptr);
  });
}

bool StrictInstalled(const wfp::Options& platform) {
  auto engine = openEngine(false, platform);
  if (!engine)
    return false;
  // Only filters outside the packet layers count, so a set of binding rules alone reads as not
  // installed. A failed lookup counts as absent.
  for (int i = 0; i < internal::kMaxStrict; ++i) {
    auto f = (*engine)->GetFilterByKey(internal::strictKey(i));
    if (f && !wfp::IsPacketLayer(f->layer))
      return true;
  }
  return false;
}

base::Result<TunnelBinding> StrictBinding(const wfp::Options& platform) {
  TunnelBinding out;
  auto engine = openEngine(false, platform);
  // A store that cannot be opened yields an empty binding, not an error.
  if (!engine)
    return out;
  // The "tunnel only" permits name both: the addresses and the adapters they may leave by, and
  // nothing else.
  for (int i = 0; i < internal::kMaxStrict; ++i) {
    auto f = (*engine)->GetFilterByKey(internal::strictKey(i));
    // Filters are recognised by display name alone; the checks below then require the exact form
    // SetStrict writes.
    if (!f || f->display.name != "Zivo: tunnel only")
      continue;
    auto damaged = [i](std::string_view why) {
      return Fail("strict filter {} \"Zivo: tunnel only\": {}", i, why);
    };
    if (!wfp::IsPacketLayer(f->layer) || f->action != wfp::Action::kPermit || f->weight != 2)
      return damaged("not a packet layer's permit of weight 2");
    TunnelBinding found;
    for (const wfp::Condition& c : f->conditions) {
      if (c.match != wfp::Match::kEqual)
        return damaged("a condition that is not equal");
      const auto* v4 = std::get_if<wfp::V4AddrMask>(&c.value);
      const auto* v6 = std::get_if<wfp::V6AddrMask>(&c.value);
      const auto* name = std::get_if<wfp::ByteBlob>(&c.value);
      if (c.field == wfp::Field::kIpLocalAddress && v4 != nullptr) {
        const uint32_t a = v4->addr;
        // The reverse of addrValue; the prefix length is the count of leading one bits of the
        // mask, e.g. 0xFFFFFF00 gives 24.
        found.Tunnel.push_back(*base::IpPrefix::Make(
            base::IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)}),
            std::countl_one(v4->mask)));
      } else if (c.field == wfp::Field::kIpLocalAddress && v6 != nullptr) {
        found.Tunnel.push_back(
            *base::IpPrefix::Make(base::IpAddr::V6(v6->addr), v6->prefix_length));
      } else if (c.field == wfp::Field::kIpLocalInterface && name != nullptr &&
                 !name->data.empty()) {
        // Adapters are kept once each, within a filter and across filters below; addresses are
        // appended from every filter without merging.
        if (std::find(found.Adapters.begin(), found.Adapters.end(), name->data) ==
            found.Adapters.end())
          found.Adapters.push_back(name->data);
      } else {
        return damaged("a condition other than a local address or an adapter");
      }
    }
    // A filter without an address or an adapter would bind nothing, so it counts as damaged.
    if (found.Tunnel.empty() || found.Adapters.empty())
      return damaged("without an address or an adapter");
    for (std::string& a : found.Adapters) {
      if (std::find(out.Adapters.begin(), out.Adapters.end(), a) == out.Adapters.end())
        out.Adapters.push_back(std::move(a));
    }
    out.Tunnel.insert(out.Tunnel.end(), found.Tunnel.begin(), found.Tunnel.end());
  }
  return out;
}

base::Result<void> Cleanup(const wfp::Options& platform) {
  auto engine = ZIVO_TRY(openEngine(false, platform));
  // The strict set goes first, in its own transaction; the sublayer and provider deletes below are
  // separate calls, so a failure there leaves the strict set already removed.
  ZIVO_TRY(transaction(*engine, [&] { return deleteStrict(*engine); }));
  auto sublayer = engine->DeleteSubLayerByKey(kSubLayerKey);
  // The not-found codes make Cleanup succeed on a store where these objects are already gone; "in
  // use", as while a dynamic session holds filters, is returned.
  if (!sublayer && !HasCode(sublayer.error(),
                            {wfp::FWP_E_SUBLAYER_NOT_FOUND, wfp::FWP_E_PROVIDER_CONTEXT_NOT_FOUND}))
    return Fail(Wrap(sublayer.error(), "delete sublayer"));
  auto provider = engine->DeleteProviderByKey(kProviderKey);
  if (!provider && !HasCode(provider.error(),
                            {wfp::FWP_E_PROVIDER_NOT_FOUND, wfp::FWP_E_PROVIDER_CONTEXT_NOT_FOUND}))
    return Fail(Wrap(provider.error(), "delete provider"));
  return {};
}

}  // namespace zivo::firewall
