/*
 * Tests IoWatches through the zivo_io table that a started Engine gives its entry function. They
 * use a non-blocking Unix socket pair and turn the engine's io_context by hand. A last test builds
 * IoWatches on its own. Watcher counts how often its callback runs and how often it is released,
 * which is how each test checks that watches stop and free their callbacks.
 */
#include "toolkit/engine/io_watches.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/clock/fake_clock.h"
#include "toolkit/engine/engine.h"

namespace zivo::toolkit::engine {
namespace {

using namespace std::chrono_literals;

// Set by the engine's entry; SetUp fails if the entry has not run yet.
const zivo_app_api* app = nullptr;
void Entry(const zivo_app_api* api, int, const char* const*) {
  app = api;
}

struct Watcher {
  std::function<void()> on_ready;
  int runs = 0;
  int released = 0;
  static void Run(void* self) {
    auto* w = static_cast<Watcher*>(self);
    ++w->runs;
    if (w->on_ready)
      w->on_ready();
  }
  static void Release(void* self) { ++static_cast<Watcher*>(self)->released; }
};

class IoWatchesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking so that read never stalls a test; a fresh socket can be written at once.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
    engine_ = Engine::Start(Entry, {.clock = &clock_});
    // Runs the engine's first task, the entry, which fills `app`.
    Turn();
    ASSERT_NE(app, nullptr);
    ASSERT_NE(app->io, nullptr);
  }
  void TearDown() override {
    engine_.reset();
    app = nullptr;
    close(fds_[0]);
    close(fds_[1]);
  }
  // Runs what is ready, waiting a little for the reactor.
  void Turn() {
    engine_->io().restart();
    // Runs up to 20 handlers, waiting at most 10 ms for each; a wait that runs nothing ends the
    // loop, and poll then runs whatever is ready without waiting.
    for (int i = 0; i < 20 && engine_->io().run_one_for(10ms) > 0;)
      ++i;
    engine_->io().restart();
    engine_->io().poll();
  }
  std::uint64_t Watch(int fd, zivo_io_event event, Watcher& w) {
    return app->io->watch(app->io->context, fd, event, Watcher::Run, &w, Watcher::Release);
  }

  base::FakeClock clock_;
  std::unique_ptr<Engine> engine_;
  int fds_[2] = {-1, -1};
};

TEST_F(IoWatchesTest, AWatchRemovedInItsOwnCallbackIsReleasedAfterItAndNeverRunsAgain) {
  Watcher w;
  std::uint64_t handle = 0;
  w.on_ready = [&] {
    app->io->unwatch(app->io->context, handle);
    // The running task still holds the entry, so the release has to wait until this callback
    // returns.
    EXPECT_EQ(w.released, 0) << "released inside its own call";
  };
  handle = Watch(fds_[0], ZIVO_IO_READ, w);
  ASSERT_NE(handle, 0u);
  Turn();
  EXPECT_EQ(w.runs, 0) << "nothing to read yet";
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  Turn();
  Turn();  // the byte is still unread: a live watch would run again
  EXPECT_EQ(w.runs, 1);
  // Released once, after the task let go of the entry.
  EXPECT_EQ(w.released, 1);
  app->io->unwatch(app->io->context, handle);  // ended: ignored
  EXPECT_EQ(w.released, 1);
}

TEST_F(IoWatchesTest, ReadAndWriteWatchesOfOneDescriptorAreIndependent) {
  Watcher reader, writer;
  std::uint64_t write_handle = 0;
  writer.on_ready = [&] { app->io->unwatch(app->io->context, write_handle); };
  const std::uint64_t read_handle = Watch(fds_[0], ZIVO_IO_READ, reader);
  write_handle = Watch(fds_[0], ZIVO_IO_WRITE, writer);
  ASSERT_NE(read_handle, 0u);
  ASSERT_NE(write_handle, 0u);
  // The socket has room to write, so the writer fires at once and removes itself; the reader has
  // nothing to read yet.
  Turn();
  EXPECT_EQ(writer.runs, 1);
  EXPECT_EQ(reader.runs, 0);
  reader.on_ready = [&] {
    char c;
    ASSERT_EQ(read(fds_[0], &c, 1), 1);
  };
  // Two bytes and a reader that takes one per run: it runs, re-arms, runs again, then waits on an
  // empty socket.
  ASSERT_EQ(write(fds_[1], "ab", 2), 2);
  Turn();
  EXPECT_EQ(reader.runs, 2) << "level-triggered: once per byte read";
  app->io->unwatch(app->io->context, read_handle);
  EXPECT_EQ(reader.released, 1);
}

TEST_F(IoWatchesTest, NoCallbackRunsAfterTheEngineEnds) {
  Watcher w;
  ASSERT_NE(Watch(fds_[0], ZIVO_IO_READ, w), 0u);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  // Ready, maybe queued as a task, but the engine ends before the task runs.
  engine_->io().restart();
  // poll_one may complete the wait and queue the task; reset then shuts the watches down before
  // that task runs, and the task finds the entry inactive.
  engine_->io().poll_one();
  engine_.reset();
  EXPECT_EQ(w.runs, 0);
  EXPECT_EQ(w.released, 1);
}

TEST(IoWatchesAlone, RefusesBadEventsAndWatchesAfterShutdown) {
  asio::io_context io;
  base::FakeClock clock;
  TaskRunner runner(io, clock);
  IoWatches watches(io, runner);
  Watcher w;
  // Event 3 is neither read nor write, -1 is no descriptor, and after Shutdown even fd 0 is
  // refused.
  EXPECT_EQ(watches.Watch(0, static_cast<zivo_io_event>(3), Watcher::Run, &w, Watcher::Release),
            0u);
  EXPECT_EQ(watches.Watch(-1, ZIVO_IO_READ, Watcher::Run, &w, Watcher::Release), 0u);
  watches.Shutdown();
  EXPECT_EQ(watches.Watch(0, ZIVO_IO_READ, Watcher::Run, &w, Watcher::Release), 0u);
  // Each of the three refusals released its callback, and none ran.
  EXPECT_EQ(w.released, 3);
  EXPECT_EQ(w.runs, 0);
}

}  // namespace
}  // namespace zivo::toolkit::engine
