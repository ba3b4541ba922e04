/*
 * Tests resolveCDN with injected resolvers. Literals must never reach the resolver, and the
 * look-up order is checked case by case. One test goes through the system resolver for localhost.
 * The hanging-resolver test drives a fake clock and a cancellable context. It then releases the
 * abandoned worker and waits, through a token captured in the resolver, until the worker's copy is
 * destroyed, so no worker outlives the test's objects.
 */
#include "service/engine/cdn.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock/fake_clock.h"

namespace zivo::engine {
namespace {

using base::IpAddr;

IpAddr A(const char* s) {
  return IpAddr::Parse(s).value();
}

// Tells when the last copy of a resolver is gone, so no worker touches the test any more.
class Released {
 public:
  // The pointer is null but the deleter still runs when the last copy of the token is destroyed,
  // so a resolver that captures the token signals its own end.
  std::shared_ptr<void> Token() {
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard lock(mu_);
      gone_ = true;
      cv_.notify_all();
    });
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    // False when the last copy has not gone within 20 seconds, which fails the test instead of
    // hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return gone_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gone_ = false;
};

TEST(ResolveCDN, LiteralsAnswerThemselves) {
  ResolveOptions o{
      .resolver = [](const std::string& host, bool) -> base::Result<std::vector<IpAddr>> {
        ADD_FAILURE() << "looked up " << host;
        return base::Fail("no");
      }};
  const base::Context ctx = base::Context::Background();
  struct Case {
    const char* host;
    const char* want;
  };
  // The mapped literal is expected back as plain IPv4, like the first case.
  for (const Case& c : {Case{"192.0.2.1", "192.0.2.1"}, Case{"::ffff:192.0.2.1", "192.0.2.1"},
                        Case{"2001:db8::1", "2001:db8::1"}}) {
    SCOPED_TRACE(c.host);
    auto got = resolveCDN(ctx, c.host, o);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, A(c.want));
  }
}

TEST(ResolveCDN, LookUpsInOrder) {
  using Answer = base::Result<std::vector<IpAddr>>;
  struct Case {
    const char* name;
    Answer v4;
    Answer any;
    std::optional<const char*> want;  // none: "can't resolve"
  };
  const std::vector<Case> cases = {
      {"IPv4 first", std::vector{A("198.51.100.1"), A("198.51.100.2")},
       std::vector{A("2001:db8::1")}, "198.51.100.1"},
      {"no IPv4: any family", base::Fail("no such host"), std::vector{A("2001:db8::1")},
       "2001:db8::1"},
      {"an empty answer counts as none", std::vector<IpAddr>{},
       std::vector{A("::ffff:198.51.100.9")}, "198.51.100.9"},
      {"both fail", base::Fail("no such host"), std::vector<IpAddr>{}, std::nullopt},
  };
  const base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared and locked because the resolver runs on the worker thread, while the test reads the
    // calls after resolveCDN returned.
    auto calls = std::make_shared<std::vector<bool>>();
    auto mu = std::make_shared<std::mutex>();
    ResolveOptions o{.resolver = [&c, calls, mu](const std::string& host, bool v4) {
      EXPECT_EQ(host, "cdn.example");
      std::lock_guard lock(*mu);
      calls->push_back(v4);
      return v4 ? c.v4 : c.any;
    }};
    auto got = resolveCDN(ctx, "cdn.example", o);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, A(*c.want));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "can't resolve \"cdn.example\"");
    }
    std::lock_guard lock(*mu);
    // Only the first call is checked: it is always the IPv4-only look-up, and in the "IPv4 first"
    // case it is the only one.
    EXPECT_EQ(calls->front(), true);
  }
}

TEST(ResolveCDN, LocalhostThroughTheSystemResolver) {
  auto got = resolveCDN(base::Context::Background(), "localhost");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, A("127.0.0.1"));
}

// The look-up hangs past the limit: the call gives up on it, and the worker, released later,
// reports into what it shares (under ASan this shows nothing it touches was freed).
TEST(ResolveCDN, AHangingResolverIsAbandonedAtTheLimit) {
  struct Case {
    const char* name;
    bool cancel;  // cancel the caller's context instead of waiting out the limit
  };
  for (const Case c : {Case{"limit", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background(clock));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Released gone;
    // The resolver blocks until released, and its captured token tells when the worker's copy is
    // destroyed.
    ResolveOptions o{.resolver = [released, token = gone.Token()](const std::string&, bool) {
      released.wait();
      return base::Result<std::vector<IpAddr>>(std::vector{A("192.0.2.9")});
    }};
    auto call = std::async(std::launch::async, [&, ctx = ctx] { return resolveCDN(ctx, "x", o); });
    // Time is moved only once the call is waiting on the fake clock.
    ASSERT_TRUE(clock.BlockUntil(1));
    if (c.cancel) {
      cancel();
    } else {
      // The default limit is 5s: one nanosecond short, the call must still be pending, and the
      // last nanosecond ends it.
      clock.Advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
      EXPECT_EQ(call.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      clock.Advance(std::chrono::nanoseconds(1));
    }
    auto got = call.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "can't resolve \"x\"");
    // The worker is released only after the call has failed; clearing the test's own resolver copy
    // leaves the worker's copy as the last holder of the token.
    release.set_value();
    o.resolver = nullptr;
    EXPECT_TRUE(gone.Wait());
  }
}

}  // namespace
}  // namespace zivo::engine
