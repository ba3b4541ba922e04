// A stand-in application for the engine's host: it echoes a value of every kind through the
// host, listens to a three-event stream, calls a method nobody handles, reports its verdict on
// "demo/done" and asks for a frame. Each step prints one line to standard output.
#include <cstdio>
#include <string>

#include "toolkit/engine/app_api.h"
#include "toolkit/engine/channels.h"

namespace {

using namespace zivo::toolkit::engine;

// Flushing after each line lets a process reading the pipe see every step as it happens, even when
// stdout is fully buffered.
void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// One value of each kind, in kind order.
ChannelList EveryKind() {
  // The order must match Kind's enumerators, because Start indexes this list with
  // static_cast<int>(Kind::kCustom).
  return {
      ChannelValue(),
      true,
      std::int32_t{-7},
      std::int64_t{1} << 40,
      0.25,
      "h\xc3\xa9llo",
      std::vector<std::uint8_t>{1, 2, 255},
      std::vector<std::int32_t>{-1, 2},
      std::vector<std::int64_t>{std::int64_t{1} << 33},
      std::vector<double>{1.5, -0.5},
      ChannelList{"a", std::int32_t{1}},
      ChannelMap{{"k", std::int32_t{2}}},
      Custom{std::make_shared<const std::any>(42)},
      std::vector<float>{0.5f},
  };
}

// The steps are chained through callbacks: the echo reply starts Listen, the end or an error of
// the stream calls CallMissing, and its reply sends the verdict and asks for a frame; ok_ gathers
// every check.
class App {
 public:
  // messenger_ is declared before the channels, so it is constructed before they bind to it.
  explicit App(const zivo_app_api* api)
      : api_(api),
        messenger_(api->messenger),
        echo_(messenger_, "demo/echo"),
        events_(messenger_, "demo/events"),
        missing_(messenger_, "demo/missing"),
        done_(messenger_, "demo/done") {}

  void Start() {
    Say("app started");
    echo_.InvokeMethod("echo", EveryKind(), [this](MethodResponse r) {
      ChannelList want = EveryKind();
      want[static_cast<int>(Kind::kCustom)] = ChannelValue();  // the codec carries no custom
      const bool same = r.kind == MethodResponse::Kind::kSuccess && r.value == ChannelValue(want);
      ok_ = ok_ && same;
      Say(same ? "echo ok" : "echo mismatch");
      Listen();
    });
  }

 private:
  void Listen() {
    events_.Listen({}, {
                           .on_event =
                               [this](const ChannelValue& event) {
                                 // Events that are not text are skipped; with "one", "two",
                                 // "three" seen_ becomes "one two three " with its trailing space,
                                 // which on_done compares.
                                 if (const auto* text = event.If<std::string>())
                                   seen_ += *text + " ";
                               },
                           .on_error =
                               [this](const MethodResponse&) {
                                 // An error fails the run but still moves on to CallMissing, so a
                                 // verdict is still sent.
                                 ok_ = false;
                                 Say("events: error");
                                 CallMissing();
                               },
                           .on_done =
                               [this] {
                                 ok_ = ok_ && seen_ == "one two three ";
                                 Say("events: " + seen_ + "end");
                                 CallMissing();
                               },
                       });
  }

  void CallMissing() {
    missing_.InvokeMethod("anything", {}, [this](MethodResponse r) {
      const bool missing = r.kind == MethodResponse::Kind::kNotImplemented;
      ok_ = ok_ && missing;
      Say(missing ? "missing: not implemented" : "missing: answered");
      // The verdict goes without a reply callback.
      done_.InvokeMethod("done", ok_);
      // The frame callback does nothing; the request itself is the last step.
      api_->frames->schedule(
          api_->frames->context, [](void*, std::int64_t) {}, nullptr, nullptr);
    });
  }

  const zivo_app_api* api_;
  Messenger messenger_;
  MethodChannel echo_;
  EventChannel events_;
  MethodChannel missing_;
  MethodChannel done_;
  std::string seen_;
  bool ok_ = true;
};

}  // namespace

// App lives on the heap so it outlives this call; set_dispose hands the host the function that
// deletes it, registered before Start sends anything.
extern "C" ZIVO_APP_EXPORT void zivo_app_main(const zivo_app_api* api, int, const char* const*) {
  auto* app = new App(api);
  api->set_dispose(
      api->context, [](void* self) { delete static_cast<App*>(self); }, app, nullptr);
  app->Start();
}
