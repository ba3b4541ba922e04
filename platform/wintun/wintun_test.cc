/*
 * Tests the link-name mapping and the Windows error values directly, then the Session contract
 * against FakeDriver. Packets and queued receive errors come back in order, and a full send ring
 * refuses room. The read-wait event ends on a packet or on Set. The fake records what the caller
 * set up, including the misuse of closing an adapter under a live session.
 */
#include "platform/wintun/wintun.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/wintun/fake.h"

namespace zivo::platform::wintun {
namespace {

TEST(AdapterName, MapsWhatLinuxRefuses) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The name is cut to 15 bytes (IFNAMSIZ - 1) before mapping, so the 16-byte name loses its last
  // byte and its blank becomes "-". Only a name that is exactly "." or ".." turns into dashes.
  // Bytes above 0x7f other than 0xa0 pass through unchanged.
  const std::vector<Case> cases = {
      {"Zivo", "Zivo"},
      {"Zivo X", "Zivo-X"},
      {"a/b:c\td\ne", "a-b-c-d-e"},
      {"Zivo\xa0X", "Zivo-X"},  // the kernel's isspace counts 0xa0
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen bytes!!!", "sixteen-bytes!!"},
      {".", "-"},
      {"..", "--"},
      {"...", "..."},
      {"Zivo.X-1_ü", "Zivo.X-1_ü"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdapterName(c.name), c.want);
  }
}

TEST(WindowsError, CarriesTheNumber) {
  for (int code : {kErrorInvalidData, kErrorHandleEof, kErrorBufferOverflow, kErrorNoMoreItems}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(WindowsError(code).Code(), code);
  }
  EXPECT_EQ(WindowsError(kErrorNoMoreItems).Text(), "No more data is available.");
}

class FakeRing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = driver_.CreateAdapter("Zivo", "Zivo", Guid{.data1 = 7});
    ASSERT_TRUE(a.has_value());
    adapter_ = std::move(*a);
    auto s = adapter_->StartSession(0x800000);
    ASSERT_TRUE(s.has_value());
    session_ = std::move(*s);
  }

  FakeDriver driver_;
  std::unique_ptr<Adapter> adapter_;
  std::unique_ptr<Session> session_;
};

TEST_F(FakeRing, ReceivesInOrderThenReportsEmpty) {
  driver_.QueuePacket({1, 2, 3});
  // The error sits between the two packets, so the second receive reports it and the third still
  // gets {4}.
  driver_.QueueReceiveError(WindowsError(kErrorInvalidData));
  driver_.QueuePacket({4});

  auto p = session_->ReceivePacket();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(std::vector<uint8_t>(p->begin(), p->end()), (std::vector<uint8_t>{1, 2, 3}));
  // The packet counts as held until ReleaseReceivePacket is called for it.
  EXPECT_EQ(driver_.Seen().packets_held, 1);
  session_->ReleaseReceivePacket(*p);
  EXPECT_EQ(session_->ReceivePacket().error().Code(), kErrorInvalidData);
  p = session_->ReceivePacket();
  ASSERT_TRUE(p.has_value());
  session_->ReleaseReceivePacket(*p);
  EXPECT_EQ(session_->ReceivePacket().error().Code(), kErrorNoMoreItems);
  EXPECT_EQ(driver_.Seen().packets_held, 0);
  EXPECT_EQ(driver_.Seen().misuses, 0);
}

TEST_F(FakeRing, FullRingRefusesRoom) {
  driver_.SetSendRingFull(true);
  EXPECT_EQ(session_->AllocateSendPacket(10).error().Code(), kErrorBufferOverflow);
  driver_.SetSendRingFull(false);
  auto room = session_->AllocateSendPacket(2);
  ASSERT_TRUE(room.has_value());
  (*room)[0] = 9;
  (*room)[1] = 8;
  ASSERT_TRUE(session_->SendPacket(*room).has_value());
  EXPECT_EQ(driver_.Sent(), (std::vector<std::vector<uint8_t>>{{9, 8}}));
}

TEST_F(FakeRing, WaitEndsOnPacketOrSet) {
  // The first Wait is meant to end on the queued packet. The second, after that packet is taken,
  // ends only on Set. AwaitWaiters holds the main thread back between these steps.
  std::thread reader([&] {
    EXPECT_TRUE(session_->GetReadWaitEvent().Wait().has_value());
    EXPECT_TRUE(session_->ReceivePacket().has_value());
    EXPECT_TRUE(session_->GetReadWaitEvent().Wait().has_value());
  });
  driver_.AwaitWaiters(1);
  driver_.QueuePacket({1});
  driver_.AwaitWaiters(2);
  session_->GetReadWaitEvent().Set();
  reader.join();
}

TEST_F(FakeRing, RecordsWhatTheCallerDid) {
  ASSERT_TRUE(adapter_->SetMTU(1280).has_value());
  auto seen = driver_.Seen();
  EXPECT_EQ(seen.name, "Zivo");
  EXPECT_EQ(seen.guid, Guid{.data1 = 7});
  EXPECT_EQ(seen.mtu, 1280);
  EXPECT_EQ(seen.sessions_open, 1);
  // Closing the adapter under a live session is the misuse the real library would crash on.
  adapter_.reset();
  EXPECT_EQ(driver_.Seen().misuses, 1);
  // Ending the session after its adapter is gone still brings the fake's count of open sessions
  // back to zero.
  session_.reset();
  EXPECT_EQ(driver_.Seen().sessions_open, 0);
}

}  // namespace
}  // namespace zivo::platform::wintun
