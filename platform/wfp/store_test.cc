#include "platform/wfp/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zivo::platform::wfp::internal {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

V4AddrMask V4(uint32_t addr, int bits) {
  return {.addr = addr, .mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits)};
}

V6AddrMask V6(std::string_view text, int bits) {
  V6AddrMask v{.prefix_length = static_cast<uint8_t>(bits)};
  const auto a = *base::IpAddr::Parse(text);
  std::copy(a.Bytes().begin(), a.Bytes().end(), v.addr.begin());
  return v;
}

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
  s.providers.push_back(
      {{.key = Key("7a69766f-0000-4000-8000-000000000001"), .display = {"Other", ""}}, owner});
  s.sublayers.push_back({{.key = sublayer,
                          .display = {"Zivo", "Zivo VPN kill switch"},
                          .persistent = true,
                          .provider_key = provider,
                          .weight = 0xFFFF},
                         {}});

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
  uint8_t last = 1;
  for (Filter& f : more) {
    f.key = Key(fmt::format("0badf00d-0000-4000-8000-0000000000{:02x}", last++));
    s.filters.push_back({std::move(f), owner});
  }
  s.filters.back().object.display.description = "asked for \"everything\" <&>";
  return s;
}

const fs::path kFixture = fs::path(ZIVO_WFP_TESTDATA) / "state-v1.json";

// A store written by an earlier service reads as the state it was written from.
TEST(StateFile, TheFirstFormReads) {
  auto read = DecodeState(Slurp(kFixture));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, Rich());
}

}  // namespace
}  // namespace zivo::platform::wfp::internal
