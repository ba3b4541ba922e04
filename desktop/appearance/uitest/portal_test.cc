// The portal's colour scheme on a session bus of the test's own, with portal-standin answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <vector>

#include "base/testing/build_tree.h"
#include "desktop/appearance/appearance.h"
#include "toolkit/window/uitest/display_server.h"

namespace zivo::desktop {
namespace {

using namespace std::chrono_literals;
using zivo::testing::Child;

// Handles what the bus brought until the scheme is `want` or `limit` passed.
bool Becomes(Appearance& a, ColorScheme want, std::chrono::milliseconds limit = 1s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each round waits at most 20 ms for bus input and then processes, so a scheme that has already
  // arrived is applied within one round.
  while (a.scheme() != want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{a.EventFd(), POLLIN, 0};
    poll(&p, 1, 20);
    a.Process();
  }
  return a.scheme() == want;
}

TEST(Portal, TheSchemeIsReadAtStartAndFollowed) {
  auto bus = zivo::testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  // The first round answers through ReadOne and the second passes --read-only, traced as "Read
  // only", so the fallback to Read is exercised too.
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "Read only" : "ReadOne");
    // The expectations follow these values in order: 2 (light) at start, then 1 (dark) and 0
    // (none) after each SIGUSR1.
    std::vector<std::string> args = {zivo::build_tree::Program("portal-standin"), "2", "1", "0"};
    if (read_only)
      args.insert(args.begin() + 1, "--read-only");
    Child portal(args);
    ASSERT_TRUE(portal.WaitFor("ready"));
    auto appearance = OpenPortalAppearance();
    ASSERT_TRUE(appearance);
    EXPECT_EQ(appearance->scheme(), ColorScheme::light);
    std::vector<ColorScheme> heard;
    // The listener is set after the first read, so heard records only the two later changes.
    appearance->SetListener([&](ColorScheme s) { heard.push_back(s); });

    kill(portal.pid(), SIGUSR1);
    ASSERT_TRUE(portal.WaitFor("changed 1"));
    EXPECT_TRUE(Becomes(*appearance, ColorScheme::dark));
    kill(portal.pid(), SIGUSR1);
    ASSERT_TRUE(portal.WaitFor("changed 0"));
    EXPECT_TRUE(Becomes(*appearance, ColorScheme::none));
    // Each signal gives exactly one notification, and none comes from the start-up read.
    EXPECT_EQ(heard, (std::vector<ColorScheme>{ColorScheme::dark, ColorScheme::none}));
  }
}

TEST(Portal, NoPortalIsNoPreferenceAndNoBusIsNone) {
  auto bus = zivo::testing::StartSessionBus();
  if (!bus)
    GTEST_SKIP() << "dbus-daemon cannot start here";
  const auto start = std::chrono::steady_clock::now();
  auto appearance = OpenPortalAppearance();
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->scheme(), ColorScheme::none);
  // The test expects an absent portal to be noticed well inside the one-second read timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "an absent portal is not waited for";

  // With the address pointing at a path that does not exist, the test expects no appearance at
  // all.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_FALSE(OpenPortalAppearance());
}

TEST(Portal, ValuesBeyondThePortalsThreeAreNoPreference) {
  struct Row {
    std::uint32_t value;
    ColorScheme scheme;
  };
  // 3 lies outside the portal's values and falls to the default case, giving none.
  for (const Row& r : {Row{0, ColorScheme::none}, Row{1, ColorScheme::dark},
                       Row{2, ColorScheme::light}, Row{3, ColorScheme::none}})
    EXPECT_EQ(ColorSchemeOf(r.value), r.scheme) << r.value;
}

}  // namespace
}  // namespace zivo::desktop
