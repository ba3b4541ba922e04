/*
 * Tests the filtering engine by driving `Engine` against a fake `Renderer` that records the filter
 * set each `Apply` hands it, so a test can see what the engine put in force. The `Store` fixture
 * gives each test an empty folder, a fresh renderer and a list of captured log lines. The tests
 * cover the FWP_E_ error codes, Begin/Commit/Abort transactions, the state file's round trip,
 * damage recovery and permissions, and session lifetimes across forked and killed processes. The
 * last tests check that `internal::Judge::Top` names the same filter as `internal::Decide`.
 */
#include "platform/wfp/wfp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace zivo::platform::wfp {
namespace {

namespace fs = std::filesystem;

// Keeps the last set it was given; fails while `fail` is set.
class FakeRenderer final : public Renderer {
 public:
  // Every call is counted, refused ones included, so a test can tell whether `Engine::Open`
  // rendered at all. On refusal `table` is left as it was, so the previous set stays in force.
  base::Result<void> Apply(std::span<const Filter> filters) override {
    ++applies;
    if (fail)
      return base::Fail("table refused");
    table.assign(filters.begin(), filters.end());
    return {};
  }
  // The last accepted set. Tests also seed it directly to stand for rules already in force before
  // an engine opens.
  std::vector<Filter> table;
  // Counts calls, including failed ones.
  int applies = 0;
  // While true, `Apply` returns the error "table refused" and keeps `table` unchanged.
  bool fail = false;
};

// These keys are fixed because `StoreWith` writes the same GUID strings into its hand-made JSON,
// so a loaded file refers to the provider and sublayer `AddBase` creates.
const Guid kProvider = *Guid::Parse("7a69766f-7670-6e01-9a41-2f5c830de110");
const Guid kSubLayer = *Guid::Parse("7a69766f-7670-6e02-9a41-2f5c830de120");

// Reads the whole file as bytes. If the file cannot be opened the stream fails, the iterator range
// is empty, and the result is "".
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Builds a prefix mask from a bit count. For example, bits 8 gives 0xffffffff << 24 = 0xff000000.
// Zero is handled on its own because shifting a 32-bit value by 32 is undefined.
V4AddrMask V4(uint32_t addr, int bits) {
  return {.addr = addr, .mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits)};
}

class Store : public testing::Test {
 protected:
  void SetUp() override {
    // The name joins the pid and the test name, so parallel runs and separate tests never share a
    // folder. `remove_all` clears anything a crashed earlier run left behind.
    dir_ = fs::path(testing::TempDir()) /
           fmt::format("wfp-{}-{}", getpid(),
                       testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    renderer_ = std::make_shared<FakeRenderer>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The engine's folder is a subfolder of `dir_`, so tests can pre-create it, damage it or stat
  // the mode the engine gives it. The log lambda captures `this`, so no engine may outlive the
  // fixture.
  Options Opts() {
    return {.dir = (dir_ / "zivo-wfp").string(),
            .renderer = renderer_,
            .logf = [this](std::string_view line) { logged_.emplace_back(line); }};
  }

  // Failure is reported with EXPECT rather than ASSERT, because this helper returns a value;
  // callers follow with `ASSERT_NE(..., nullptr)` to stop.
  std::unique_ptr<Engine> Open(bool dynamic = false) {
    auto e = Engine::Open({.dynamic = dynamic, .name = "Zivo"}, Opts());
    EXPECT_TRUE(e.has_value()) << e.error().Text();
    return e ? std::move(*e) : nullptr;
  }

  // Provider and sublayer, both persistent, as the kill switch makes them.
  void AddBase(Engine& e) {
    // An ASSERT inside a void helper only returns from `AddBase`. The calling test keeps running
    // after a failure here.
    ASSERT_TRUE(e.AddProvider({.key = kProvider, .display = {"Zivo", ""}, .persistent = true}));
    ASSERT_TRUE(e.AddSubLayer({.key = kSubLayer,
                               .display = {"Zivo", ""},
                               .persistent = true,
                               .provider_key = kProvider,
                               .weight = 0xFFFF}));
  }

  // A caller that needs the filter's key afterwards takes it from `AddFilter`'s result, not from
  // the `key` passed here.
  static Filter Block(std::string name, bool persistent = false, Guid key = {}) {
    return {.key = key,
            .display = {std::move(name), ""},
            .persistent = persistent,
            .provider_key = kProvider,
            .sublayer_key = kSubLayer,
            .layer = Layer::kAleAuthConnectV4,
            .action = Action::kBlock};
  }

  fs::path dir_;
  std::shared_ptr<FakeRenderer> renderer_;
  std::vector<std::string> logged_;
};

// Parsing accepts upper-case hex, and `ToString` prints lower case. The bad inputs are empty, one
// digit short, a wrong separator and a non-hex character.
TEST(Guid, ParsesAndPrints) {
  auto g = Guid::Parse("7A69766F-7670-6e03-9a41-2f5c830de1ff");
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(g->data1, 0x7a69766fu);
  EXPECT_EQ(g->data2, 0x7670);
  EXPECT_EQ(g->data3, 0x6e03);
  EXPECT_EQ(g->data4[0], 0x9a);
  EXPECT_EQ(g->data4[7], 0xff);
  EXPECT_EQ(g->ToString(), "7a69766f-7670-6e03-9a41-2f5c830de1ff");
  for (const char* bad :
       {"", "7a69766f-7670-6e03-9a41-2f5c830de1f", "7a69766f-7670-6e03-9a41+2f5c830de1ff",
        "7a69766f-7670-6e03-9a41-2f5c830de1fg"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Guid::Parse(bad).has_value());
  }
}

// The persistent filter "held" is what makes the sublayer and provider deletions below fail with
// `FWP_E_IN_USE`. `dyn` is a second, dynamic session on the same store.
TEST_F(Store, PlatformCodes) {
  auto e = Open();
  ASSERT_NE(e, nullptr);
  AddBase(*e);
  ASSERT_TRUE(
      e->AddFilter(Block("held", true, *Guid::Parse("7a69766f-7670-6e03-9a41-2f5c830de100"))));
  auto dyn = Open(true);
  ASSERT_NE(dyn, nullptr);

  Filter v4_on_v6 = Block("x");
  v4_on_v6.layer = Layer::kAleAuthConnectV6;
  v4_on_v6.conditions = {{.field = Field::kIpRemoteAddress, .value = V4(0x0a000000, 8)}};
  Filter odd_mask = Block("x");
  // 0xff00ff00 has a gap of zero bits between its ones, so it is not a prefix mask.
  odd_mask.conditions = {{.field = Field::kIpRemoteAddress, .value = V4AddrMask{1, 0xff00ff00}}};
  Filter heavy = Block("x");
  // Weight classes run from 0 to 15.
  heavy.weight = 16;
  Filter port_as_u8 = Block("x");
  port_as_u8.conditions = {{.field = Field::kIpRemotePort, .value = uint8_t{53}}};
  Filter flags_equal = Block("x");
  flags_equal.conditions = {{.field = Field::kFlags, .value = kConditionFlagIsLoopback}};
  Filter other_flag = Block("x");
  other_flag.conditions = {{.field = Field::kFlags, .match = Match::kFlagsAllSet, .value = 2u}};
  Filter interface_number = Block("x");
  interface_number.conditions = {{.field = Field::kIpLocalInterface, .value = uint32_t{3}}};
  // Names a link cannot have, or a renderer could not quote.
  std::vector<Filter> bad_names;
  // The names are: empty, containing a blank, a quote, a backslash, a slash, and one that is
  // exactly 16 bytes long. `AddFilter` refuses each with `FWP_E_TYPE_MISMATCH`.
  for (const char* name : {"", "Zivo X", "a\"b", "a\\b", "a/b", "sixteen-bytes-ab"}) {
    Filter f = Block("x");
    f.conditions = {{.field = Field::kIpLocalInterface, .value = ByteBlob{name}}};
    bad_names.push_back(f);
  }
  Filter lost_sublayer = Block("x");
  // No `AddSubLayer` ever created this key. The same holds for the provider key set below.
  lost_sublayer.sublayer_key = *Guid::Parse("00000000-0000-0000-0000-000000000001");
  Filter lost_provider = Block("x");
  lost_provider.provider_key = *Guid::Parse("00000000-0000-0000-0000-000000000001");

  struct Case {
    const char* what;
    base::Result<void> got;
    int code;
  };
  // Turns a `Result` of any value type into `Result<void>` while keeping its error, so every case
  // fits one array element type.
  auto drop = [](auto r) -> base::Result<void> {
    if (!r)
      return base::Fail(r.error());
    return {};
  };
  const Guid missing = *Guid::Parse("00000000-0000-0000-0000-0000000000ee");
  // Each call runs, in order, while the array is built, all against the same engine. Each one is
  // expected to fail, so none should change what the engine holds before the next runs.
  const Case cases[] = {
      {"provider twice", e->AddProvider({.key = kProvider, .persistent = true}),
       FWP_E_ALREADY_EXISTS},
      {"sublayer twice", e->AddSubLayer({.key = kSubLayer, .persistent = true}),
       FWP_E_ALREADY_EXISTS},
      {"filter key taken",
       drop(e->AddFilter(
           Block("again", true, *Guid::Parse("7a69766f-7670-6e03-9a41-2f5c830de100")))),
       FWP_E_ALREADY_EXISTS},
      {"delete missing filter", e->DeleteFilterByKey(missing), FWP_E_FILTER_NOT_FOUND},
      {"get missing filter", drop(e->GetFilterByKey(missing)), FWP_E_FILTER_NOT_FOUND},
      {"delete missing sublayer", e->DeleteSubLayerByKey(missing), FWP_E_SUBLAYER_NOT_FOUND},
      {"delete missing provider", e->DeleteProviderByKey(missing), FWP_E_PROVIDER_NOT_FOUND},
      {"sublayer holding a filter", e->DeleteSubLayerByKey(kSubLayer), FWP_E_IN_USE},
      {"provider holding a sublayer", e->DeleteProviderByKey(kProvider), FWP_E_IN_USE},
      {"persistent in a dynamic session", drop(dyn->AddFilter(Block("x", true))),
       FWP_E_DYNAMIC_SESSION_IN_PROGRESS},
      {"persistent in a dynamic provider",
       e->AddSubLayer({.key = missing, .persistent = true, .provider_key = missing}),
       FWP_E_PROVIDER_NOT_FOUND},
      {"IPv4 address on an IPv6 layer", drop(e->AddFilter(v4_on_v6)), FWP_E_TYPE_MISMATCH},
      {"port as a byte", drop(e->AddFilter(port_as_u8)), FWP_E_TYPE_MISMATCH},
      {"flags matched as equal", drop(e->AddFilter(flags_equal)), FWP_E_MATCH_TYPE_MISMATCH},
      {"unknown flag", drop(e->AddFilter(other_flag)), FWP_E_INVALID_FLAGS},
      {"split mask", drop(e->AddFilter(odd_mask)), FWP_E_INVALID_NET_MASK},
      {"interface as a number", drop(e->AddFilter(interface_number)), FWP_E_TYPE_MISMATCH},
      {"interface without a name", drop(e->AddFilter(bad_names[0])), FWP_E_TYPE_MISMATCH},
      {"interface with a blank", drop(e->AddFilter(bad_names[1])), FWP_E_TYPE_MISMATCH},
      {"interface with a quote", drop(e->AddFilter(bad_names[2])), FWP_E_TYPE_MISMATCH},
      {"interface with a backslash", drop(e->AddFilter(bad_names[3])), FWP_E_TYPE_MISMATCH},
      {"interface with a slash", drop(e->AddFilter(bad_names[4])), FWP_E_TYPE_MISMATCH},
      {"interface of 16 bytes", drop(e->AddFilter(bad_names[5])), FWP_E_TYPE_MISMATCH},
      {"weight 16", drop(e->AddFilter(heavy)), FWP_E_INVALID_WEIGHT},
      {"unknown sublayer", drop(e->AddFilter(lost_sublayer)), FWP_E_SUBLAYER_NOT_FOUND},
      {"unknown provider", drop(e->AddFilter(lost_provider)), FWP_E_PROVIDER_NOT_FOUND},
      {"commit without begin", e->Commit(), FWP_E_NO_TXN_IN_PROGRESS},
      {"abort without begin", e->Abort(), FWP_E_NO_TXN_IN_PROGRESS},
  };
  // ASSERT stops at the first call that unexpectedly succeeded, because `error()` on a success
  // result must not be read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Code(), c.code) << c.got.error().Text();
  }
  // A second `Begin` while a transaction is open is refused; it does not nest.
  ASSERT_TRUE(e->Begin());
  auto twice = e->Begin();
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Code(), FWP_E_TXN_IN_PROGRESS);
  ASSERT_TRUE(e->Abort());
  // Only "held" is in force: every failed call above left the table alone, and `Abort` restored
  // it.
  EXPECT_EQ(renderer_->table.size(), 1u);
}

// A non-persistent provider may not own a persistent sublayer; the engine refuses with
// `FWP_E_LIFETIME_MISMATCH`.
TEST_F(Store, NonPersistentObjectMayNotHoldAPersistentOne) {
  auto e = Open();
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->AddProvider({.key = kProvider}));
  auto sub = e->AddSubLayer({.key = kSubLayer, .persistent = true, .provider_key = kProvider});
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().Code(), FWP_E_LIFETIME_MISMATCH);
}

// Three ways a change can fail are tested here: an explicit abort, a renderer refusal at commit,
// and a state file that cannot be saved. Each must leave both the table and the stored filter
// intact.
TEST_F(Store, FailedTransactionChangesNothing) {
  auto e = Open();
  ASSERT_NE(e, nullptr);
  AddBase(*e);
  const Guid kept = *e->AddFilter(Block("kept", true));
  const std::vector<Filter> before = renderer_->table;
  ASSERT_EQ(before.size(), 1u);

  // Aborted.
  ASSERT_TRUE(e->Begin());
  // Inside a transaction the delete and the add are only staged, so `Abort` must discard both.
  ASSERT_TRUE(e->DeleteFilterByKey(kept));
  ASSERT_TRUE(e->AddFilter(Block("new")));
  ASSERT_TRUE(e->Abort());
  EXPECT_EQ(renderer_->table, before);
  EXPECT_TRUE(e->GetFilterByKey(kept).has_value());

  // The table refuses the new set.
  ASSERT_TRUE(e->Begin());
  ASSERT_TRUE(e->DeleteFilterByKey(kept));
  // `Commit` passes the renderer's own error text back. The transaction is over either way, which
  // is why the following `Abort` finds none in progress.
  renderer_->fail = true;
  auto committed = e->Commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().Text(), "table refused");
  renderer_->fail = false;
  EXPECT_EQ(e->Abort().error().Code(), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_TRUE(e->GetFilterByKey(kept).has_value());

  // The state file cannot be replaced: the table gets the old set back.
  fs::create_directory(dir_ / "zivo-wfp" / "state.json.tmp");
  auto gone = e->DeleteFilterByKey(kept);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(renderer_->table, before);
  fs::remove(dir_ / "zivo-wfp" / "state.json.tmp");
  EXPECT_TRUE(e->GetFilterByKey(kept).has_value());
}

// A state file as the store writes it, with one filter given as its JSON record.
std::string StoreWith(std::string_view filter) {
  return fmt::format(
      R"({{"providers":[{{"key":"7a69766f-7670-6e01-9a41-2f5c830de110","name":"Zivo","persistent":true,"weight":0}}],)"
      R"("sublayers":[{{"key":"7a69766f-7670-6e02-9a41-2f5c830de120","name":"Zivo","persistent":true,"provider":"7a69766f-7670-6e01-9a41-2f5c830de110","weight":65535}}],)"
      R"("filters":[{}]}})",
      filter);
}

// A persistent filter's record with `layer`, `weight` and `conditions` as given.
std::string FilterWith(std::string_view layer, int weight, std::string_view conditions) {
  return fmt::format(
      R"({{"key":"7a69766f-7670-6e03-9a41-2f5c830de100","name":"Zivo: x","persistent":true,)"
      R"("provider":"7a69766f-7670-6e01-9a41-2f5c830de110","sublayer":"7a69766f-7670-6e02-9a41-2f5c830de120",)"
      R"("weight":{},"layer":"{}","action":"permit","conditions":[{}]}})",
      weight, layer, conditions);
}

// Each record is valid JSON but holds a filter that `AddFilter` would refuse, mirroring cases in
// PlatformCodes. Loading must treat such a file as damaged, just like one that does not parse.
const std::pair<const char*, std::string> kRefusedFilters[] = {
    {"a program given as a number",
     FilterWith("ALE_AUTH_CONNECT_V4", 15,
                R"({"field":"ALE_APP_ID","match":"equal","type":"uint8","uint":1})")},
    {"a port given as bytes",
     FilterWith(
         "ALE_AUTH_CONNECT_V4", 15,
         R"({"field":"IP_REMOTE_PORT","match":"equal","type":"byteBlob","uint":0,"blob":"53"})")},
    {"a v4 prefix in a v6 layer",
     FilterWith(
         "ALE_AUTH_CONNECT_V6", 15,
         R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4AddrMask","uint":4278190080,"addr":"10.0.0.0"})")},
    {"a mask with holes",
     FilterWith(
         "ALE_AUTH_CONNECT_V4", 15,
         R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4AddrMask","uint":4278190335,"addr":"10.0.0.1"})")},
    {"flags matched as equal",
     FilterWith("ALE_AUTH_CONNECT_V4", 15,
                R"({"field":"FLAGS","match":"equal","type":"uint32","uint":1})")},
    {"an unknown flag",
     FilterWith("ALE_AUTH_CONNECT_V4", 15,
                R"({"field":"FLAGS","match":"flagsAllSet","type":"uint32","uint":2})")},
    {"a weight class past 15", FilterWith("ALE_AUTH_CONNECT_V4", 16, "")},
};

// A service started again after a crash, whose store does not read: the rules the kernel holds
// from before stay in force until its first commit, since an empty set would let every flow go
// meanwhile.
TEST_F(Store, AStoreThatDoesNotReadPutsNothingInForceUntilTheFirstCommit) {
  // A truncated state file, which cannot be read.
  fs::create_directories(dir_ / "zivo-wfp");
  std::ofstream(dir_ / "zivo-wfp" / "state.json") << R"({"filters":[)";
  // Stands for rules still in force from the process that crashed.
  renderer_->table = {Block("the dead service's")};
  auto e = Open();
  ASSERT_NE(e, nullptr);
  // Zero applies shows that `Open` did not render the empty set it fell back to.
  EXPECT_EQ(renderer_->applies, 0);
  ASSERT_EQ(renderer_->table.size(), 1u);
  ASSERT_TRUE(e->Begin());
  AddBase(*e);
  ASSERT_TRUE(e->AddFilter(Block("strict", true)));
  // The first commit replaces the old rules with the new persistent set.
  ASSERT_TRUE(e->Commit());
  ASSERT_EQ(renderer_->table.size(), 1u);
  EXPECT_EQ(renderer_->table[0].display.name, "strict");
}

// For every kind of damage, `Open` logs exactly one line, moves the file or folder to
// state.json.damaged, starts with an empty store, and writes a fresh file on the next change.
TEST_F(Store, ADamagedStateFileIsKeptAsideAndTheStoreStartsEmpty) {
  const fs::path store = dir_ / "zivo-wfp";
  const fs::path state = store / "state.json";
  const fs::path aside = store / "state.json.damaged";
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"truncated", [&] { std::ofstream(state) << R"({"filters":[)"; }},
      {"random bytes",
       [&] { std::ofstream(state, std::ios::binary) << std::string("\x93\x01\xfe{\0x", 6); }},
      {"empty", [&] { std::ofstream(state).flush(); }},
      {"a filter of an unknown layer",
       [&] {
         std::ofstream(state)
             << R"({"providers":[],"sublayers":[],"filters":[{"key":"7a69766f-7670-6e03-9a41-2f5c830de100","name":"x","layer":"NOPE","action":"block"}]})";
       }},
      {"a folder in its place",
       [&] {
         fs::create_directory(state);
         std::ofstream(state / "inside") << "x";
       }},
  };
  // The fixture's form itself loads intact when its condition is one AddFilter takes.
  fs::create_directories(store);
  std::ofstream(state) << StoreWith(FilterWith(
      "ALE_AUTH_CONNECT_V4", 15,
      R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4AddrMask","uint":4278190080,"addr":"10.0.0.0"})"));
  {
    auto e = Open();
    ASSERT_NE(e, nullptr);
    // The streamed message is only evaluated when the expectation fails, that is, when `logged_`
    // is non-empty, so `logged_[0]` is never read out of range.
    EXPECT_TRUE(logged_.empty()) << logged_[0];
    ASSERT_EQ(renderer_->table.size(), 1u);
    EXPECT_EQ(renderer_->table[0].conditions[0].value, Value(V4(0x0a000000, 8)));
  }
  fs::remove_all(store);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Files that parse, with a filter that AddFilter refuses.
  for (const auto& [what, filter] : kRefusedFilters)
    all.push_back({what, [&state, filter] { std::ofstream(state) << StoreWith(filter); }});
  for (const Case& c : all) {
    SCOPED_TRACE(c.what);
    {
      // Recreates the folder, which the previous case deleted, and saves a good store.
      // `remove_all(state)` then clears it so each `damage` writes onto an empty path; the folder
      // case needs that path free.
      auto e = Open();
      ASSERT_NE(e, nullptr);
      AddBase(*e);
    }
    fs::remove_all(state);
    c.damage();
    const bool folder = fs::is_directory(state);
    // A folder cannot be read into a string. Its content is checked through the "inside" file
    // instead.
    const std::string before = folder ? "" : Slurp(state);
    // An earlier damaged file is replaced by the newer one.
    std::ofstream(aside) << "older";
    logged_.clear();

    auto e = Open();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_TRUE(logged_[0].starts_with("WFP store damaged (read " + state.string() + ": "))
        << logged_[0];
    EXPECT_TRUE(logged_[0].ends_with("kept as " + aside.string() + ", starting empty"))
        << logged_[0];
    if (folder) {
      EXPECT_TRUE(fs::exists(aside / "inside"));
    } else {
      EXPECT_EQ(Slurp(aside), before);
    }
    // Empty, and usable at once: the base goes back in and is stored afresh.
    EXPECT_EQ(e->DeleteSubLayerByKey(kSubLayer).error().Code(), FWP_E_SUBLAYER_NOT_FOUND);
    AddBase(*e);
    ASSERT_TRUE(e->AddFilter(Block("after", true)));
    EXPECT_EQ(renderer_->table.size(), 1u);
    // Once the engine is gone, the new file must hold the filter added after recovery. The log
    // must still hold only the damage line.
    e.reset();
    EXPECT_NE(Slurp(state).find("\"after\""), std::string::npos);
    EXPECT_EQ(logged_.size(), 1u);
    // Clears everything so the next case's first `Open` starts from no folder.
    fs::remove_all(store);
  }
}

// A leftover temporary file is removed without a log line, since the state file beside it is not
// damaged.
TEST_F(Store, TheFirstOpenRemovesATemporaryFileLeftByACrash) {
  fs::create_directories(dir_ / "zivo-wfp");
  std::ofstream(dir_ / "zivo-wfp" / "state.json.tmp") << R"({"filters":[{"ke)";
  auto e = Open();
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "zivo-wfp" / "state.json.tmp"));
  EXPECT_TRUE(logged_.empty());
}

// The folder must carry mode 0700 and the state file 0600, so only the owner can read or change
// the stored rules.
TEST_F(Store, FolderIsPrivate) {
  auto e = Open();
  ASSERT_NE(e, nullptr);
  AddBase(*e);
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "zivo-wfp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir_ / "zivo-wfp" / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Round-trips one filter with a condition of each value type, plus an IPv6 prefix, through the
// state file. It also checks that a dynamic session's filter leaves the shared table when that
// session closes.
TEST_F(Store, PersistentObjectsOutliveTheirSessionAndDynamicOnesDoNot) {
  Filter full = Block("full", true, *Guid::Parse("7a69766f-7670-6e03-9a41-2f5c830de105"));
  full.weight = 11;
  full.conditions = {
      {.field = Field::kAleAppId, .value = ByteBlob{"/opt/zivo/zivo-svc"}},
      {.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
      {.field = Field::kIpRemotePort, .value = uint16_t{53}},
      {.field = Field::kIpProtocol, .value = uint8_t{17}},
      {.field = Field::kFlags, .match = Match::kFlagsAllSet, .value = kConditionFlagIsLoopback},
  };
  Filter v6 = Block("v6", true);
  v6.layer = Layer::kAleAuthRecvAcceptV6;
  v6.action = Action::kPermit;
  v6.conditions = {{.field = Field::kIpRemoteAddress,
                    .value = V6AddrMask{.addr = {0xfe, 0x80}, .prefix_length = 10}}};
  {
    auto e = Open();
    ASSERT_NE(e, nullptr);
    AddBase(*e);
    ASSERT_TRUE(e->Begin());
    ASSERT_TRUE(e->AddFilter(full));
    // The key comes back from `AddFilter` even before the transaction commits. It is stored into
    // `v6` so the later equality check compares the assigned key as well.
    v6.key = *e->AddFilter(v6);
    ASSERT_TRUE(e->Commit());
    auto d = Open(true);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->AddFilter(Block("dynamic")));
    // Both sessions render into one table: the two persistent filters plus the dynamic one.
    EXPECT_EQ(renderer_->table.size(), 3u);
    ASSERT_TRUE(d->Close());
    EXPECT_EQ(renderer_->table.size(), 2u);
  }
  // A new engine, as after a restart: the store gives back exactly what was added.
  auto e = Open();
  ASSERT_NE(e, nullptr);
  auto got = e->GetFilterByKey(full.key);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Equality covers every field, so the file must keep weight, match types, condition order and
  // each value's exact type.
  EXPECT_EQ(*got, full);
  got = e->GetFilterByKey(v6.key);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, v6);
  // Deletion goes filters, then sublayer, then provider. In any other order a holder would still
  // be in use and the call would fail with `FWP_E_IN_USE`.
  ASSERT_TRUE(e->DeleteFilterByKey(full.key));
  ASSERT_TRUE(e->DeleteFilterByKey(v6.key));
  ASSERT_TRUE(e->DeleteSubLayerByKey(kSubLayer));
  ASSERT_TRUE(e->DeleteProviderByKey(kProvider));
  EXPECT_TRUE(renderer_->table.empty());
}

TEST_F(Store, FirstOpenInAProcessPutsTheStoredSetInForce) {
  {
    auto e = Open();
    ASSERT_NE(e, nullptr);
    AddBase(*e);
    ASSERT_TRUE(e->AddFilter(Block("strict", true)));
  }
  // A new process (a reboot emptied the table): its first open renders, later ones do not.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    renderer_->table.clear();
    renderer_->applies = 0;
    auto e = Engine::Open({}, Opts());
    // The first open in the child must render the stored set once. The second open must not render
    // again, so `applies` stays at 1.
    const bool first = e.has_value() && renderer_->table.size() == 1 && renderer_->applies == 1;
    auto again = Engine::Open({}, Opts());
    // The verdict travels back only through the exit status, because the parent cannot see
    // expectations that fail in the child. `_exit` skips the child's copy of test teardown.
    _exit(first && again.has_value() && renderer_->applies == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A dynamic session in a child that is killed before it can close.
class Orphan {
 public:
  // The pipe makes the parent wait until the child's filter is in place. If the child exits
  // without writing, `read` returns 0 and the expectation fails. The child then blocks in `pause`
  // until killed, so its dynamic session is never closed.
  Orphan(const Options& options) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      auto e = Engine::Open({.dynamic = true}, options);
      if (!e || !(*e)->AddFilter(Block()))
        _exit(1);
      (void)!write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1) << "the child failed to add its filter";
    close(ready[0]);
  }
  // Kills the child and reaps it, so its filter is left exactly as a crash would leave it.
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  // A non-persistent filter with no provider or sublayer key, blocking every flow on the IPv4
  // connect layer.
  static Filter Block() {
    return {.display = {"orphan", ""}, .layer = Layer::kAleAuthConnectV4, .action = Action::kBlock};
  }
  pid_t pid_ = -1;
};

// `e` is an ordinary session used to observe decisions. The orphaned filters survive their process
// until another session's `Begin` or a new `Open` clears them.
TEST_F(Store, KilledProcessesFiltersStayUntilTheNextBeginOrOpen) {
  auto e = Open();
  ASSERT_NE(e, nullptr);
  const Flow flow = {.remote_addr = *base::IpAddr::Parse("192.0.2.9"), .protocol = 17};

  Orphan first(Opts());
  first.Kill();
  // Still in force: a crash leaves the filters behind.
  EXPECT_EQ(e->Decide(Layer::kAleAuthConnectV4, flow)->action, Action::kBlock);
  ASSERT_TRUE(e->Begin());
  ASSERT_TRUE(e->Commit());
  // With no filter left on the layer, `Decide` falls back to permit.
  EXPECT_EQ(e->Decide(Layer::kAleAuthConnectV4, flow)->action, Action::kPermit);
  EXPECT_TRUE(renderer_->table.empty());

  Orphan second(Opts());
  second.Kill();
  auto other = Open();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(e->Decide(Layer::kAleAuthConnectV4, flow)->action, Action::kPermit);
}

// `b->Begin` on another thread must block until `a` commits, so `b` sees the committed filter.
// `seen` is only read after `join`, which orders the thread's write before the check.
TEST_F(Store, ABeginWaitsForTheOpenTransaction) {
  auto a = Open();
  auto b = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  AddBase(*a);
  ASSERT_TRUE(a->Begin());
  auto key = a->AddFilter(Block("first"));
  ASSERT_TRUE(key.has_value()) << key.error().Text();
  bool seen = false;
  std::thread waiter([&] {
    if (b->Begin()) {
      seen = b->GetFilterByKey(*key).has_value();
      (void)b->Abort();
    }
  });
  ASSERT_TRUE(a->Commit());
  waiter.join();
  EXPECT_TRUE(seen);
}

TEST(Decide, HighestMatchingWeightWinsAcrossFieldsAndAlternatives) {
  const Guid k[] = {*Guid::Parse("00000000-0000-0000-0000-000000000001"),
                    *Guid::Parse("00000000-0000-0000-0000-000000000002"),
                    *Guid::Parse("00000000-0000-0000-0000-000000000003"),
                    *Guid::Parse("00000000-0000-0000-0000-000000000004"),
                    *Guid::Parse("00000000-0000-0000-0000-000000000005"),
                    *Guid::Parse("00000000-0000-0000-0000-000000000006")};
  const std::vector<Filter> filters = {
      {.key = k[0], .layer = Layer::kAleAuthConnectV4, .weight = 0, .action = Action::kBlock},
      // DNS to one server, UDP or TCP.
      {.key = k[1],
       .layer = Layer::kAleAuthConnectV4,
       .weight = 15,
       .conditions = {{.field = Field::kIpRemotePort, .value = uint16_t{53}},
                      {.field = Field::kIpProtocol, .value = uint8_t{17}},
                      {.field = Field::kIpProtocol, .value = uint8_t{6}},
                      {.field = Field::kIpRemoteAddress, .value = V4(0x0a070035, 32)},
                      // Only through the tunnel's adapters.
                      {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo"}},
                      {.field = Field::kIpLocalInterface, .value = ByteBlob{"Zivo-X"}}},
       .action = Action::kPermit},
      {.key = k[2],
       .layer = Layer::kAleAuthConnectV4,
       .weight = 14,
       .conditions = {{.field = Field::kIpRemotePort, .value = uint16_t{53}}},
       .action = Action::kBlock},
      {.key = k[3],
       .layer = Layer::kAleAuthConnectV4,
       .weight = 12,
       .conditions = {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
                      {.field = Field::kIpLocalAddress, .value = V4(0xac13e901, 30)}},
       .action = Action::kPermit},
      {.key = k[4],
       .layer = Layer::kAleAuthConnectV4,
       .weight = 13,
       .conditions = {{.field = Field::kFlags,
                       .match = Match::kFlagsAllSet,
                       .value = kConditionFlagIsLoopback}},
       .action = Action::kPermit},
      // ICMPv6 neighbour solicitation: the type is the local port.
      {.key = k[5],
       .layer = Layer::kAleAuthConnectV6,
       .weight = 12,
       .conditions = {{.field = Field::kIpProtocol, .value = uint8_t{58}},
                      {.field = Field::kIpLocalPort, .value = uint16_t{135}}},
       .action = Action::kPermit},
  };
  auto ip = [](const char* s) { return *base::IpAddr::Parse(s); };
  struct Case {
    const char* what;
    Layer layer;
    Flow flow;
    Action action;
    std::optional<Guid> filter;
  };
  const Layer out4 = Layer::kAleAuthConnectV4;
  const Case cases[] = {
      {"plain send",
       out4,
       {.local_addr = ip("192.0.2.2"), .remote_addr = ip("192.0.2.9"), .protocol = 17},
       Action::kBlock,
       k[0]},
      {"dns to the tunnel server over tcp",
       out4,
       {.local_addr = ip("192.0.2.2"),
        .remote_addr = ip("10.7.0.53"),
        .remote_port = 53,
        .protocol = 6,
        .interface = "Zivo"},
       Action::kPermit,
       k[1]},
      {"dns to the tunnel server through the other adapter",
       out4,
       {.local_addr = ip("172.19.233.2"),
        .remote_addr = ip("10.7.0.53"),
        .remote_port = 53,
        .protocol = 17,
        .interface = "Zivo-X"},
       Action::kPermit,
       k[1]},
      {"dns to the tunnel server on the physical link",
       out4,
       {.local_addr = ip("192.0.2.2"),
        .remote_addr = ip("10.7.0.53"),
        .remote_port = 53,
        .protocol = 17,
        .interface = "phys0"},
       Action::kBlock,
       k[2]},
      {"dns to the tunnel server, interface unknown",
       out4,
       {.local_addr = ip("192.0.2.2"),
        .remote_addr = ip("10.7.0.53"),
        .remote_port = 53,
        .protocol = 17},
       Action::kBlock,
       k[2]},
      {"dns elsewhere from the tunnel",
       out4,
       {.local_addr = ip("10.7.0.2"),
        .remote_addr = ip("192.0.2.53"),
        .remote_port = 53,
        .protocol = 17},
       Action::kBlock,
       k[2]},
      {"dns on another protocol to the server",
       out4,
       {.local_addr = ip("10.7.0.2"),
        .remote_addr = ip("10.7.0.53"),
        .remote_port = 53,
        .protocol = 132},
       Action::kBlock,
       k[2]},
      {"tunnel source",
       out4,
       {.local_addr = ip("10.7.0.2"),
        .remote_addr = ip("192.0.2.9"),
        .remote_port = 9,
        .protocol = 17},
       Action::kPermit,
       k[3]},
      {"gateway prefix",
       out4,
       {.local_addr = ip("172.19.233.2"), .remote_addr = ip("192.0.2.9"), .protocol = 17},
       Action::kPermit,
       k[3]},
      {"loopback",
       out4,
       {.local_addr = ip("127.0.0.1"), .remote_addr = ip("127.0.0.1"), .loopback = true},
       Action::kPermit,
       k[4]},
      {"another layer has no filter",
       Layer::kAleAuthRecvAcceptV4,
       {.local_addr = ip("192.0.2.2"), .remote_addr = ip("192.0.2.9")},
       Action::kPermit,
       std::nullopt},
      {"neighbour solicitation",
       Layer::kAleAuthConnectV6,
       {.local_addr = ip("fe80::1"),
        .remote_addr = ip("ff02::1:ff00:1"),
        .local_port = 135,
        .protocol = 58},
       Action::kPermit,
       k[5]},
      {"echo request",
       Layer::kAleAuthConnectV6,
       {.local_addr = ip("fe80::1"),
        .remote_addr = ip("fe80::2"),
        .local_port = 128,
        .protocol = 58},
       Action::kPermit,
       std::nullopt},
      {"IPv6 address on the IPv4 layer",
       out4,
       {.local_addr = ip("::ffff:10.7.0.2"), .remote_addr = ip("192.0.2.9"), .protocol = 17},
       Action::kBlock,
       k[0]},
  };
  // `Judge` is built once from the same filters, and `Top` must name the same filter as `Decide`
  // in every case.
  const internal::Judge judge(filters);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decision d = internal::Decide(filters, c.layer, c.flow);
    EXPECT_EQ(d.action, c.action);
    EXPECT_EQ(d.filter, c.filter);
    const std::optional<size_t> top = judge.Top(c.layer, c.flow);
    EXPECT_EQ(top ? std::optional(filters[*top].key) : std::nullopt, c.filter);
  }
  // Only the IPv4 connect layer has a filter (k[1]) with an interface condition.
  EXPECT_TRUE(judge.NamesInterface(Layer::kAleAuthConnectV4));
  EXPECT_FALSE(judge.NamesInterface(Layer::kAleAuthConnectV6));
}

// The look-up gives Decide's verdict (the same filter) for sets of alike filters whose prefixes
// nest, repeat and overlap across filters, with both actions in one weight class, an address
// field free in some filters and fixed in others, interfaces, ports and conditions that never
// hold; and with `any_interface` it matches at least where a known interface does.
TEST(Judge, NamesTheFilterDecideNames) {
  // A fixed-seed xorshift64 makes every run draw the same filters and flows. `next(n)` reduces the
  // state modulo n.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&x](uint64_t n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x % n;
  };
  // Addresses from a small space, so that prefixes and flows meet often.
  auto v4 = [&] {
    // Each of the last three bytes takes one of 4 values after 10, giving 64 addresses, so
    // prefixes and flows meet often. An 8-bit prefix therefore covers them all.
    return static_cast<uint32_t>(0x0a000000 | next(4) << 16 | next(4) << 8 | next(4));
  };
  std::vector<Filter> filters;
  for (int i = 0; i < 300; ++i) {
    Filter f{.layer = next(5) == 0 ? Layer::kAleAuthRecvAcceptV4 : Layer::kAleAuthConnectV4,
             .weight = static_cast<uint8_t>(next(4)),
             .action = next(2) == 0 ? Action::kPermit : Action::kBlock};
    f.key.data1 = static_cast<uint32_t>(i + 1);
    const int prefixes = static_cast<int>(next(6));
    for (int j = 0; j < prefixes; ++j) {
      const int bits = std::array{8, 16, 24, 30, 32}[next(5)];
      f.conditions.push_back(
          {.field = Field::kIpRemoteAddress,
           .value = V4AddrMask{.addr = v4(), .mask = ~uint32_t{0} << (32 - bits)}});
    }
    if (next(3) == 0)
      f.conditions.push_back(
          {.field = Field::kIpLocalAddress, .value = V4(static_cast<uint32_t>(v4()), 24)});
    if (next(3) == 0)
      f.conditions.push_back(
          {.field = Field::kIpLocalInterface, .value = ByteBlob{next(2) ? "Zivo" : "phys0"}});
    if (next(4) == 0)
      f.conditions.push_back({.field = Field::kIpRemotePort, .value = uint16_t(50 + next(5))});
    if (next(20) == 0)
      f.conditions.push_back({.field = Field::kIpProtocol, .value = uint16_t{17}});  // never
    filters.push_back(std::move(f));
  }
  auto addr = [](uint32_t a) {
    return base::IpAddr::V4({static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                             static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
  };
  const internal::Judge judge(filters);
  int matched = 0;
  for (int i = 0; i < 5000; ++i) {
    const Layer layer = next(5) == 0 ? Layer::kAleAuthRecvAcceptV4 : Layer::kAleAuthConnectV4;
    Flow flow{.local_addr = addr(v4()),
              .remote_addr = addr(v4()),
              .remote_port = static_cast<uint16_t>(50 + next(5)),
              .protocol = 17};
    // An empty name stands for a flow whose interface is not known.
    const std::string ifname = std::array{"", "Zivo", "phys0"}[next(3)];
    flow.interface = ifname;
    const Decision d = internal::Decide(filters, layer, flow);
    const std::optional<size_t> top = judge.Top(layer, flow);
    ASSERT_EQ(top ? std::optional(filters[*top].key) : std::nullopt, d.filter)
        << i << " " << flow.local_addr.ToString() << " " << flow.remote_addr.ToString() << " "
        << ifname;
    matched += top.has_value();
    if (top) {
      // The third argument turns on `any_interface`.
      EXPECT_TRUE(judge.Top(layer, flow, true).has_value());
    }
  }
  // The set is not so sparse that most flows meet nothing.
  EXPECT_GT(matched, 2500);
}

// `AppIdFromFileName` resolves symlinks and "." to the canonical path. A missing file fails with
// `ENOENT` and the text "realpath <path>: " followed by the system message.
TEST(Decide, AppIdIsTheCanonicalPathOfAnExistingFile) {
  const fs::path dir = fs::path(testing::TempDir()) / fmt::format("wfp-app-{}", getpid());
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "bin" / "zivo-call") << "x";
  fs::create_symlink(dir / "bin", dir / "link");
  auto id = AppIdFromFileName((dir / "link" / "." / "zivo-call").string());
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(id->data, fs::canonical(dir / "bin" / "zivo-call").string());
  auto missing = AppIdFromFileName((dir / "xray.exe").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), ENOENT);
  EXPECT_EQ(missing.error().Text(),
            "realpath " + (dir / "xray.exe").string() + ": No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zivo::platform::wfp
