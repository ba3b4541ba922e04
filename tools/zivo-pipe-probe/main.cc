// zivo-pipe-probe [--call NAME [ARGS-JSON]] [--every S] [--watch]
//
// Runs the desktop program's pipe client against the service at $ZIVO_PIPE_DIR/zivo. Once the
// link is up it makes its call (again every S seconds with --every) and prints
//   call <id> <name>            the request went out with that id
//   call refused <name>         it could not be sent
//   reply <id> ok <json>        the service's answer, or
//   reply <id> fail <error>     the call's failure
//   state <text>                every state text the client publishes
// Without --watch it exits after the reply (0 when it was ok, else 1); with --watch it runs until
// it is killed. The client's own diagnostics go to standard error.
#include <asio/io_context.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "desktop/pipe/json.h"
#include "desktop/pipe/pipe_client.h"
#include "toolkit/engine/task_runner.h"
#include "tools/help/help.h"

namespace {

using zivo::desktop::ChannelValue;
using zivo::desktop::PipeClient;
using zivo::toolkit::engine::TaskRunner;

struct Flags {
  std::optional<std::string> call;
  std::optional<ChannelValue> args;
  std::optional<double> every_s;
  bool watch = false;
};

constexpr std::string_view kUsage =
    "usage: zivo-pipe-probe [--call NAME [ARGS-JSON]] [--every S] [--watch]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "zivo-pipe-probe: %s\n%.*s", why, static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

void Say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class Probe {
 public:
  Probe(Flags flags, asio::io_context& io) : flags_(std::move(flags)), io_(io) {}

  int Run() {
    auto client = PipeClient::Start({
        // Every pipe event is followed by a look at the link, which is how the probe learns
        // that it came up.
        .post =
            [this](std::function<void()> task) {
              runner_.Post([this, task = std::move(task)] {
                task();
                AfterPipeEvent();
              });
            },
        .publish_state = [](const std::string& text) { Say("state " + text); },
    });
    if (!client) {
      std::fprintf(stderr, "zivo-pipe-probe: %s\n", client.error().Text().c_str());
      return 1;
    }
    client_ = std::move(*client);
    Sweep();
    auto work = asio::make_work_guard(io_);
    io_.run();
    runner_.Shutdown();
    client_.reset();
    return exit_code_;
  }

 private:
  void Sweep() {
    runner_.PostDelayed(std::chrono::seconds(5), [this] {
      client_->ExpirePendingCalls();
      Sweep();
    });
  }

  void AfterPipeEvent() {
    if (!started_ && client_->link_up()) {
      started_ = true;
      if (flags_.call)
        Call();
    }
    MaybeFinish();
  }

  void Call() {
    const std::int64_t id = client_->next_call_id();
    const std::string name = *flags_.call;
    const bool sent = client_->CallService(
        name, flags_.args,
        [this, id](bool ok, const ChannelValue& result, const std::string& error) {
          Say("reply " + std::to_string(id) +
              (ok ? " ok " + zivo::desktop::ToJson(result) : " fail " + error));
          if (!flags_.watch) {
            replied_ = true;
            exit_code_ = ok ? 0 : 1;
            MaybeFinish();
          }
        });
    Say(sent ? "call " + std::to_string(id) + " " + name : "call refused " + name);
    if (!sent && !flags_.watch) {
      exit_code_ = 1;
      io_.stop();
      return;
    }
    if (flags_.every_s)
      runner_.PostDelayed(std::chrono::duration_cast<zivo::base::Duration>(
                              std::chrono::duration<double>(*flags_.every_s)),
                          [this] { Call(); });
  }

  // Without --watch: done once the probe's own reply came (or, without a call, the link came
  // up) and the client's calls at connect were answered too, so their state line is printed.
  void MaybeFinish() {
    if (flags_.watch || !started_ || client_->pending_calls() != 0)
      return;
    if (flags_.call && !replied_)
      return;
    io_.stop();
  }

  Flags flags_;
  asio::io_context& io_;
  TaskRunner runner_{io_, zivo::base::RealClock()};
  std::unique_ptr<PipeClient> client_;
  bool started_ = false;
  bool replied_ = false;
  int exit_code_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--call") {
      if (++i >= argc)
        return Usage("--call needs a name");
      flags.call = argv[i];
      if (i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--")) {
        flags.args = zivo::desktop::ParseJson(argv[++i]);
        if (!flags.args)
          return Usage("the arguments are not JSON");
      }
    } else if (arg == "--every") {
      if (++i >= argc)
        return Usage("--every needs seconds");
      double s = 0;
      const std::string_view v = argv[i];
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), s);
      if (ec != std::errc() || end != v.data() + v.size() || !(s > 0))
        return Usage("--every needs a positive number of seconds");
      flags.every_s = s;
    } else if (arg == "--watch") {
      flags.watch = true;
    } else {
      return Usage(("unknown argument '" + std::string(arg) + "'").c_str());
    }
  }
  if (flags.every_s && !flags.call)
    return Usage("--every needs --call");
  asio::io_context io;
  return Probe(std::move(flags), io).Run();
}
