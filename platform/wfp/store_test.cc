/*
 * Tests the state file's encoding and reading. Rich() builds a state with every kind of object,
 * owner and condition; it is written in both forms and read back equal, and the first form is
 * compared byte for byte with a fixture. The set table of the second form is checked exactly, and
 * hand-built or spoiled texts must be refused by DecodeState. An Engine opened over a copy of the
 * first-form fixture must drop owned objects and rewrite the file as version 2. A file changed
 * behind ReadStateFile must be read afresh rather than served from its cache. Each test that
 * touches disk makes a directory named with the process id and removes it at the end.
 */
#include "platform/wfp/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "base/fileio/fileio.h"
#include "base/testing/build_tree.h"

namespace zivo::platform::wfp::internal {
namespace {

namespace fs = std::filesystem;

// The whole file as raw bytes, with no newline translation, so the fixture can be compared exactly
// with what EncodeState writes.
std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

V4AddrMask V4(uint32_t addr, int bits) {
  return {.addr = addr, .mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits)};
}

// The prefix length is stored as given and the 16 parsed bytes are copied in; the parse is
// dereferenced, so the text must be a valid address.
V6AddrMask V6(std::string_view text, int bits) {
  V6AddrMask v{.prefix_length = static_cast<uint8_t>(bits)};
  const auto a = *base::IpAddr::Parse(text);
  std::copy(a.Bytes().begin(), a.Bytes().end(), v.addr.begin());
  return v;
}

// Dereferences the parse result, so every key text in these tests must be a well-formed GUID.
Guid Key(std::string_view text) {
  return *Guid::Parse(text);
}

// A state with every kind of object, owner and condition the engine stores: the fixture
// testdata/state-v1.json is this state as the first form of the file wrote it.
State Rich() {
  const Guid provider = Key("7a69766f-7670-6e01-9a41-2f5c830de110");
  const Guid sublayer = Key("7a69766f-7670-6e02-9a41-2f5c830de120");
  const Owner owner{.session = "00112233445566778899aabbccddeeff", .pid = 4242, .start = 987654};
  auto filter = [&](std::string name, Layer layer, uint8_t weight, Action action,
                    std::vector<Condition> conditions) {
    return Filter{.display = {"Zivo: " + std::move(name), ""},
                  .provider_key = provider,
                  .sublayer_key = sublayer,
                  .layer = layer,
                  .weight = weight,
                  .conditions = std::move(conditions),
                  .action = action};
  };
  auto remote = [](Value v) { return Condition{.field = Field::kIpRemoteAddress, .value = v}; };
  State s;
  s.providers.push_back(
      {{.key = provider, .display = {"Zivo", "Zivo VPN kill switch"}, .persistent = true}, {}});
  // The only provider with an owner. The first-form open test drops it together with the owned
  // filters.
  s.providers.push_back(
      {{.key = Key("7a69766f-0000-4000-8000-000000000001"), .display = {"Other", ""}}, owner});
  s.sublayers.push_back({{.key = sublayer,
                          .display = {"Zivo", "Zivo VPN kill switch"},
                          .persistent = true,
                          .provider_key = provider,
                          .weight = 0xFFFF},
                         {}});

  // The one persistent, unowned filter: a block with no conditions. It is the state `small` keeps
  // in the cache test.
  Filter strict = filter("block", Layer::kAleAuthConnectV4, 0, Action::kBlock, {});
  strict.key = Key("7a69766f-7670-6e03-9a41-2f5c830de100");
  strict.persistent = true;
  s.filters.push_back({strict, {}});
  std::vector<Filter> more = {
      filter("app /usr/bin/zivo-svc", Layer::kAleAuthConnectV6, 15, Action::kPermit,
             {{.field = Field::kAleAppId, .value = ByteBlob{"/usr/bin/zivo-svc"}}}),
      filter("loopback", Layer::kAleAuthRecvAcceptV4, 13, Action::kPermit,
             {{.field = Field::kFlags,
               .match = Match::kFlagsAllSet,
               .value = kConditionFlagIsLoopback}}),
      filter("dhcp", Layer::kAleAuthConnectV4, 12, Action::kPermit,
             {{.field = Field::kIpProtocol, .value = uint8_t{17}},
              {.field = Field::kIpLocalPort, .value = uint16_t{68}},
              {.field = Field::kIpRemotePort, .value = uint16_t{67}}}),
      filter("tunnel", Layer::kAleAuthConnectV4, 12, Action::kPermit,
             {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
              {.field = Field::kIpLocalInterface, .value = ByteBlob{"zivo0"}}}),
      // Address runs of both families, a host part kept, /0 and full lengths, and runs broken by
      // another field.
      filter("outside", Layer::kAleAuthRecvAcceptV4, 12, Action::kPermit,
             {remote(V4(0x00000000, 5)),
              remote(V4(0x08000000, 7)),
              remote(V4(0x0a010203, 8)),
              {.field = Field::kIpProtocol, .value = uint8_t{6}},
              remote(V4(0xc0a80001, 32)),
              remote(V4(0, 0))}),
      filter("lan", Layer::kAleAuthRecvAcceptV6, 10, Action::kPermit,
             {remote(V6("fe80::", 10)), remote(V6("fc00::", 7)), remote(V6("ff00::1", 8)),
              remote(V6("::", 0)), remote(V6("2001:db8::1", 128))}),
      filter("dns other", Layer::kAleAuthConnectV6, 14, Action::kBlock,
             {{.field = Field::kIpRemotePort, .value = uint16_t{53}},
              {.field = Field::kIpProtocol, .value = uint8_t{17}},
              {.field = Field::kIpProtocol, .value = uint8_t{6}}}),
  };
  // Seven filters get keys ending in two hex digits, 01 through 07, in list order, and all share
  // one session owner.
  uint8_t last = 1;
  for (Filter& f : more) {
    f.key = Key(fmt::format("0badf00d-0000-4000-8000-0000000000{:02x}", last++));
    s.filters.push_back({std::move(f), owner});
  }
  // A quote, an ampersand and angle brackets in the last filter's description ("dns other") must
  // survive both encoders unchanged.
  s.filters.back().object.display.description = "asked for \"everything\" <&>";
  return s;
}

// State files as earlier services wrote them.
const fs::path kFixture = fs::path(build_tree::SourceDir()) / "platform/wfp/testdata/state-v1.json";

// A store written by an earlier service reads as the state it was written from.
TEST(StateFile, TheFirstFormReads) {
  // The fixture is read raw from the source tree, not through ReadStateFile, so no cache is
  // involved.
  auto read = DecodeState(Slurp(kFixture));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, Rich());
}

TEST(StateFile, BothFormsReadBackAsWritten) {
  for (StateForm form : {StateForm::kFirst, StateForm::kSets}) {
    SCOPED_TRACE(form == StateForm::kFirst ? "first" : "sets");
    auto text = EncodeState(Rich(), form);
    ASSERT_TRUE(text);
    auto read = DecodeState(*text);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, Rich());
  }
  // IPv6 runs with an address of the IPv4 space in them, which their text must keep as IPv6.
  State mapped;
  // A filter with no provider, sublayer or display, holding only IPv6 values that print like IPv4
  // ones. The round trip shows the family comes from the condition type, not from the text's look.
  mapped.filters.push_back(
      {{.key = Key("0badf00d-0000-4000-8000-000000000001"),
        .layer = Layer::kAleAuthConnectV6,
        .conditions = {{.field = Field::kIpRemoteAddress, .value = V6("::ffff:10.0.0.1", 128)},
                       {.field = Field::kIpRemoteAddress, .value = V6("::10.0.0.1", 96)},
                       {.field = Field::kIpRemoteAddress, .value = V6("::", 128)}}},
       {}});
  for (StateForm form : {StateForm::kFirst, StateForm::kSets}) {
    auto read = DecodeState(*EncodeState(mapped, form));
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, mapped);
  }
  // The fixture is the first form exactly: a change to what that writer makes shows here.
  EXPECT_EQ(*EncodeState(Rich(), StateForm::kFirst), Slurp(kFixture));
}

// Runs of prefixes on one field become a set, written once for every filter that holds it; a
// prefix alone, a run broken by another field and every other condition stay records.
TEST(StateFile, RunsOfPrefixesAreStoredAsSetsOnce) {
  auto remote = [](V4AddrMask v) {
    return Condition{.field = Field::kIpRemoteAddress, .value = v};
  };
  // Three IPv4 prefixes in a row on the remote address: a run, so it is stored as one set.
  const std::vector<Condition> outside = {remote(V4(0x00000000, 5)), remote(V4(0x0a010203, 8)),
                                          remote(V4(0, 0))};
  std::vector<Condition> broken = outside;
  // After insertion, `broken` holds one remote prefix alone, then two local-address prefixes of
  // different families, then a protocol, then a run of the last two remote prefixes. The two local
  // ones share a field but not a family, so both stay records, as `want` shows.
  broken.insert(broken.begin() + 1, {{.field = Field::kIpLocalAddress, .value = V4(0x0a070002, 32)},
                                     {.field = Field::kIpLocalAddress, .value = V6("fe80::1", 64)},
                                     {.field = Field::kIpProtocol, .value = uint8_t{6}}});
  State s;
  // The first two filters hold the same run, so set 0 is written once and named by both. The third
  // filter's two-prefix run becomes set 1, and sets are numbered in the order they first appear.
  for (const auto& [layer, conditions] : {std::pair(Layer::kAleAuthConnectV4, outside),
                                          std::pair(Layer::kAleAuthRecvAcceptV4, outside),
                                          std::pair(Layer::kAleAuthRecvAcceptV4, broken)}) {
    // Keys end in 0, 1 and 2, taken from the filter count before each push.
    s.filters.push_back(
        {{.key = Key(fmt::format("0badf00d-0000-4000-8000-00000000000{}", s.filters.size())),
          .display = {"outside", ""},
          .layer = layer,
          .conditions = conditions},
         {}});
  }
  auto filter = [](int i, std::string_view layer, std::string_view conditions) {
    return fmt::format(
        R"({{"key":"0badf00d-0000-4000-8000-00000000000{}","name":"outside","persistent":false,"weight":0,"layer":"{}","action":"permit","conditions":[{}]}})",
        i, layer, conditions);
  };
  // A set condition still carries "uint":0, and the prefixes themselves live only in the "sets"
  // array.
  constexpr std::string_view kSet0 =
      R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4Prefixes","uint":0,"set":0})";
  const std::string want =
      R"({"version":2,"providers":[],"sublayers":[],)"
      R"("sets":["0.0.0.0/5 10.1.2.3/8 0.0.0.0/0","10.1.2.3/8 0.0.0.0/0"],"filters":[)" +
      filter(0, "ALE_AUTH_CONNECT_V4", kSet0) + "," + filter(1, "ALE_AUTH_RECV_ACCEPT_V4", kSet0) +
      "," +
      filter(
          2, "ALE_AUTH_RECV_ACCEPT_V4",
          R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4AddrMask","uint":4160749568,"addr":"0.0.0.0"},)"
          R"({"field":"IP_LOCAL_ADDRESS","match":"equal","type":"v4AddrMask","uint":4294967295,"addr":"10.7.0.2"},)"
          R"({"field":"IP_LOCAL_ADDRESS","match":"equal","type":"v6AddrMask","uint":64,"addr":"fe80::1"},)"
          R"({"field":"IP_PROTOCOL","match":"equal","type":"uint8","uint":6},)"
          R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4Prefixes","uint":0,"set":1})") +
      "]}";
  // No form is given, so the default, the form with sets, is what is checked.
  auto text = EncodeState(s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
}

TEST(StateFile, WhatTheWriterNeverWritesIsRefused) {
  // The version and sets texts are spliced in verbatim, so passing "" leaves that field out
  // entirely. The file then looks like the first form.
  auto file = [](std::string_view version, std::string_view sets, std::string_view condition,
                 std::string_view layer = "ALE_AUTH_CONNECT_V4") {
    return fmt::format(
        R"({{{}"providers":[],"sublayers":[],{}"filters":[{{"key":"0badf00d-0000-4000-8000-000000000001","name":"x","weight":0,"layer":"{}","action":"permit","conditions":[{}]}}]}})",
        version, sets, layer, condition);
  };
  constexpr std::string_view kV2 = R"("version":2,)";
  // Set 0 mixes families and set 1 holds two IPv4 prefixes; kRun names set 1.
  constexpr std::string_view kSets = R"("sets":["10.0.0.0/8 fc00::/7","10.0.0.0/8 11.0.0.0/8"],)";
  constexpr std::string_view kRun =
      R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4Prefixes","set":1})";
  auto sets = [](std::string_view text) { return fmt::format(R"("sets":["{}"],)", text); };
  auto run = [](std::string_view type, std::string_view extra) {
    return fmt::format(R"({{"field":"IP_REMOTE_ADDRESS","match":"equal","type":"{}","set":0{}}})",
                       type, extra);
  };
  // The well-formed file the cases below spoil.
  auto good = DecodeState(file(kV2, kSets, kRun));
  ASSERT_TRUE(good) << good.error().Text();
  ASSERT_EQ(good->filters[0].object.conditions.size(), 2u);
  EXPECT_EQ(good->filters[0].object.conditions[1].value, Value(V4(0x0b000000, 8)));

  // Each case differs from the good file in one respect, and every one must fail to decode. The
  // first two refuse an unknown version and sets in a file without one.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a later version", file(R"("version":3,)", kSets, kRun)},
      {"sets in the first form", file("", kSets, kRun)},
      {"a set past the end",
       file(kV2, kSets,
            R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4Prefixes","set":2})")},
      {"a run without its set",
       file(kV2, kSets, R"({"field":"IP_REMOTE_ADDRESS","match":"equal","type":"v4Prefixes"})")},
      {"a run of the other family", file(kV2, kSets, run("v4Prefixes", ""))},
      {"a v6 run of v4 prefixes", file(kV2, kSets, run("v6Prefixes", ""))},
      {"a run with a value beside its set", file(kV2, kSets, run("v4Prefixes", R"(,"uint":8)"))},
      {"a run with an address beside its set",
       file(kV2, kSets, run("v4Prefixes", R"(,"addr":"10.0.0.0")"))},
      {"a set in a single condition",
       file(kV2, kSets,
            R"({"field":"IP_PROTOCOL","match":"equal","type":"uint8","uint":6,"set":0})")},
      {"a run of ports",
       file(kV2, sets("10.0.0.0/8 11.0.0.0/8"),
            R"({"field":"IP_REMOTE_PORT","match":"equal","type":"v4Prefixes","set":0})")},
      {"a v4 run in a v6 layer",
       file(kV2, sets("10.0.0.0/8 11.0.0.0/8"), run("v4Prefixes", ""), "ALE_AUTH_CONNECT_V6")},
      {"a length past 32", file(kV2, sets("10.0.0.0/8 11.0.0.0/33"), run("v4Prefixes", ""))},
      {"a bare address", file(kV2, sets("10.0.0.0/8 11.0.0.0"), run("v4Prefixes", ""))},
      {"an empty set", file(kV2, sets(""), run("v4Prefixes", ""))},
      {"two spaces", file(kV2, sets("10.0.0.0/8  11.0.0.0/8"), run("v4Prefixes", ""))},
      {"a space at the end", file(kV2, sets("10.0.0.0/8 11.0.0.0/8 "), run("v4Prefixes", ""))},
      {"a comma", file(kV2, sets("10.0.0.0/8,11.0.0.0/8"), run("v4Prefixes", ""))},
      {"a zone", file(kV2, sets("fe80::%eth0/64 fc00::/7"), run("v6Prefixes", ""))},
      {"a bad set not even used",
       file(kV2, R"("sets":["10.0.0.0/8 11.0.0.0/8","x"],)", run("v4Prefixes", ""))},
  };
  // The raw text is printed on failure so the offending case can be seen directly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(DecodeState(c.text)) << c.text;
  }
}

// The engine keeps one object per key: a store with a key twice is one it did not write, whose
// repeat would outlive the one removal of the key.
TEST(StateFile, AKeyTwiceIsRefused) {
  // The unspoiled state decodes, so each refusal below comes from the duplicate alone.
  const std::string text = *EncodeState(Rich(), StateForm::kSets);
  ASSERT_TRUE(DecodeState(text));
  const struct {
    const char* what;
    std::function<void(State&)> spoil;
  } cases[] = {
      {"a strict filter twice", [](State& s) { s.filters.push_back(s.filters[0]); }},
      {"two filters under one key",
       [](State& s) { s.filters[2].object.key = s.filters[1].object.key; }},
      {"a provider twice", [](State& s) { s.providers.push_back(s.providers[0]); }},
      {"a sublayer twice", [](State& s) { s.sublayers.push_back(s.sublayers[0]); }},
  };
  // EncodeState accepts every spoiled state and DecodeState refuses it, so the check on repeated
  // keys happens when the file is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    State s = Rich();
    c.spoil(s);
    auto written = EncodeState(s, StateForm::kSets);
    ASSERT_TRUE(written);
    EXPECT_FALSE(DecodeState(*written));
  }
}

// An earlier service's store, opened by this one: its set goes in force, the objects of its
// sessions (their process is gone) are dropped, and the file is written again in the new form.
TEST(StateFile, AStoreOfTheFirstFormOpensAndIsWrittenAnew) {
  // A renderer that keeps the last table it was handed, so the test can compare what was put in
  // force.
  struct Keep final : Renderer {
    base::Result<void> Apply(std::span<const Filter> filters) override {
      table.assign(filters.begin(), filters.end());
      return {};
    }
    std::vector<Filter> table;
  };
  const fs::path dir = fs::path(testing::TempDir()) / fmt::format("wfp-first-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The engine reads "state.json" in its directory; here that file is a verbatim copy of the
  // first-form fixture.
  fs::copy_file(kFixture, dir / "state.json");
  auto renderer = std::make_shared<Keep>();
  std::vector<std::string> logged;
  // Lines the engine logs are collected; a clean open of an earlier store must log nothing.
  const Options options{.dir = dir.string(), .renderer = renderer, .logf = [&](std::string_view l) {
                          logged.emplace_back(l);
                        }};
  State kept = Rich();
  // Expected after the open: everything without an owner. All sublayers in Rich() are unowned, so
  // only filters and providers need trimming.
  std::erase_if(kept.filters, [](const auto& f) { return f.owner.has_value(); });
  std::erase_if(kept.providers, [](const auto& p) { return p.owner.has_value(); });
  {
    // Open alone, with no Begin or Commit, puts the kept set in force and rewrites the file.
    auto e = Engine::Open({.name = "Zivo"}, options);
    ASSERT_TRUE(e.has_value()) << e.error().Text();
    EXPECT_EQ(renderer->table, FiltersOf(kept));
  }
  // gtest streams the failure message only when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(logged.empty()) << logged.front();
  // The rewritten file leads with the second form's version field, not just content that decodes
  // equal.
  EXPECT_TRUE(Slurp(dir / "state.json").starts_with(R"({"version":2,)"));
  auto read = DecodeState(Slurp(dir / "state.json"));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, kept);
  fs::remove_all(dir);
}

// The text last read or written is not decoded again, and every change to it, a replacement or an
// edit in place of the same size at once, is read afresh and as strictly.
TEST(StateFile, AnUnchangedFileIsNotDecodedAgain) {
  const fs::path dir = fs::path(testing::TempDir()) / fmt::format("wfp-state-{}", getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "state.json").string();
  State small;
  small.filters.push_back(Rich().filters[0]);

  // Each ReadStateFile below goes through a file written by WriteStateFile, not a hand-made one.
  ASSERT_TRUE(WriteStateFile(path, Rich()));
  auto first = ReadStateFile(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(**first, Rich());
  auto again = ReadStateFile(path);
  ASSERT_TRUE(again);
  // The second read of an unchanged file hands back the same decoded object, not a fresh copy.
  EXPECT_EQ(again->get(), first->get());

  const struct {
    const char* what;
    std::function<void()> change;
    // Left empty when the changed file must be refused.
    std::optional<State> reads;  // none: refused
  } cases[] = {
      {"replaced",
       [&] {
         // Written beside the file and renamed over it, so the path now names a different file.
         std::ofstream(path + ".new") << *EncodeState(small);
         fs::rename(path + ".new", path);
       },
       small},
      {"edited in place",
       [&] { std::ofstream(path, std::ios::in | std::ios::out) << *EncodeState(small) << "   "; },
       small},
      {"replaced by what does not read",
       [&] {
         std::ofstream(path + ".new") << R"({"version":3})";
         fs::rename(path + ".new", path);
       },
       std::nullopt},
      {"edited in place into what does not read",
       [&] { std::ofstream(path, std::ios::in | std::ios::out) << "["; }, std::nullopt},
      {"gone", [&] { fs::remove(path); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from Rich() written anew and read once, so the cache holds it before the
    // change.
    ASSERT_TRUE(WriteStateFile(path, Rich()));
    ASSERT_TRUE(ReadStateFile(path));
    c.change();
    auto read = ReadStateFile(path);
    if (c.reads) {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(**read, *c.reads);
    } else {
      // A text the reader refuses must not fall back to the cached state of the earlier file.
      EXPECT_FALSE(read);
    }
  }
  // "gone" is the last case, so the file is absent here. The error must be one base::IsNotExist
  // recognizes, as the header promises.
  EXPECT_TRUE(base::IsNotExist(ReadStateFile(path).error()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zivo::platform::wfp::internal
