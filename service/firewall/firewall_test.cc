/*
 * Tests the kill-switch writer against a platform store in a per-test temporary directory whose
 * renderer records every table applied. The fixture writes a file for the service's own program so
 * its application id resolves, while a path never created plays a missing program. Tests drive On
 * and Off, SetStrict, StrictInstalled, StrictBinding and Cleanup, and check the applied tables,
 * the keyed filters read back through a fresh engine, and the log lines.
 */
#include "service/firewall/firewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace zivo::firewall {
namespace {

namespace fs = std::filesystem;
namespace wfp = platform::wfp;

// Keeps every set it was given; fails while `fail` is set.
class FakeRenderer final : public wfp::Renderer {
 public:
  // Each call records the full table, so history shows intermediate states such as two sets in
  // force at once.
  base::Result<void> Apply(std::span<const wfp::Filter> filters) override {
    // A refused Apply records nothing, so the table stays as it was; the commit error in
    // FailedOnKeepsThePreviousSet comes from here.
    if (fail)
      return base::Fail("table refused");
    history.emplace_back(filters.begin(), filters.end());
    return {};
  }
  const std::vector<wfp::Filter>& table() const {
    // A static empty table lets a reference be returned before any Apply.
    static const std::vector<wfp::Filter> none;
    return history.empty() ? none : history.back();
  }
  std::vector<std::vector<wfp::Filter>> history;
  bool fail = false;
};

// Matches whole display names, which carry the "Zivo: " prefix.
size_t Count(const std::vector<wfp::Filter>& filters, std::string_view name) {
  size_t n = 0;
  for (const auto& f : filters)
    n += f.display.name == name;
  return n;
}

class FirewallTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep runs and tests from sharing a store.
    dir_ = fs::path(testing::TempDir()) /
           fmt::format("firewall-{}-{}", getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The file must exist for canonical() and for its application id to resolve.
    std::ofstream(dir_ / "zivo-svc") << "x";
    // The resolved path is used both as an app and in expected display names, so the two agree.
    own_ = fs::canonical(dir_ / "zivo-svc").string();
    // The renderer is shared, so every engine opened with platform_ applies to the same recorded
    // table.
    platform_ = {.dir = (dir_ / "zivo-wfp").string(), .renderer = renderer_};
  }
  void TearDown() override { fs::remove_all(dir_); }

  Logf Log() {
    return [this](std::string_view line) { log_.emplace_back(line); };
  }

  Rules Tunnel() const {
    return {.Tunnel = {*base::IpPrefix::Parse("10.7.0.2/32")},
            .DNS = {*base::IpAddr::Parse("10.7.0.53")},
            .Apps = {own_},
            .LAN = true};
  }

  fs::path dir_;
  std::string own_;
  // Created before platform_ is set up in SetUp, which copies this pointer.
  std::shared_ptr<FakeRenderer> renderer_ = std::make_shared<FakeRenderer>();
  wfp::Options platform_;
  std::vector<std::string> log_;
};

TEST_F(FirewallTest, OnTwiceClosesTheFirstSessionAfterTheSecondCommit) {
  Firewall fw(Log(), platform_);
  Rules first = Tunnel();
  ASSERT_TRUE(fw.On(first));
  const size_t n = first.Build().size();
  EXPECT_EQ(renderer_->table().size(), n);

  Rules second = Tunnel();
  second.LAN = false;
  const size_t m = second.Build().size();
  // Cleared so only the second On's applies are counted.
  renderer_->history.clear();
  ASSERT_TRUE(fw.On(second));
  // Both sets together first, then the second alone: never a moment without a set.
  ASSERT_EQ(renderer_->history.size(), 2u);
  // The second session commits while the first is still open, so both sets are in the table
  // together.
  EXPECT_EQ(renderer_->history[0].size(), n + m);
  EXPECT_EQ(renderer_->history[1].size(), m);
  EXPECT_EQ(Count(renderer_->table(), "Zivo: lan"), 0u);
  EXPECT_EQ(log_, (std::vector<std::string>{fmt::format("kill switch on: {} filters", n),
                                            fmt::format("kill switch on: {} filters", m)}));

  fw.Off();
  EXPECT_TRUE(renderer_->table().empty());
  EXPECT_EQ(log_.back(), "kill switch off");
}

TEST_F(FirewallTest, FailedOnKeepsThePreviousSet) {
  Firewall fw(Log(), platform_);
  ASSERT_TRUE(fw.On(Tunnel()));
  const auto before = renderer_->table();
  renderer_->fail = true;
  Rules other = Tunnel();
  other.LAN = false;
  auto on = fw.On(other);
  ASSERT_FALSE(on.has_value());
  // The platform's store is opened (and so the base checked) before the commit fails.
  EXPECT_EQ(on.error().Text(), "WFP commit: table refused");
  renderer_->fail = false;
  EXPECT_EQ(renderer_->table(), before);
  // Only the first On's line: a failed On logs nothing.
  EXPECT_EQ(log_.size(), 1u);
  // The old set is still the one held: Off removes it, and nothing of the failed one is left.
  fw.Off();
  EXPECT_TRUE(renderer_->table().empty());
}

TEST_F(FirewallTest, OffWithoutOnDoesNothing) {
  Firewall fw(Log(), platform_);
  fw.Off();
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(renderer_->history.empty());
}

TEST_F(FirewallTest, MissingAppSkipsItsRulesAndIsLoggedOnlyForTheDynamicSet) {
  Firewall fw(Log(), platform_);
  Rules r = Tunnel();
  r.Apps.push_back((dir_ / "xray.exe").string());
  const size_t built = r.Build().size();
  ASSERT_TRUE(fw.On(r));
  const std::string missing = (dir_ / "xray.exe").string();
  std::vector<std::string> want = {
      "kill switch: no permits for app " + missing + " (app missing)",
      fmt::format("kill switch on: {} filters", built),
  };
  EXPECT_EQ(log_, want);
  // Exactly the missing program's four filters are skipped; the built count in the log still
  // includes them.
  EXPECT_EQ(renderer_->table().size(), built - 4);
  EXPECT_EQ(Count(renderer_->table(), "Zivo: app " + own_), 4u);
  // The next connect's set names it no more while it stays missing.
  ASSERT_TRUE(fw.On(r));
  // The repeat names the missing program no more; only the count line is added again.
  want.push_back(want.back());
  EXPECT_EQ(log_, want);

  // The strict set: the same four skipped, the keys still by position in the list.
  ASSERT_TRUE(SetStrict(true, {missing, own_}, false, platform_));
  auto e = wfp::Engine::Open({}, platform_);
  ASSERT_TRUE(e.has_value());
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE((*e)->GetFilterByKey(internal::strictKey(i)).has_value());
  auto f = (*e)->GetFilterByKey(internal::strictKey(4));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->display.name, "Zivo: app " + own_);
  EXPECT_TRUE(f->persistent);
  // SetStrict logs nothing, so the log is unchanged.
  EXPECT_EQ(log_.size(), want.size());
}

TEST_F(FirewallTest, StrictSetIsKeyedAndSurvivesANewEngine) {
  // Keys 0 and 127 differ only in the last byte.
  EXPECT_EQ(internal::strictKey(0).ToString(), "7a69766f-7670-6e03-9a41-2f5c830de100");
  EXPECT_EQ(internal::strictKey(127).ToString(), "7a69766f-7670-6e03-9a41-2f5c830de17f");
  EXPECT_FALSE(StrictInstalled(platform_));
  // Lifting a strict set that is not there succeeds.
  ASSERT_TRUE(SetStrict(false, {}, true, platform_));

  ASSERT_TRUE(SetStrict(true, {own_}, true, platform_));
  EXPECT_TRUE(StrictInstalled(platform_));
  const std::vector<Spec> specs = StrictRules{.Apps = {own_}, .LAN = true}.Build();
  {
    auto e = wfp::Engine::Open({}, platform_);
    ASSERT_TRUE(e.has_value());
    for (size_t i = 0; i < specs.size(); ++i) {
      SCOPED_TRACE(i);
      auto f = (*e)->GetFilterByKey(internal::strictKey(static_cast<int>(i)));
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(f->display.name, "Zivo: " + specs[i].Name);
    }
    // The key after the last spec is absent: nothing beyond the built list is written.
    EXPECT_FALSE((*e)->GetFilterByKey(internal::strictKey(static_cast<int>(specs.size()))));
  }
  EXPECT_EQ(Count(renderer_->table(), "Zivo: block"), 4u);

  // Rebuilt without LAN in place of the old set.
  ASSERT_TRUE(SetStrict(true, {own_}, false, platform_));
  // Rebuilding replaces the old set whole: no LAN filter survives.
  EXPECT_EQ(Count(renderer_->table(), "Zivo: lan"), 0u);
  EXPECT_EQ(renderer_->table().size(), StrictRules{.Apps = {own_}}.Build().size());

  // Lifting without a binding leaves no filter at all.
  ASSERT_TRUE(SetStrict(false, {own_}, false, platform_));
  EXPECT_FALSE(StrictInstalled(platform_));
  EXPECT_TRUE(renderer_->table().empty());
}

// The last tunnel's binding: in the strict set and alone when the set is lifted (which is then no
// strict set), read back as a service that starts after a crash finds it, and gone with a set
// written without one.
TEST_F(FirewallTest, TheLastTunnelsBindingStaysWithTheStrictSetAndIsReadBack) {
  const TunnelBinding last{
      .Tunnel = {*base::IpPrefix::Parse("10.7.0.2/32"), *base::IpPrefix::Parse("fd00::2/128")},
      .Adapters = {"Zivo", "Zivo-X"}};
  // A store with nothing in it yields an empty binding, not an error.
  EXPECT_EQ(StrictBinding(platform_), TunnelBinding{});
  ASSERT_TRUE(SetStrict(true, {own_}, false, platform_, last));
  EXPECT_TRUE(StrictInstalled(platform_));
  // Both addresses and both adapters come back, merged from the "tunnel only" filters.
  EXPECT_EQ(StrictBinding(platform_), last);
  EXPECT_EQ(Count(renderer_->table(), "Zivo: tunnel elsewhere"), 2u);

  // Lifting with `last` keeps only its binding rules, which StrictInstalled does not count.
  ASSERT_TRUE(SetStrict(false, {own_}, false, platform_, last));
  EXPECT_FALSE(StrictInstalled(platform_));
  EXPECT_EQ(StrictBinding(platform_), last);
  EXPECT_EQ(renderer_->table().size(), 6u);
  EXPECT_EQ(Count(renderer_->table(), "Zivo: block"), 0u);

  // Written without `last`, the binding is gone and the table empty.
  ASSERT_TRUE(SetStrict(false, {own_}, false, platform_));
  EXPECT_EQ(StrictBinding(platform_), TunnelBinding{});
  EXPECT_TRUE(renderer_->table().empty());
}

// What SetStrict never writes as a "tunnel only" filter is damaged: nothing of it is bound, and
// the strict set is written and lifted over it cleanly.
TEST_F(FirewallTest, ABindingOfAnotherFormIsDamaged) {
  const TunnelBinding last{.Tunnel = {*base::IpPrefix::Parse("10.7.0.2/32")}, .Adapters = {"Zivo"}};
  using Change = std::function<void(wfp::Filter&)>;
  // Removes every condition on `field` from the stored filter.
  auto drop = [](wfp::Field field) {
    return Change([field](wfp::Filter& f) {
      std::erase_if(f.conditions, [field](const wfp::Condition& c) { return c.field == field; });
    });
  };
  const struct {
    const char* what;
    Change change;
  } cases[] = {
      {"a remote address",
       [](wfp::Filter& f) {
         f.conditions.push_back({.field = wfp::Field::kIpRemoteAddress,
                                 .value = wfp::V4AddrMask{.addr = 0x0a000001, .mask = ~0u}});
       }},
      {"no adapter", drop(wfp::Field::kIpLocalInterface)},
      {"no address", drop(wfp::Field::kIpLocalAddress)},
      {"a port",
       [](wfp::Filter& f) {
         f.conditions.push_back({.field = wfp::Field::kIpRemotePort, .value = uint16_t{53}});
       }},
      {"a block", [](wfp::Filter& f) { f.action = wfp::Action::kBlock; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh, valid set with the binding.
    ASSERT_TRUE(SetStrict(true, {own_}, false, platform_, last));
    ASSERT_EQ(StrictBinding(platform_), last);
    // A separate engine rewrites the stored filter, deleting and re-adding it under the same key
    // in one transaction.
    auto engine = wfp::Engine::Open({.name = "test"}, platform_);
    ASSERT_TRUE(engine);
    for (int i = 0; i < internal::kMaxStrict; ++i) {
      auto f = (*engine)->GetFilterByKey(internal::strictKey(i));
      if (!f || f->display.name != "Zivo: tunnel only")
        continue;
      c.change(*f);
      ASSERT_TRUE((*engine)->Begin());
      ASSERT_TRUE((*engine)->DeleteFilterByKey(f->key));
      ASSERT_TRUE((*engine)->AddFilter(*f));
      ASSERT_TRUE((*engine)->Commit());
      // Only the first "tunnel only" filter is altered; one damaged filter is enough for an error.
      break;
    }
    // The damaged filter makes StrictBinding fail instead of returning part of it.
    EXPECT_FALSE(StrictBinding(platform_));
    // deleteStrict goes by key, not by form, so a damaged filter is removed like any other.
    ASSERT_TRUE(SetStrict(true, {own_}, false, platform_));
    EXPECT_EQ(StrictBinding(platform_), TunnelBinding{});
    EXPECT_EQ(Count(renderer_->table(), "Zivo: tunnel only"), 0u);
    ASSERT_TRUE(SetStrict(false, {own_}, false, platform_));
    EXPECT_TRUE(renderer_->table().empty());
  }
}

TEST_F(FirewallTest, TooLargeStrictSetIsRefusedAndTheOldOneStays) {
  ASSERT_TRUE(SetStrict(true, {own_}, true, platform_));
  const auto before = renderer_->table();
  // Each app adds four rules to the fourteen without LAN: 29 apps make 130 (129 cannot be
  // reached), 28 make 126.
  std::vector<std::string> apps(29, own_);
  auto set = SetStrict(true, apps, false, platform_);
  ASSERT_FALSE(set.has_value());
  // The count is checked before anything is written, and the error names both numbers.
  EXPECT_EQ(set.error().Text(), "strict set: 130 filters, max 128");
  // The refused write leaves the earlier set's table exactly as it was.
  EXPECT_EQ(renderer_->table(), before);
  EXPECT_TRUE(StrictInstalled(platform_));
  apps.resize(28);
  ASSERT_TRUE(SetStrict(true, apps, false, platform_));
  // 28 apps make 126 filters, within the limit.
  EXPECT_EQ(renderer_->table().size(), 126u);
}

TEST_F(FirewallTest, CleanupRemovesEverythingAndIsIdempotent) {
  // Cleanup on a store where nothing was ever installed succeeds.
  ASSERT_TRUE(Cleanup(platform_));  // nothing ever installed
  ASSERT_TRUE(SetStrict(true, {own_}, true, platform_));
  {
    // A live service's dynamic set keeps the sublayer in use.
    Firewall fw({}, platform_);
    ASSERT_TRUE(fw.On(Tunnel()));
    // The live dynamic session keeps the sublayer in use, so deleting it fails, after the strict
    // set has already been removed.
    auto busy = Cleanup(platform_);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().Text(), "delete sublayer: object in use (0x8032000A)");
    EXPECT_EQ(busy.error().Code(), wfp::FWP_E_IN_USE);
    EXPECT_FALSE(StrictInstalled(platform_));
  }
  // Once the Firewall is destroyed its session is gone, and a full cleanup can succeed.
  ASSERT_TRUE(SetStrict(true, {own_}, true, platform_));
  ASSERT_TRUE(Cleanup(platform_));
  EXPECT_TRUE(renderer_->table().empty());
  EXPECT_FALSE(StrictInstalled(platform_));
  auto e = wfp::Engine::Open({}, platform_);
  ASSERT_TRUE(e.has_value());
  // The provider is really gone: deleting it again reports not found.
  EXPECT_EQ((*e)->DeleteProviderByKey(*wfp::Guid::Parse("7a69766f-7670-6e01-9a41-2f5c830de110"))
                .error()
                .Code(),
            wfp::FWP_E_PROVIDER_NOT_FOUND);
  // A second Cleanup on the emptied store succeeds too.
  ASSERT_TRUE(Cleanup(platform_));
}

TEST_F(FirewallTest, UnopenablePlatformIsReported) {
  // The parent directory does not exist, so the store cannot be opened.
  const wfp::Options nowhere = {.dir = (dir_ / "missing" / "zivo-wfp").string(),
                                .renderer = renderer_};
  Firewall fw({}, nowhere);
  auto on = fw.On(Tunnel());
  ASSERT_FALSE(on.has_value());
  // The error starts with the engine-open prefix that openEngine adds.
  EXPECT_EQ(on.error().Text().rfind("open WFP engine: ", 0), 0u) << on.error().Text();
  // StrictInstalled reports false instead of an error, while Cleanup fails.
  EXPECT_FALSE(StrictInstalled(nowhere));
  EXPECT_FALSE(Cleanup(nowhere).has_value());
}

}  // namespace
}  // namespace zivo::firewall
