/*
 * Tests the nl80211 wire helpers by building netlink messages byte by byte and checking the
 * request builders and the family-id and SSID readers against them. It then asks the native source
 * about links that are no Wi-Fi. Le16, Le32 and Attr append little-endian fields and padded
 * attributes. Message wraps the attributes in a netlink header and a generic header, and its
 * length field counts all three parts.
 */
#include "platform/wlan/wlan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zivo::platform::wlan {
namespace {

using Bytes = std::vector<uint8_t>;

// Netlink is in host byte order; these machines are little-endian. The numbers are those of
// linux/netlink.h, linux/genetlink.h and linux/nl80211.h.
void Le16(Bytes& b, uint16_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8);
}
void Le32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back((v >> (8 * i)) & 0xff);
}
// The attribute length counts the 4-byte header and the payload but not the padding after it. An
// 8-byte name gives length 12 and no padding; a 2-byte id gives length 6 followed by two zero
// bytes.
void Attr(Bytes& b, uint16_t type, const Bytes& payload) {
  Le16(b, static_cast<uint16_t>(4 + payload.size()));
  Le16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4 != 0)
    b.push_back(0);
}
// A message of `type` with the generic header (cmd, version 1) and attributes `attrs`.
Bytes Message(uint16_t type, uint8_t cmd, const Bytes& attrs) {
  Bytes b;
  // The 16 is the netlink header and the 4 the generic header. The length is written before the
  // attributes are appended, so it is computed from attrs up front.
  Le32(b, static_cast<uint32_t>(16 + 4 + attrs.size()));
  Le16(b, type);
  Le16(b, 0);  // flags
  Le32(b, 1);  // seq
  Le32(b, 0);  // port id
  b.insert(b.end(), {cmd, 1, 0, 0});
  b.insert(b.end(), attrs.begin(), attrs.end());
  return b;
}
Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

constexpr uint16_t kGenlIdCtrl = 0x10;
constexpr uint8_t kCtrlCmdNewFamily = 1;
constexpr uint16_t kCtrlAttrFamilyId = 1;
constexpr uint16_t kCtrlAttrFamilyName = 2;
constexpr uint8_t kCmdNewInterface = 7;
constexpr uint8_t kCmdGetInterface = 5;
constexpr uint16_t kAttrIfindex = 3;
constexpr uint16_t kAttrSsid = 52;
constexpr uint16_t kNl80211 = 0x1c;  // a family id as the kernel may give it

TEST(WlanWire, RequestsAreTheKernelsForm) {
  EXPECT_EQ(internal::FamilyRequest(7),
            (Bytes{0x20, 0, 0, 0, 0x10, 0,   0x05, 0,   7,   0,   0,   0, 0, 0, 0, 0,  // nlmsghdr
                   3,    1, 0, 0,                                             // GETFAMILY, v1
                   0x0c, 0, 2, 0, 'n',  'l', '8',  '0', '2', '1', '1', 0}));  // FAMILY_NAME
  EXPECT_EQ(internal::InterfaceRequest(0x1c, 4, 9),
            (Bytes{0x1c, 0, 0, 0, 0x1c, 0, 0x05, 0, 9, 0, 0, 0, 0, 0, 0, 0,  // nlmsghdr
                   5,    0, 0, 0,                                            // GET_INTERFACE
                   8,    0, 3, 0, 4,    0, 0,    0}));                       // IFINDEX 4
}

TEST(WlanWire, FamilyID) {
  Bytes name_and_id;
  // The name is given 8 characters so that its terminating zero is part of the payload.
  Attr(name_and_id, kCtrlAttrFamilyName, Text(std::string("nl80211", 8)));
  Attr(name_and_id, kCtrlAttrFamilyId, {0x1c, 0x00});
  EXPECT_EQ(internal::FamilyID(Message(kGenlIdCtrl, kCtrlCmdNewFamily, name_and_id)), 0x1c);

  Bytes name_only;
  Attr(name_only, kCtrlAttrFamilyName, Text(std::string("nl80211", 8)));
  // Each of these must yield no id: a missing id attribute, a message type other than the control
  // family's, and a buffer too short for any header.
  EXPECT_EQ(internal::FamilyID(Message(kGenlIdCtrl, kCtrlCmdNewFamily, name_only)), std::nullopt);
  EXPECT_EQ(internal::FamilyID(Message(0x1c, kCtrlCmdNewFamily, name_and_id)), std::nullopt);
  EXPECT_EQ(internal::FamilyID(Bytes{1, 2, 3}), std::nullopt);
}

TEST(WlanWire, SsidOfAnInterfaceAnswer) {
  auto answer = [](std::optional<Bytes> ssid, uint8_t cmd = kCmdNewInterface,
                   uint16_t type = kNl80211) {
    Bytes attrs;
    Attr(attrs, kAttrIfindex, {4, 0, 0, 0});
    if (ssid)
      Attr(attrs, kAttrSsid, *ssid);
    return Message(type, cmd, attrs);
  };
  struct Case {
    const char* name;
    Bytes message;
    std::string want;
  };
  // Bytes that are not valid text, including an embedded zero, must come back unchanged.
  const Bytes raw = {0xff, 0xfe, 0x00, 0x01};
  // Up to 32 bytes is accepted, and 33 gives empty text. An absent attribute, another command or a
  // family id other than the one passed also give empty text.
  const std::vector<Case> cases = {
      {"plain", answer(Text("CafeNet")), "CafeNet"},
      {"32 bytes", answer(Bytes(32, 'x')), std::string(32, 'x')},
      {"bytes kept as they are", answer(raw), std::string(raw.begin(), raw.end())},
      {"33 bytes", answer(Bytes(33, 'x')), ""},
      {"empty", answer(Bytes{}), ""},
      {"not connected", answer(std::nullopt), ""},
      {"another command", answer(Text("CafeNet"), kCmdGetInterface), ""},
      {"another family", answer(Text("CafeNet"), kCmdNewInterface, 0x1d), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::SsidOf(c.message, kNl80211), c.want);
  }
  // A message cut short of its stated length.
  Bytes cut = answer(Text("CafeNet"));
  // Dropping 4 bytes leaves the stated length larger than the buffer, and such a message must give
  // empty text.
  cut.resize(cut.size() - 4);
  EXPECT_EQ(internal::SsidOf(cut, kNl80211), "");
}

// The machine's own answer for links that are no Wi-Fi: loopback, and indexes no link has.
TEST(WlanNative, NoWifiGivesEmptyText) {
  auto src = NativeSsidSource();
  for (uint64_t luid : {uint64_t{0}, uint64_t{1}, uint64_t{0x7ffffff0}, uint64_t{1} << 40}) {
    SCOPED_TRACE(luid);
    EXPECT_EQ(src->Ssid(luid), "");
  }
}

}  // namespace
}  // namespace zivo::platform::wlan
