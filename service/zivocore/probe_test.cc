#include "service/zivocore/probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock/fake_clock.h"

namespace zivo::zivocore {
namespace {

using base::Context;
using base::FakeClock;

// Real-time bound on waits for other threads, so a broken test fails instead of hanging.
constexpr auto kWatchdog = std::chrono::seconds(20);

// A scripted probe. Every copy shares one state. The last copy goes when the last probe thread
// let go of its run, and the run frees its probe last, so once Released() is true no thread
// touches the run or the clock any more.
class FakeProbe {
 public:
  // `answer` gets the check's context and the 1-based number of the call.
  explicit FakeProbe(std::function<bool(const Context&, int)> answer)
      : state_(std::make_shared<State>()) {
    state_->answer = std::move(answer);
  }

  Answers answers() {
    ++tokens_;
    return [state = state_, token = std::make_shared<Token>(&gone_)](const Context& ctx,
                                                                     const std::string& url) {
      int call;
      {
        std::lock_guard lock(state->mu);
        call = ++state->calls;
        state->urls.push_back(url);
        state->deadlines.push_back(ctx.Deadline());
      }
      state->cv.notify_all();
      return state->answer(ctx, call);
    };
  }

  bool WaitCalls(int n) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, kWatchdog, [&] { return state_->calls >= n; });
  }
  int calls() {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(state_->mu);
    return state_->urls;
  }
  std::vector<std::optional<base::SteadyTime>> deadlines() {
    std::lock_guard lock(state_->mu);
    return state_->deadlines;
  }
  // Every copy handed out by answers() is gone.
  bool Released() {
    std::unique_lock lock(gone_.mu);
    return gone_.cv.wait_for(lock, kWatchdog, [&] { return gone_.count == tokens_; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    std::vector<std::string> urls;
    std::vector<std::optional<base::SteadyTime>> deadlines;
    std::function<bool(const Context&, int)> answer;
  };
  struct Gone {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  struct Token {
    explicit Token(Gone* g) : gone(g) {}
    ~Token() {
      std::lock_guard lock(gone->mu);
      ++gone->count;
      gone->cv.notify_all();  // under the lock: the waiter may free `gone` once it has it
    }
    Gone* gone;
  };

  std::shared_ptr<State> state_;
  Gone gone_;
  int tokens_ = 0;
};

class ProbeTest : public ::testing::Test {
 protected:
  ProbeOptions Options() {
    ProbeOptions o;
    o.urls = {"http://127.0.0.1:9/a", "http://127.0.0.1:9/b"};
    return o;
  }
  base::Duration Elapsed() const { return clock_.Steady() - start_; }

  // Waits for `f` within the watchdog; cancels the context when it does not end, so the test
  // fails rather than hangs.
  template <class T>
  std::optional<T> Finish(std::future<T>& f) {
    if (f.wait_for(kWatchdog) != std::future_status::ready) {
      cancel_();
      f.wait();
      return std::nullopt;
    }
    return f.get();
  }

  FakeClock clock_;
  const base::SteadyTime start_ = clock_.Steady();
  base::CancelableContext root_ = base::WithCancel(Context::Background(clock_));
  const Context& ctx_ = root_.ctx;
  const base::CancelFunc& cancel_ = root_.cancel;
};

TEST_F(ProbeTest, AFirstRoundSuccessAnswersAtOnce) {
  FakeProbe probe([](const Context&, int) { return true; });
  EXPECT_EQ(DataFlows(ctx_, probe.answers(), Options()), 1);
  EXPECT_TRUE(probe.Released());
  // Each check's limit is 4 s from its start.
  for (const auto& d : probe.deadlines())
    EXPECT_EQ(d, start_ + 4s);
}

TEST_F(ProbeTest, AlwaysFailingEndsWithTheLastResultsNotAtTheLimit) {
  FakeProbe probe([](const Context&, int) { return false; });
  auto flows =
      std::async(std::launch::async, [&] { return DataFlows(ctx_, probe.answers(), Options()); });
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(6s);  // every round has started; 10 s are not reached
  EXPECT_EQ(Finish(flows), 0);
  EXPECT_EQ(Elapsed(), 6s);
  EXPECT_EQ(probe.calls(), 14);
  std::vector<std::string> urls = probe.urls();
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "http://127.0.0.1:9/a"), 7);
  EXPECT_TRUE(probe.Released());
}

TEST_F(ProbeTest, SuccessFromTheThirdRoundAnswersThree) {
  // Rounds 1 and 2 are the first four calls.
  FakeProbe probe([](const Context&, int call) { return call > 4; });
  auto flows =
      std::async(std::launch::async, [&] { return DataFlows(ctx_, probe.answers(), Options()); });
  ASSERT_TRUE(probe.WaitCalls(2));
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(300ms);
  ASSERT_TRUE(probe.WaitCalls(4));
  clock_.Advance(400ms);  // round 3 starts; the clock stays there
  EXPECT_EQ(Finish(flows), 3);
  EXPECT_TRUE(probe.Released());
  EXPECT_EQ(probe.calls(), 6);
}

TEST_F(ProbeTest, RoundsRunInParallelAndTheFirstSuccessWins) {
  // The first round hangs until its checks are cancelled; the second answers.
  FakeProbe probe([](const Context& ctx, int call) {
    if (call <= 2) {
      ctx.Wait();
      return true;  // too late to count
    }
    return true;
  });
  auto flows =
      std::async(std::launch::async, [&] { return DataFlows(ctx_, probe.answers(), Options()); });
  ASSERT_TRUE(probe.WaitCalls(2));
  ASSERT_TRUE(clock_.BlockUntil(3));  // DataFlows and both hanging checks
  clock_.Advance(300ms);
  EXPECT_EQ(Finish(flows), 2);
  EXPECT_TRUE(probe.Released());  // returning cancelled the hanging checks
}

TEST_F(ProbeTest, TheWholeLimitEndsChecksThatNeverAnswer) {
  FakeProbe probe([](const Context& ctx, int) {
    ctx.Wait();
    return false;
  });
  ProbeOptions o = Options();
  o.each = 1h;  // only the whole probe's limit ends them
  auto flows = std::async(std::launch::async, [&] { return DataFlows(ctx_, probe.answers(), o); });
  ASSERT_TRUE(clock_.BlockUntil(3));
  clock_.Advance(6s);
  ASSERT_TRUE(probe.WaitCalls(14));
  clock_.Advance(4s);
  EXPECT_EQ(Finish(flows), 0);
  EXPECT_EQ(Elapsed(), 10s);
  EXPECT_TRUE(probe.Released());
}

TEST_F(ProbeTest, CancellingTheCallerAnswersZero) {
  FakeProbe probe([](const Context& ctx, int) {
    ctx.Wait();
    return true;
  });
  auto flows =
      std::async(std::launch::async, [&] { return DataFlows(ctx_, probe.answers(), Options()); });
  ASSERT_TRUE(clock_.BlockUntil(3));
  cancel_();
  EXPECT_EQ(Finish(flows), 0);
  EXPECT_TRUE(probe.Released());
}

// A check that ends after DataFlows returned still reports into the run's queue and reads its
// context; under ASan this shows that the run outlives DataFlows.
TEST_F(ProbeTest, ACheckOutlivingDataFlowsTouchesNothingFreed) {
  std::promise<void> returned;
  std::shared_future<void> flows_returned = returned.get_future().share();
  FakeProbe probe([flows_returned](const Context& ctx, int call) {
    if (call == 1)
      return true;
    flows_returned.wait();
    return !ctx.Err().has_value();
  });
  EXPECT_EQ(DataFlows(ctx_, probe.answers(), Options()), 1);
  returned.set_value();
  EXPECT_TRUE(probe.Released());
}

TEST_F(ProbeTest, WaitForHandshakeOutcomes) {
  const base::WallTime kHandshake = clock_.Now();
  struct Case {
    const char* name;
    base::Duration handshake_from;  // steady time after the start; max: never
    base::Duration limit;
    bool data;
    base::Duration advance;
    HandshakeResult want;
  };
  constexpr base::Duration kNever = base::Duration::max();
  const std::vector<Case> cases = {
      {"handshake already there", 0s, 5s, true, 0s, {0, {0, 0, 1}}},
      {"handshake at the third poll", 900ms, 5s, true, 900ms, {0, {900, 0, 1}}},
      {"handshake at the last poll still counts", 900ms, 900ms, true, 900ms, {0, {900, 0, 1}}},
      {"no handshake within the limit", kNever, 900ms, true, 1200ms, {1, {}}},
      {"no handshake within 15 s", kNever, 15s, true, 15300ms, {1, {}}},
      {"handshake but no data", 0s, 5s, false, 6s, {2, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::SteadyTime begin = clock_.Steady();
    FakeProbe probe([&](const Context&, int) { return c.data; });
    HandshakeOptions o{.probe = Options()};
    auto reader = [&] {
      return c.handshake_from != kNever && clock_.Steady() - begin >= c.handshake_from
                 ? kHandshake
                 : base::WallTime{};
    };
    auto wait = std::async(std::launch::async, [&] {
      return WaitForHandshake(ctx_, c.limit, reader, probe.answers(), o);
    });
    if (c.advance > 0s) {
      ASSERT_TRUE(clock_.BlockUntil(1));
      clock_.Advance(c.advance);
    }
    auto got = Finish(wait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, c.want.outcome);
    EXPECT_EQ(got->timing, c.want.timing);
    EXPECT_TRUE(probe.Released());
  }
}

TEST_F(ProbeTest, WaitForHandshakeTimesTheCheck) {
  FakeProbe probe([](const Context&, int call) { return call > 2; });
  HandshakeOptions o{.probe = Options()};
  auto wait = std::async(std::launch::async, [&] {
    return WaitForHandshake(
        ctx_, 5s, [&] { return clock_.Now(); }, probe.answers(), o);
  });
  ASSERT_TRUE(probe.WaitCalls(2));
  ASSERT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(300ms);
  auto got = Finish(wait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->outcome, 0);
  EXPECT_EQ(got->timing, (Timing{.HandshakeMs = 0, .CheckMs = 300, .CheckRound = 2}));
  EXPECT_TRUE(probe.Released());
}

TEST_F(ProbeTest, WaitForHandshakeCancelled) {
  struct Case {
    const char* name;
    bool handshake;  // true: cancelled during the data-flow check
  };
  for (const Case c : {Case{"while polling", false}, Case{"while checking", true}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = base::WithCancel(ctx_);
    FakeProbe probe([](const Context& check, int) {
      check.Wait();
      return true;
    });
    HandshakeOptions o{.probe = Options()};
    auto wait = std::async(std::launch::async, [&, ctx = ctx] {
      return WaitForHandshake(
          ctx, 5s, [&] { return c.handshake ? clock_.Now() : base::WallTime{}; }, probe.answers(),
          o);
    });
    ASSERT_TRUE(clock_.BlockUntil(c.handshake ? 3 : 1));
    cancel();
    auto got = Finish(wait);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->outcome, 3);
    EXPECT_EQ(got->timing, Timing{});
    EXPECT_TRUE(probe.Released());
  }
}

TEST(ProbeURLs, Setting) {
  struct Case {
    const char* setting;
    std::vector<std::string> want;
  };
  const std::vector<std::string> defaults = internal::ParseProbeURLs("");
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_NE(defaults[0].substr(0, 20), defaults[1].substr(0, 20));
  for (const std::string& u : defaults) {
    EXPECT_TRUE(u.starts_with("https://")) << u;
    EXPECT_TRUE(u.ends_with("/generate_204")) << u;
  }
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/a,http://127.0.0.1:2/b",
       {"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}},
      {" http://a/x , ,http://b/y ", {"http://a/x", "http://b/y"}},
      {" , ", defaults},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(internal::ParseProbeURLs(c.setting), c.want);
  }
}

}  // namespace
}  // namespace zivo::zivocore
