/*
 * Exercises the Linux native driver, each test in a child process with a fresh network namespace:
 * the TUN link is named from the alias and removed with the adapter, creation fails on duplicates,
 * empty names and a missing device node, and session calls turn Linux failures into Windows error
 * numbers. The read-wait event's Set is checked to end every later wait.
 */
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/iphlp/netns/netns.h"
#include "platform/wintun/wintun.h"

namespace zivo::platform::wintun {
namespace {

using iphlp::netns::RunInNewNetns;
using iphlp::netns::Shell;

// IPv6 on a link that comes up sends router solicitations into it; these tests want a quiet ring.
void QuietIPv6() {
  // Setting both default and all covers links made afterwards, so no router solicitations reach
  // the receive ring and Drain sees kErrorNoMoreItems at once.
  for (const char* path : {"/proc/sys/net/ipv6/conf/default/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
    std::ofstream(path) << "1\n";
  }
}

// The EXPECT records a failure, and the nullptr lets the caller's ASSERT_NE end the test.
std::unique_ptr<Adapter> Create(std::string_view name) {
  auto a = NativeDriver().CreateAdapter(name, "Zivo", Guid{.data1 = 0x7a69766f});
  EXPECT_TRUE(a.has_value()) << a.error().Text();
  return a ? std::move(*a) : nullptr;
}

// Receives until the ring is empty and returns the code that ended it.
std::optional<int> Drain(Session& s) {
  // Bounded to 1000 packets so a ring that never empties returns nullopt instead of looping; each
  // packet is released before the next receive.
  for (int i = 0; i < 1000; ++i) {
    auto p = s.ReceivePacket();
    if (!p)
      return p.error().Code();
    s.ReleaseReceivePacket(*p);
  }
  return std::nullopt;
}

TEST(LinuxAdapter, LinkCarriesTheNameAsAliasAndGoesWithTheAdapter) {
  RunInNewNetns([] {
    struct Case {
      std::string name;
      std::string link;
    };
    // Spaces become hyphens, and the third name is cut to its first 15 bytes, "a-name-over-fif".
    const std::vector<Case> cases = {
        {"Zivo X", "Zivo-X"},
        {"Zivo", "Zivo"},
        {"a name over fifteen bytes", "a-name-over-fif"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto adapter = Create(c.name);
      ASSERT_NE(adapter, nullptr);
      auto info = FindAdapterByAlias(c.name);
      ASSERT_TRUE(info.has_value()) << info.error().Text();
      EXPECT_EQ(info->name, c.link);
      // The LUID is expected to equal the link's interface index.
      EXPECT_EQ(info->luid, adapter->GetAdapterLUID());
      EXPECT_EQ(info->luid, if_nametoindex(c.link.c_str()));
      // The link stays down until a session starts.
      EXPECT_FALSE(info->up);

      ASSERT_TRUE(adapter->SetMTU(1280).has_value());
      auto started = adapter->StartSession(0x800000);
      ASSERT_TRUE(started.has_value()) << started.error().Text();
      info = FindAdapterByAlias(c.name);
      ASSERT_TRUE(info.has_value());
      EXPECT_TRUE(info->up);
      const std::string shown = Shell("ip -d link show dev '" + c.link + "'");
      EXPECT_NE(shown.find(" mtu 1280 "), std::string::npos) << shown;
      EXPECT_NE(shown.find("alias " + c.name + "\n"), std::string::npos) << shown;
      EXPECT_NE(shown.find("persist off"), std::string::npos) << shown;

      // The session is destroyed before its adapter; once both are gone the alias lookup must fail
      // with this text.
      started.value().reset();
      adapter.reset();
      auto gone = FindAdapterByAlias(c.name);
      ASSERT_FALSE(gone.has_value());
      EXPECT_EQ(gone.error().Text(), "no adapter with alias \"" + c.name + "\"");
    }
  });
}

TEST(LinuxAdapter, CreationFailures) {
  RunInNewNetns([] {
    auto first = Create("Zivo X");
    ASSERT_NE(first, nullptr);
    auto again = NativeDriver().CreateAdapter("Zivo X", "Zivo", std::nullopt);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "TUNSETIFF: Device or resource busy");

    EXPECT_FALSE(NativeDriver().CreateAdapter("", "Zivo", std::nullopt).has_value());

    // Without the device node, in a mount namespace of this child alone.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    ASSERT_EQ(mount("none", "/dev/net", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    auto missing = NativeDriver().CreateAdapter("Zivo Y", "Zivo", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Text(), "open /dev/net/tun: No such file or directory");
  });
}

TEST(LinuxSession, AnswersWithWindowsNumbers) {
  RunInNewNetns([] {
    QuietIPv6();
    auto adapter = Create("Zivo X");
    ASSERT_NE(adapter, nullptr);
    auto started = adapter->StartSession(0x800000);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    auto& session = *started;
    EXPECT_EQ(Drain(*session), kErrorNoMoreItems);

    // A packet larger than a TUN link carries is refused before it reaches the kernel.
    EXPECT_EQ(session->AllocateSendPacket(65536).error().Code(), kErrorInvalidParameter);

    // A link set down refuses writes: an error no Windows number stands for.
    Shell("ip link set dev Zivo-X down");
    // Twenty zero bytes with 0x45 first form an IPv4 header of version 4 and five 32-bit words.
    auto room = session->AllocateSendPacket(20);
    ASSERT_TRUE(room.has_value());
    std::fill(room->begin(), room->end(), 0);
    (*room)[0] = 0x45;
    auto sent = session->SendPacket(*room);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().Code(), kErrorGenFailure);
    EXPECT_EQ(sent.error().Text(), "write: Input/output error");

    // Deleting the link under the session: waits end, and both directions say end of file.
    Shell("ip link del dev Zivo-X");
    // After the link is deleted, a wait ends successfully, and both receive and send answer
    // kErrorHandleEof.
    EXPECT_TRUE(session->GetReadWaitEvent().Wait().has_value());
    EXPECT_EQ(session->ReceivePacket().error().Code(), kErrorHandleEof);
    room = session->AllocateSendPacket(20);
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(session->SendPacket(*room).error().Code(), kErrorHandleEof);
  });
}

TEST(LinuxSession, SetEventEndsEveryWait) {
  RunInNewNetns([] {
    QuietIPv6();
    auto adapter = Create("Zivo X");
    ASSERT_NE(adapter, nullptr);
    auto started = adapter->StartSession(0x800000);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    auto& session = *started;
    ASSERT_EQ(Drain(*session), kErrorNoMoreItems);
    // A Set made before any wait lets both of the following waits return, so one Set is not used
    // up by a single wait.
    session->GetReadWaitEvent().Set();
    EXPECT_TRUE(session->GetReadWaitEvent().Wait().has_value());
    EXPECT_TRUE(session->GetReadWaitEvent().Wait().has_value());
  });
}

}  // namespace
}  // namespace zivo::platform::wintun
