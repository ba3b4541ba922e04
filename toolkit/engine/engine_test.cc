/*
 * Tests of the engine, most of them driving it in-process: a plain C entry function stands in for
 * the application, records what it sees in the global probe, and a fake clock keeps time fixed.
 * The test thread plays the UI thread, running the engine's io_context by hand so that each step
 * shows which work is a queued task and which is a direct call. The tests check task order, the
 * wait of host frames and store writes for the application's first frame, what destruction runs
 * and releases, the view's buffers, damage and input, lifecycle and exit, descriptor watches and
 * load errors. The last tests go through the C host interface with the stub library from the build
 * tree.
 */
#include "toolkit/engine/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock/fake_clock.h"
#include "base/testing/build_tree.h"
#include "toolkit/engine/channels.h"
#include "toolkit/engine/host_api.h"
#include "toolkit/engine/messenger.h"

namespace zivo::toolkit::engine {
namespace {

using namespace std::chrono_literals;

// What the in-process applications below see and do. The entry is a plain C function, so the
// test hands it this record through a global.
struct Probe {
  // Each string the applications push, in the order their callbacks ran; most tests compare
  // against the whole sequence.
  std::vector<std::string> log;
  std::vector<std::string> argv;
  const zivo_app_api* api = nullptr;
  // Counts release callbacks, so a test can check that each piece of user data was released
  // exactly once.
  int released = 0;
};
Probe* probe = nullptr;

void Note(void* what) {
  probe->log.push_back(static_cast<const char*>(what));
}
void Released(void*) {
  ++probe->released;
}

// The entry only records: it keeps the api table for later use by the test body and schedules
// nothing, so any later entry in the log comes from the test itself.
void RecordingEntry(const zivo_app_api* api, int argc, const char* const* argv) {
  probe->api = api;
  probe->log.push_back("entry");
  for (int i = 0; i < argc; ++i)
    probe->argv.emplace_back(argv[i]);
}

class EngineTest : public ::testing::Test {
 protected:
  // The global is set before any engine starts, because the entry can only run once the test
  // drains the loop.
  void SetUp() override { probe = &probe_; }
  void TearDown() override { probe = nullptr; }

  std::unique_ptr<Engine> Start(zivo_app_entry_fn entry) {
    // The entry receives exactly these arguments, with no program name in front (see
    // EntryIsTheFirstTask).
    return Engine::Start(entry, {.arguments = {"--tray", "x"}, .clock = &clock_});
  }
  static void Drain(Engine& e) {
    // A poll that ran out of work leaves the io_context stopped, and a later poll would return at
    // once; restart clears that so each drain runs every task ready now.
    e.io().restart();
    e.io().poll();
  }

  Probe probe_;
  base::FakeClock clock_;
};

TEST_F(EngineTest, EntryIsTheFirstTask) {
  auto engine = Start(RecordingEntry);
  // Posted after Start but queued behind the entry, which is why the log reads entry first.
  engine->runner().Post([] { probe->log.push_back("host task"); });
  // Start does not call the entry itself; nothing has run until the loop is drained.
  EXPECT_TRUE(probe_.log.empty());
  Drain(*engine);
  EXPECT_EQ(probe_.log, (std::vector<std::string>{"entry", "host task"}));
  EXPECT_EQ(probe_.argv, (std::vector<std::string>{"--tray", "x"}));
  const zivo_app_api* api = probe_.api;
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->struct_size, sizeof(zivo_app_api));
  EXPECT_NE(api->assets, nullptr);
  // The expected value is where the fake clock's wall time starts; advancing the fake clock moves
  // both readings by the same amount.
  EXPECT_EQ(api->clock->epoch_ms(api->clock->context), 1'700'000'000'000);
  const std::int64_t t0 = api->clock->monotonic_ns(api->clock->context);
  clock_.Advance(1500ms);
  EXPECT_EQ(api->clock->monotonic_ns(api->clock->context) - t0, 1'500'000'000);
  EXPECT_EQ(api->clock->epoch_ms(api->clock->context), 1'700'000'001'500);
}

TEST_F(EngineTest, HostFramesWaitForTheApplicationsFirstFrame) {
  auto engine = Start(RecordingEntry);
  Drain(*engine);
  engine->SetNextFrameCallback([] { probe->log.push_back("host frame"); });
  // Before the application has drawn, a redraw produces no frame, so the host callback stays
  // pending.
  engine->ForceRedraw();
  Drain(*engine);
  EXPECT_EQ(probe_.log, (std::vector<std::string>{"entry"}));

  const zivo_frames* frames = probe_.api->frames;
  // A frame callback with user data and a release: after the drain it runs, the pending host
  // callback runs after it, and its data is released once.
  frames->schedule(
      frames->context,
      [](void* what, std::int64_t) { probe->log.push_back(static_cast<const char*>(what)); },
      const_cast<char*>("app frame"), Released);
  Drain(*engine);
  EXPECT_EQ(probe_.log, (std::vector<std::string>{"entry", "app frame", "host frame"}));
  EXPECT_EQ(probe_.released, 1);

  // Once the application has drawn, a redraw is a frame of its own; the callback is one-shot.
  engine->SetNextFrameCallback([] { probe->log.push_back("second host frame"); });
  // Three redraws, but the host callback is one-shot, so it runs a single time; the log then holds
  // entry, app frame, host frame and second host frame.
  engine->ForceRedraw();
  engine->ForceRedraw();
  Drain(*engine);
  engine->ForceRedraw();
  Drain(*engine);
  EXPECT_EQ(probe_.log.back(), "second host frame");
  EXPECT_EQ(probe_.log.size(), 4u);
}

// A store write the start-up asks for waits for the first frame, so the disk does not hold the
// window back; once drawn, writes go as they come.
TEST_F(EngineTest, StoreWritesBeforeTheFirstFrameFollowIt) {
  // mkdtemp writes the generated name into its argument, so the template must be a writable array
  // and not a literal.
  char tmpl[] = "/tmp/zivo-engine-XXXXXX";
  const std::string dir = mkdtemp(tmpl), path = dir + "/prefs.json";
  auto engine = Engine::Start(RecordingEntry, {.clock = &clock_, .prefs_path = path});
  Drain(*engine);
  const zivo_key_value_store* store = probe_.api->key_value_store;
  const zivo_pref_value yes{.type = ZIVO_PREF_BOOL, .boolean = true};
  store->set(store->context, "onboarded", &yes);
  Drain(*engine);
  // The store was set and the loop drained, yet no frame has come, so the write is still held
  // back.
  EXPECT_NE(access(path.c_str(), F_OK), 0) << "written before anything was drawn";

  const zivo_frames* frames = probe_.api->frames;
  // An empty frame, with no user data and no release, is enough to count as the application's
  // first drawing.
  frames->schedule(
      frames->context, [](void*, std::int64_t) {}, nullptr, nullptr);
  Drain(*engine);
  // Draining the first frame also lets the held write through, so the file now exists.
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  store->set(store->context, "language", &yes);
  Drain(*engine);
  // At most 256 bytes are read; the test only needs to find the second key in the file's text.
  std::string text(256, '\0');
  FILE* f = fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  text.resize(fread(text.data(), 1, text.size(), f));
  fclose(f);
  EXPECT_NE(text.find("language"), std::string::npos) << text;
  // The engine goes before the directory, since its destruction flushes the store into that
  // directory.
  engine.reset();
  std::filesystem::remove_all(dir);
}

// An application that leaves something of every sort pending.
void BusyEntry(const zivo_app_api* api, int, const char* const*) {
  probe->api = api;
  api->set_dispose(api->context, Note, const_cast<char*>("dispose"), Released);
  // The fake clock is never advanced in the test that uses this entry, so this timer cannot come
  // due and must be dropped at destruction.
  api->task_runner->post_delayed(api->task_runner->context, 1'000'000'000, Note,
                                 const_cast<char*>("timer ran"), Released);
  api->task_runner->post(api->task_runner->context, Note, const_cast<char*>("task ran"), Released);
  // This call passes no callback and no release, so it adds nothing to the count of released data;
  // only the next handler's release is expected.
  api->messenger->set_handler(api->messenger->context, "app/in", nullptr, nullptr, nullptr);
  api->messenger->set_handler(
      api->messenger->context, "app/in",
      [](void*, const std::uint8_t*, std::size_t, std::uint64_t) {
        probe->log.push_back("handler ran");
      },
      nullptr, Released);
  // Sent to a host handler that never answers, so the reply stays pending until destruction drops
  // it.
  api->messenger->send_with_reply(
      api->messenger->context, "host/silent", nullptr, 0,
      [](void*, const std::uint8_t*, std::size_t) { probe->log.push_back("reply ran"); }, nullptr,
      Released);
  api->frames->schedule(
      api->frames->context, [](void*, std::int64_t) { probe->log.push_back("frame ran"); }, nullptr,
      Released);
}

TEST_F(EngineTest, DestroyDisposesThenDropsEverything) {
  auto engine = Start(BusyEntry);
  Messenger host(engine->messenger());
  // The host keeps the application's request unanswered.
  host.SetHandler("host/silent", [](std::span<const std::uint8_t>, ResponseHandle) {});
  // The entry, its task and the delivery of its request to the host; the frame stays queued.
  engine->io().restart();
  // Three single steps, not a drain, so the scheduled frame is still queued when the engine is
  // destroyed.
  for (int i = 0; i < 3; ++i)
    engine->io().run_one();
  ASSERT_EQ(probe_.log, (std::vector<std::string>{"task ran"}));
  // One reply is pending because the host handler above takes the request but never answers it.
  ASSERT_EQ(engine->bus().pending_replies(), 1u);
  probe_.log.clear();
  const int released_before = probe_.released;  // the task that ran
  engine.reset();
  // Only dispose runs during destruction: the timer, handler, reply and frame are not called.
  EXPECT_EQ(probe_.log, (std::vector<std::string>{"dispose"}));
  // Dispose, timer, handler, reply and frame: each released once, none run.
  EXPECT_EQ(probe_.released - released_before, 5);
}

TEST_F(EngineTest, ViewShowsOnlyWholePresentedFramesOfTheCurrentSize) {
  auto engine = Start(RecordingEntry);
  Drain(*engine);
  const zivo_view_api* view = probe_.api->view;
  view->set_size_handler(
      view->context,
      [](void*, double w, double h, double r) {
        probe->log.push_back(std::to_string(int(w)) + "x" + std::to_string(int(h)) + "@" +
                             std::to_string(int(r)));
      },
      nullptr, nullptr);
  // A logical size of 10 by 5 at ratio 2 gives the application a buffer of 20 by 10 device pixels;
  // with 4-byte pixels a row is 20 × 4 = 80 bytes, the stride checked below.
  engine->SetViewSize(10, 5, 2);
  Drain(*engine);
  EXPECT_EQ(probe_.log.back(), "10x5@2");
  int w = 0, h = 0, stride = 0;
  std::uint32_t* px = view->buffer(view->context, &w, &h, &stride);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 20);
  EXPECT_EQ(h, 10);
  EXPECT_EQ(stride, 80);
  px[0] = 0xFF112233u;
  // Writing into the buffer alone publishes nothing; only present does.
  EXPECT_FALSE(engine->NewestFrame()) << "painted but not presented";
  view->present(view->context);
  // Present copied the pixels out, so this later write does not reach the frame the host reads,
  // which still shows the first value and serial 1.
  px[0] = 0xFF445566u;  // the next frame, half painted
  auto frame = engine->NewestFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->pixels[0], 0xFF112233u);
  EXPECT_EQ(frame->serial, 1u);
  // A new size drops the old frame; the same size again changes nothing.
  engine->SetViewSize(10, 5, 2);
  EXPECT_TRUE(engine->NewestFrame());
  engine->SetViewSize(4, 4, 1);
  EXPECT_FALSE(engine->NewestFrame());
  Drain(*engine);
  // The repeated 10x5@2 was not sent again: the application heard of each distinct size once.
  EXPECT_EQ(probe_.log, (std::vector<std::string>{"entry", "10x5@2", "4x4@1"}));
}

TEST_F(EngineTest, InputCursorTextInputAndDamageTravelBetweenHostAndApplication) {
  auto engine = Start(RecordingEntry);
  Drain(*engine);
  const zivo_view_api* view = probe_.api->view;
  view->set_input_handler(
      view->context,
      [](void*, const zivo_input_event* e) {
        probe->log.push_back(std::string("input ") + std::to_string(e->kind) + " " + e->key + " " +
                             std::to_string(int(e->x)) + " " + std::to_string(e->modifiers));
      },
      nullptr, nullptr);
  std::vector<std::string> host;
  engine->SetViewHost({.cursor = [&](int c) { host.push_back("cursor " + std::to_string(c)); },
                       .text_input =
                           [&](std::optional<std::array<double, 4>> r) {
                             host.push_back(r ? "text at " + std::to_string(int((*r)[0]))
                                              : "text off");
                           },
                       .clipboard_get = [] { return std::string("copied"); },
                       .clipboard_set =
                           [&](std::string_view t) {
                             host.push_back("set " + std::string(t));
                             return true;
                           }});
  const std::size_t before = probe_.log.size();
  engine->SendInput(
      {.kind = ZIVO_INPUT_KEY_DOWN, .x = 7, .key = "Enter", .modifiers = ZIVO_MOD_CTRL});
  EXPECT_EQ(probe_.log.size(), before) << "input is a task, not a call";
  view->set_cursor(view->context, ZIVO_CURSOR_IBEAM);
  // The caret's first coordinate, 12, is the number the host hook reports.
  view->set_text_input(view->context, true, 12, 3, 1, 16);
  EXPECT_TRUE(host.empty()) << "the host hears of them in tasks";
  Drain(*engine);
  EXPECT_EQ(probe_.log.back(), "input 5 Enter 7 1");
  EXPECT_EQ(host, (std::vector<std::string>{"cursor 2", "text at 12"}));
  char buf[16];
  // The host hook's six-character text is copied into the application's buffer and its length
  // returned.
  EXPECT_EQ(view->clipboard_get(view->context, buf, sizeof buf), 6u);
  EXPECT_EQ(std::string(buf, 6), "copied");
  EXPECT_TRUE(view->clipboard_set(view->context, "x", 1));

  // A frame presented with damage copies and reports only those boxes.
  engine->SetViewSize(4, 2, 1);
  Drain(*engine);
  int w = 0, h = 0, stride = 0;
  std::uint32_t* px = view->buffer(view->context, &w, &h, &stride);
  ASSERT_NE(px, nullptr);
  view->present(view->context);
  // The first present after a new size reports the whole view as damaged.
  EXPECT_TRUE(engine->TakeDamage().all);
  px[1] = 0xFF0000FFu;  // inside the box
  px[7] = 0xFF00FF00u;  // outside: not shown yet
  // The box covers only the pixel at index 1 of the first row, so that pixel is the one copied to
  // the frame.
  const std::int32_t box[] = {1, 0, 2, 1};
  view->present_damage(view->context, box, 1);
  const Engine::Damage d = engine->TakeDamage();
  EXPECT_FALSE(d.all);
  EXPECT_EQ(d.boxes, (std::vector<std::array<int, 4>>{{1, 0, 2, 1}}));
  EXPECT_EQ(engine->NewestFrame()->pixels[1], 0xFF0000FFu);
  // Index 7 keeps the value the whole present copied, since the damaged present did not cover it.
  EXPECT_EQ(engine->NewestFrame()->pixels[7], 0u);
}

TEST_F(EngineTest, LifecycleStatesAndTheExitQuestion) {
  auto engine = Start(RecordingEntry);
  Drain(*engine);
  std::vector<std::string> answers;
  auto ask = [&] {
    engine->RequestExit([&](bool allowed) { answers.push_back(allowed ? "allowed" : "refused"); });
    Drain(*engine);
  };
  // With no exit handler the answer is allowed.
  ask();  // no handler
  const zivo_lifecycle* life = probe_.api->lifecycle;
  life->set_listener(
      life->context, [](void*, const char* state) { probe->log.push_back(state); }, nullptr,
      nullptr);
  // Static, so the lambda below captures nothing and can be passed as a C function pointer.
  static bool allow = false;
  life->set_exit_handler(
      life->context, [](void*) { return allow; }, nullptr, Released);
  ask();
  allow = true;
  ask();
  EXPECT_EQ(answers, (std::vector<std::string>{"allowed", "refused", "allowed"}));
  for (const char* state : {"resumed", "resumed", "inactive", "hidden", "detached"})
    engine->SetLifecycleState(state);
  Drain(*engine);
  EXPECT_EQ(probe_.log,
            (std::vector<std::string>{"entry", "resumed", "inactive", "hidden", "detached"}));
  engine.reset();
  // The exit handler's release is the only one given, and destruction calls it.
  EXPECT_EQ(probe_.released, 1);
}

TEST_F(EngineTest, WatchedDescriptorRunsItsCallbackWhileReadable) {
  auto engine = Start(RecordingEntry);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int runs = 0;
  std::string got;
  const int id = engine->WatchFd(fds[0], [&] {
    ++runs;
    char c;
    // Reading one byte a run leaves the other in the pipe, so the level-triggered watch must fire
    // again.
    if (read(fds[0], &c, 1) == 1)  // one byte a run: the rest must wake it again
      got += c;
  });
  auto run_for = [&](int n) {
    engine->io().restart();
    for (int i = 0; i < n; ++i)
      engine->io().run_one_for(std::chrono::milliseconds(200));
  };
  run_for(1);  // the entry
  ASSERT_EQ(write(fds[1], "ab", 2), 2);
  // Each readable wake posts the callback as a separate task, so two bytes take four steps.
  run_for(4);  // wake, task, wake, task
  EXPECT_EQ(got, "ab");
  engine->UnwatchFd(id);
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  run_for(2);
  // After UnwatchFd the new byte is never read and the callback count stays at two.
  EXPECT_EQ(got, "ab");
  EXPECT_EQ(runs, 2);
  close(fds[0]);
  close(fds[1]);
}

TEST(EngineLoad, ReportsTheLoadersReason) {
  auto missing = Engine::Load({.library = "/nonexistent.so"});
  ASSERT_FALSE(missing.has_value());
  // The loader's own message follows the dlopen prefix unchanged.
  EXPECT_EQ(missing.error().Text(),
            "dlopen: /nonexistent.so: cannot open shared object file: No such file or directory");
  auto no_entry = Engine::Load(
      {.library = zivo::build_tree::Program("data/stub-app.so"), .entrypoint = "no_such_entry"});
  ASSERT_FALSE(no_entry.has_value());
  EXPECT_TRUE(no_entry.error().Text().starts_with("dlsym no_such_entry: "))
      << no_entry.error().Text();
}

// What the host side of RunStub saw, checked by the tests after the loop returns.
struct Seen {
  zivo_engine_ref engine;
  ChannelValue echoed;
  ChannelValue done;
  bool frame = false;
};

// Answers the stub's channels as the demo host does and runs the loop until the first frame. The
// channels go before the engine does.
void RunStub(zivo_view_controller_ref controller, Seen& seen) {
  zivo_engine_ref engine = seen.engine;
  Messenger messenger(zivo_engine_get_messenger(engine));
  MethodChannel echo(messenger, "demo/echo");
  echo.SetMethodCallHandler([&](const MethodCall& call, std::unique_ptr<MethodResult> r) {
    seen.echoed = call.arguments;
    r->Success(call.arguments);
  });
  EventChannel events(messenger, "demo/events");
  events.SetStreamHandler({.on_listen = [](const ChannelValue&, std::unique_ptr<EventSink> s) {
    s->Success("one");
    s->Success("two");
    s->Success("three");
    s->EndOfStream();
  }});
  MethodChannel done(messenger, "demo/done");
  done.SetMethodCallHandler(
      [&](const MethodCall& call, std::unique_ptr<MethodResult>) { seen.done = call.arguments; });
  // The first frame marks the run done and quits the loop, which is what lets zivo_engine_run
  // return.
  zivo_engine_set_next_frame_callback(
      engine,
      [](void* s) {
        static_cast<Seen*>(s)->frame = true;
        zivo_engine_quit(static_cast<Seen*>(s)->engine);
      },
      &seen);
  zivo_view_controller_force_redraw(controller);
  // The watchdog quits the loop and fails the test if no first frame arrives, so a stuck
  // application cannot hang the run.
  Tasks(zivo_engine_get_task_runner(engine)).PostDelayed(30s, [engine] {
    ADD_FAILURE() << "watchdog: no first frame";
    zivo_engine_quit(engine);
  });

  testing::internal::CaptureStdout();
  zivo_engine_run(engine);
  const std::string out = testing::internal::GetCapturedStdout();
  // These lines are what the stub application prints as it calls the channels answered above.
  EXPECT_EQ(out, "app started\necho ok\nevents: one two three end\nmissing: not implemented\n");
}

// The stub application through the C interface, as a host drives it.
TEST(EngineHost, RunsTheStubApplication) {
  zivo_project_ref project = zivo_project_create(
      "data/assets", "data/icudtl.dat", zivo::build_tree::Program("data/stub-app.so").c_str());
  const char* args[] = {"--tray"};
  zivo_project_set_arguments(project, 1, args);
  zivo_view_controller_ref controller = zivo_view_controller_create(800, 600, project);
  // The project is destroyed right after the controller is made; the engine still runs it below.
  zivo_project_destroy(project);
  zivo_engine_ref engine = zivo_view_controller_get_engine(controller);
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(zivo_view_controller_get_view(controller), nullptr);
  int w = 0, h = 0;
  zivo_view_get_size(zivo_view_controller_get_view(controller), &w, &h);
  EXPECT_EQ(w, 800);
  EXPECT_EQ(h, 600);
  int64_t result = 0;
  // A null window event is reported as not handled.
  EXPECT_FALSE(zivo_view_controller_handle_window_event(controller, nullptr, &result));
  zivo_plugin_registrar_ref registrar = zivo_engine_get_plugin_registrar(engine, "url");
  // Asking twice for the same plugin name gives the same registrar.
  EXPECT_EQ(registrar, zivo_engine_get_plugin_registrar(engine, "url"));
  EXPECT_EQ(zivo_plugin_registrar_get_messenger(registrar), zivo_engine_get_messenger(engine));

  Seen seen{engine};
  RunStub(controller, seen);
  EXPECT_TRUE(seen.frame);
  EXPECT_EQ(seen.done, ChannelValue(true));
  ASSERT_TRUE(seen.echoed.Is<ChannelList>());
  // The expected size is the length of the list the stub sends on the echo channel; the host
  // returns it unchanged.
  EXPECT_EQ(seen.echoed.Get<ChannelList>().size(), 14u);
  zivo_view_controller_destroy(controller);
}

// Loaded ahead on the project's thread, the library runs as one loaded by the controller; a
// project preloaded and dropped without a controller lets its load finish and go.
TEST(EngineHost, APreloadedLibraryRunsAsOneLoadedByTheController) {
  zivo_project_ref dropped =
      zivo_project_create("", "", zivo::build_tree::Program("data/stub-app.so").c_str());
  // Destroyed straight after preload: the load finishes on its own and nothing else uses this
  // project.
  zivo_project_preload(dropped);
  zivo_project_destroy(dropped);

  zivo_project_ref project = zivo_project_create(
      "data/assets", "data/icudtl.dat", zivo::build_tree::Program("data/stub-app.so").c_str());
  zivo_project_preload(project);
  zivo_project_preload(project);  // once is enough
  zivo_view_controller_ref controller = zivo_view_controller_create(800, 600, project);
  zivo_project_destroy(project);
  zivo_engine_ref engine = zivo_view_controller_get_engine(controller);
  ASSERT_NE(engine, nullptr);
  Seen seen{engine};
  RunStub(controller, seen);
  EXPECT_TRUE(seen.frame);
  EXPECT_EQ(seen.done, ChannelValue(true));
  zivo_view_controller_destroy(controller);
}

TEST(EngineHost, AMissingLibraryGivesNoEngine) {
  // Both paths, preloaded and loaded by the controller, must fail the same way.
  for (const bool preload : {false, true}) {
    SCOPED_TRACE(preload ? "preloaded" : "loaded by the controller");
    zivo_project_ref project = zivo_project_create("", "", "/nonexistent.so");
    if (preload)
      zivo_project_preload(project);
    // The loader's failure is reported on stderr, which is captured to check its text.
    testing::internal::CaptureStderr();
    zivo_view_controller_ref controller = zivo_view_controller_create(10, 10, project);
    const std::string err = testing::internal::GetCapturedStderr();
    // The failure leaves the controller without an engine or a view, yet it is still destroyed
    // normally.
    EXPECT_EQ(zivo_view_controller_get_engine(controller), nullptr);
    EXPECT_EQ(zivo_view_controller_get_view(controller), nullptr);
    EXPECT_NE(err.find("/nonexistent.so: cannot open shared object file"), std::string::npos)
        << err;
    zivo_view_controller_destroy(controller);
    zivo_project_destroy(project);
  }
}

}  // namespace
}  // namespace zivo::toolkit::engine
