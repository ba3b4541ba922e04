/*
 * Tests the sealed store against a fake host that seals by prefixing "sealed:" and opens only text
 * with that prefix. The fixture's clock, asset result and failure switches can be changed per
 * case. The tests cover the order of issue times on store, deletion of entries that no longer
 * count, host failures and the shipped fallback.
 */
#include "app/core/envelope/sealed_store.h"

#include <gtest/gtest.h>

#include "app/core/async/test_loop.h"
#include "base/base64/base64.h"
#include "base/crypto/crypto.h"

namespace zivo::app {
namespace {

using nlohmann::json;

// RFC 8032 §7.1 test 1's published seed.
base::Key32 Seed() {
  base::Key32 key;
  const std::string hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  for (size_t i = 0; i < 32; ++i)
    key.data()[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

constexpr std::int64_t kNow = 1767225600;

// Always includes servers and signs with the k1 seed, so the result passes as either "config" or
// "fallback" until `expires`.
std::string Envelope(std::string kind, std::int64_t issued, std::int64_t expires) {
  const std::string payload = json{
      {"v", 1},
      {"kind", kind},
      {"issued_at", issued},
      {"expires_at", expires},
      {"servers",
       {json{{"id", "s1"}}}}}.dump();
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()),
                                       payload.size());
  return json{{"kid", "k1"},
              {"payload", base::Base64Encode(bytes)},
              {"sig", base::Base64Encode(*base::Ed25519Sign(Seed(), bytes))}}
      .dump();
}

// A host that seals by prefixing, opens only its own seals, and can be told to fail or to seal
// nothing.
struct Fixture {
  TestLoop loop;
  // Declared before `store`, because members are initialised in declaration order and `store`
  // keeps a reference to *prefs.
  std::unique_ptr<toolkit::prefs::FileStore> prefs =
      toolkit::prefs::FileStore::Open("", nullptr, nullptr);
  std::int64_t now = kNow;
  bool sealNothing = false;
  bool unsealFails = false;
  base::Result<std::string> asset = Envelope("fallback", 1, kNow);
  SealedConfigStore store{
      *prefs, Ports(), EnvelopeKeys{{"k1", base::Base64Encode(*base::Ed25519PublicKey(Seed()))}}};

  SealPorts Ports() {
    SealPorts p;
    // The lambdas read the fixture's fields at call time, so a test can change them after
    // construction.
    p.seal = [this](std::string text) -> Task<Answer<std::optional<std::string>>> {
      if (sealNothing)
        co_return std::optional<std::string>();
      co_return std::optional<std::string>("sealed:" + text);
    };
    p.unseal = [this](std::string box) -> Task<Answer<std::optional<std::string>>> {
      if (unsealFails)
        co_return std::unexpected(ChannelError{.code = "io", .message = "host gone"});
      // A foreign prefix gives none, which the store treats as a seal it cannot open and then
      // removes.
      if (!box.starts_with("sealed:"))
        co_return std::optional<std::string>();
      // 7 is the length of "sealed:".
      co_return std::optional<std::string>(box.substr(7));
    };
    p.readFallbackAsset = [this]() -> Task<base::Result<std::string>> { co_return asset; };
    p.now = [this] { return now; };
    return p;
  }
  // issued_at of the stored envelope, -1 for none.
  std::int64_t Loaded() {
    auto r = loop.Run(store.loadSealedBundle());
    // r is empty when the task did not finish, and *r holds the store's own result.
    EXPECT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "did not end");
    return r && *r && **r ? (**r)->issuedAt() : -1;
  }
  void Store(std::string text) {
    // Verifies with the store's own keys at the fixture's clock, as a caller would before storing.
    auto e = verifySignedEnvelope(text, "config", store.keys(), now);
    ASSERT_TRUE(e) << e.error().Text();
    auto r = loop.Run(store.storeSealedBundle(std::move(*e)));
    ASSERT_TRUE(r && *r);
  }
};

TEST(SealedConfigStore, StoreOrder) {
  struct Case {
    const char* name;
    std::int64_t storedIssued, storedExpires, freshIssued, want;
  } cases[] = {
      {"newer replaces", 10, kNow + 100, 11, 11},
      {"equal replaces", 10, kNow + 100, 10, 10},
      {"older is dropped", 10, kNow + 100, 9, 10},
      {"an expired one counts for nothing", 10, kNow + 1, 9, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // In the last case, the first envelope expires at kNow + 1. The clock then moves to kNow + 2,
    // so the load inside store removes it and issue 9 is kept.
    f.Store(Envelope("config", c.storedIssued, c.storedExpires));
    f.now = kNow + 2;
    f.Store(Envelope("config", c.freshIssued, kNow + 100));
    EXPECT_EQ(f.Loaded(), c.want);
    // The stored value is the sealed form, not the plain envelope.
    EXPECT_EQ(f.prefs->GetString(kBundleSealedKey).value_or("").substr(0, 7), "sealed:");
  }
}

TEST(SealedConfigStore, LoadDeletesWhatNoLongerCounts) {
  struct Case {
    const char* name;
    std::optional<toolkit::prefs::Value> stored;
    std::int64_t now;
    std::int64_t want;  // issued_at, -1 for none
    bool kept;
  } cases[] = {
      {"nothing stored", std::nullopt, kNow, -1, false},
      {"valid", "sealed:" + Envelope("config", 7, kNow), kNow, 7, true},
      {"expired since", "sealed:" + Envelope("config", 7, kNow), kNow + 1, -1, false},
      {"another machine's seal", "other:" + Envelope("config", 7, kNow), kNow, -1, false},
      {"not a text", std::int64_t{5}, kNow, -1, false},
      {"a fallback under the key", "sealed:" + Envelope("fallback", 7, kNow), kNow, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Values are written directly, skipping the store, so that text that is not sealed and values
    // that are not text can be placed under the key.
    if (c.stored)
      f.prefs->Set(kBundleSealedKey, *c.stored);
    f.now = c.now;
    EXPECT_EQ(f.Loaded(), c.want);
    // Every case that loads nothing must also leave the key absent.
    EXPECT_EQ(f.prefs->Get(kBundleSealedKey).has_value(), c.kept);
  }
}

TEST(SealedConfigStore, HostFailuresReachTheCaller) {
  Fixture f;
  f.Store(Envelope("config", 7, kNow));
  f.unsealFails = true;
  auto r = f.loop.Run(f.store.loadSealedBundle());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Text(), "unseal: host gone");
  // The store call above went through the fake seal, so the entry exists before the failing
  // unseal.
  EXPECT_TRUE(f.prefs->Get(kBundleSealedKey));  // a host's hiccup deletes nothing

  // A host that seals nothing stores nothing and says nothing.
  Fixture g;
  g.sealNothing = true;
  g.Store(Envelope("config", 7, kNow));
  // Nothing was stored because the fake host sealed nothing, and the call still succeeded inside
  // Store.
  EXPECT_FALSE(g.prefs->Get(kBundleSealedKey));
}

TEST(SealedConfigStore, BuiltInFallback) {
  struct Case {
    const char* name;
    base::Result<std::string> asset;
    std::string want;  // "ok", "none" or the error's text
  } cases[] = {
      {"valid", Envelope("fallback", 3, kNow), "ok"},
      {"expired", Envelope("fallback", 3, kNow - 1), "none"},
      {"a config envelope", Envelope("config", 3, kNow), "none"},
      {"unreadable", base::Fail("no asset"), "no asset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.asset = c.asset;
    auto r = f.loop.Run(f.store.builtInFallbackBundle());
    ASSERT_TRUE(r);
    // Maps the three outcomes to one string: the error text, "ok" for an envelope, or "none".
    EXPECT_EQ(!*r ? r->error().Text() : **r ? "ok" : "none", c.want);
  }
}

}  // namespace
}  // namespace zivo::app
