// zivo-call: the desktop program's side of the service pipe, for tests and by hand; --help
// below says what it takes and does.
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format/format.h"
#include "base/json/json.h"
#include "platform/pipe/pipe.h"

namespace {

struct Request {
  int64_t id = 0;
  std::string call;
  zivo::base::json::Raw args;
};
constexpr auto JsonFields(zivo::base::json::Tag<Request>) {
  using zivo::base::json::Field;
  return zivo::base::json::Fields(Field("id", &Request::id), Field("call", &Request::call),
                                  Field("args", &Request::args, zivo::base::json::kOmitEmpty));
}

// What tells an answer from an event.
struct Incoming {
  std::optional<bool> ok;
  std::optional<std::string> event;
  std::optional<std::string> error;
};
constexpr auto JsonFields(zivo::base::json::Tag<Incoming>) {
  using zivo::base::json::Field;
  return zivo::base::json::Fields(Field("ok", &Incoming::ok), Field("event", &Incoming::event),
                                  Field("error", &Incoming::error));
}

// A "state" event's value.
struct Event {
  std::string event;
  std::optional<std::string> value;
};
constexpr auto JsonFields(zivo::base::json::Tag<Event>) {
  using zivo::base::json::Field;
  return zivo::base::json::Fields(Field("event", &Event::event), Field("value", &Event::value));
}

constexpr auto kTimeout = std::chrono::seconds(10);
// --watch: the time between two sent lines, and the quiet that ends the watch.
constexpr auto kWatchSpacing = std::chrono::milliseconds(500);
constexpr auto kWatchQuiet = std::chrono::seconds(2);
// --until: how long to wait for the event when no --timeout is given.
constexpr double kUntilTimeoutSeconds = 60;

constexpr std::string_view kUsage =
    "usage: zivo-call CALL [ARGS-JSON]\n"
    "       zivo-call --line TEXT [--line TEXT]...\n"
    "       zivo-call --watch [--until TEXT [--timeout S]] [--line TEXT]...\n";

constexpr std::string_view kHelp =
    "Talks to zivo-svc through its pipe, the socket $ZIVO_PIPE_DIR/zivo (default\n"
    "/run/zivo/zivo), as the desktop program does.\n"
    "  CALL [ARGS-JSON]  send {\"id\":1,\"call\":CALL,\"args\":ARGS-JSON} and print the answer:\n"
    "                    zivo-call getState, zivo-call setKillSwitch '{\"on\":true}'\n"
    "  --line TEXT       send TEXT as a request line as it is; one answer is printed per line\n"
    "  --watch           print every line that comes, answers and events, as it comes; send\n"
    "                    each --line 500 ms after the one before; end 2 s after the last line\n"
    "                    sent or received\n"
    "  --until TEXT      with --watch: end instead once a state event of value TEXT (or TEXT:\n"
    "                    and a code, so error matches error:errNoResponse) came and every\n"
    "                    line sent has its answer (exit 0); lines not sent by then are not sent\n"
    "  --timeout S       with --until: exit 1 when that did not happen within S seconds\n"
    "                    (default 60)\n"
    "  -h, --help        print this help\n"
    "  --version         print the version\n"
    "Without --watch event lines are skipped. Exit status: 0 when every answer is ok; 1 on an\n"
    "answer with ok false, a lost connection, no answer within 10 s or no service; 2 on wrong\n"
    "arguments.\n";

[[noreturn]] void Usage(std::string_view why = {}) {
  if (!why.empty())
    fmt::print(stderr, "zivo-call: {}\n", why);
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  std::fputs("try zivo-call --help\n", stderr);
  std::exit(2);
}

void Help() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
}

// What --watch is told to wait for.
struct Until {
  std::string value;
  std::chrono::steady_clock::duration timeout{};
};

const char* PipeDirSetting() {
  const char* dir = std::getenv("ZIVO_PIPE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

std::string PipePath() {
  const char* dir = PipeDirSetting();
  return std::string(dir != nullptr ? dir : "/run/zivo") + "/zivo";
}

// A pipe that is not there, or that nobody listens on, is the usual first mistake: the service
// is not running, or runs with another ZIVO_PIPE_DIR.
void DialFailed(const zivo::base::Error& err) {
  fmt::print(stderr, "zivo-call: {}\n", err);
  const auto code = err.Code();
  if (code != ENOENT && code != ECONNREFUSED)
    return;
  const char* dir = PipeDirSetting();
  fmt::print(stderr, "zivo-call: is zivo-svc running? (it serves $ZIVO_PIPE_DIR/zivo; {})\n",
             dir != nullptr ? fmt::format("ZIVO_PIPE_DIR is {}", dir)
                            : std::string("ZIVO_PIPE_DIR is not set: /run/zivo"));
}

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// A state's value, or its kind before the code: the error states are "error:<code>".
bool IsStateEvent(std::string_view line, const std::string& value) {
  Event e;
  if (!zivo::base::json::Read(line, e) || e.event != "state" || !e.value)
    return false;
  return *e.value == value || e.value->starts_with(value + ":");
}

// --watch: every line that comes is printed at once, in the order it came. With --until the
// answers of the lines sent still count after the event: a call's own answer may come after the
// state event it causes, as "disconnect"'s does.
int Watch(zivo::platform::pipe::Conn& conn, const std::vector<std::string>& lines,
          const std::optional<Until>& until) {
  using Clock = std::chrono::steady_clock;
  size_t sent = 0;
  Clock::time_point next_send = Clock::now();
  Clock::time_point last = next_send;  // the last line sent or received
  size_t answers = 0;
  bool arrived = false;  // the state event of --until came
  const Clock::time_point give_up = until ? next_send + until->timeout : Clock::time_point::max();
  std::string buf;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (until && now >= give_up) {
      if (arrived)
        fmt::print(stderr, "zivo-call: state {} came, but not every answer within {}\n",
                   zivo::base::Quote(until->value), zivo::base::FormatDuration(until->timeout));
      else
        fmt::print(stderr, "zivo-call: no state {} within {}\n", zivo::base::Quote(until->value),
                   zivo::base::FormatDuration(until->timeout));
      return 1;
    }
    if (!arrived && sent < lines.size() && now >= next_send) {
      if (auto w = conn.Write(lines[sent] + "\n"); !w) {
        fmt::print(stderr, "zivo-call: {}\n", w.error());
        return 1;
      }
      ++sent;
      next_send = now + kWatchSpacing;
      last = now;
      continue;
    }
    // The next thing to do: send a line, give up waiting for the event, or end in the quiet.
    Clock::time_point wake = sent < lines.size() ? next_send : last + kWatchQuiet;
    if (until)
      wake = !arrived && sent < lines.size() ? std::min(next_send, give_up) : give_up;
    if (!until && sent == lines.size() && now >= wake)
      return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    char chunk[65536];
    auto n = conn.ReadFor(chunk, left);
    if (!n) {
      fmt::print(stderr, "zivo-call: {}\n", n.error());
      return 1;
    }
    if (*n == 0) {
      // Nothing before the limit is the wait running out; nothing sooner is the end of input.
      if (Clock::now() < wake) {
        fmt::print(stderr, "zivo-call: connection closed\n");
        return 1;
      }
      continue;
    }
    buf.append(chunk, *n);
    for (size_t lf; (lf = buf.find('\n')) != std::string::npos; buf.erase(0, lf + 1)) {
      const std::string_view line = std::string_view(buf).substr(0, lf);
      PrintLine(line);
      Incoming in;
      if (zivo::base::json::Read(line, in) && in.ok)
        ++answers;
      if (until && IsStateEvent(line, until->value))
        arrived = true;
    }
    std::fflush(stdout);
    if (arrived && answers >= sent)
      return 0;
    last = Clock::now();
  }
}

// A count of seconds above 0, such as "30" or "0.5".
std::optional<std::chrono::steady_clock::duration> Seconds(const char* text) {
  char* end = nullptr;
  errno = 0;
  const double s = std::strtod(text, &end);
  // Below a year, so the count fits a duration of the steady clock.
  if (end == text || *end != '\0' || errno != 0 || !(s > 0) || s > 366 * 86400.0)
    return std::nullopt;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(s));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines;
  bool watch = false;
  std::optional<std::string> until_value;
  std::optional<std::chrono::steady_clock::duration> timeout;
  const std::string_view first = argc >= 2 ? argv[1] : "";
  if (first == "--help" || first == "-h") {
    Help();
    return 0;
  }
  if (first == "--version" && argc == 2) {
    std::printf("%s\n", ZIVO_VERSION);
    return 0;
  }
  if (first.starts_with('-') && first != "--watch" && first != "--line")
    Usage(fmt::format("unknown option '{}'", first));
  if (first == "--watch" || first == "--line") {
    for (int i = 1; i < argc; ++i) {
      const std::string_view flag = argv[i];
      if (flag == "--watch" && !watch) {
        watch = true;
        continue;
      }
      if (flag != "--line" && flag != "--until" && flag != "--timeout")
        Usage(fmt::format("unknown option '{}'", flag));
      if (i + 1 >= argc)
        Usage(fmt::format("option '{}' needs a value", flag));
      const char* value = argv[++i];
      if (flag == "--line") {
        lines.emplace_back(value);
      } else if (flag == "--until" && !until_value) {
        until_value = value;
      } else if (flag == "--timeout" && !timeout) {
        timeout = Seconds(value);
        if (!timeout)
          Usage(fmt::format("--timeout {}: not a number of seconds above 0", value));
      } else {
        Usage(fmt::format("option '{}' given twice", flag));
      }
    }
    // Lines without --watch; --until only with it; --timeout only with --until.
    if (until_value && !watch)
      Usage("--until needs --watch");
    if (timeout && !until_value)
      Usage("--timeout needs --until");
    if (lines.empty() && !until_value)
      Usage("--watch needs a --line or --until");
  } else if (argc == 2 || argc == 3) {
    Request req{.id = 1, .call = argv[1]};
    if (argc == 3) {
      // Checked as a value of its own, so the mistake is said in the reader's words alone.
      if (auto valid = zivo::base::json::Read(argv[2], req.args); !valid) {
        std::string why = valid.error().Text();
        if (why.starts_with("json: "))
          why.erase(0, 6);
        Usage(fmt::format("ARGS-JSON {} is not JSON: {}", zivo::base::Quote(argv[2]), why));
      }
    }
    auto text = zivo::base::json::Write(req);
    if (!text)
      Usage(fmt::format("ARGS-JSON {} is not JSON: {}", zivo::base::Quote(argv[2]), text.error()));
    lines.push_back(std::move(*text));
  } else {
    Usage(argc > 3 ? fmt::format("'{}' is one argument too many", argv[3]) : std::string());
  }
  std::optional<Until> until;
  if (until_value) {
    until = Until{
        .value = *until_value,
        .timeout = timeout.value_or(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(kUntilTimeoutSeconds)))};
  }

  auto conn = zivo::platform::pipe::Conn::Dial(PipePath());
  if (!conn) {
    DialFailed(conn.error());
    return 1;
  }
  if (watch)
    return Watch(**conn, lines, until);
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  if (auto w = (*conn)->Write(out); !w) {
    fmt::print(stderr, "zivo-call: {}\n", w.error());
    return 1;
  }

  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::string buf;
  int status = 0;
  for (size_t answers = 0; answers < lines.size();) {
    size_t lf = buf.find('\n');
    if (lf == std::string::npos) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      char chunk[65536];
      auto n = left.count() > 0 ? (*conn)->ReadFor(chunk, left) : zivo::base::Result<size_t>(0);
      if (!n || *n == 0) {
        const bool late = std::chrono::steady_clock::now() >= deadline;
        fmt::print(stderr, "zivo-call: {}\n",
                   !n     ? n.error().Text()
                   : late ? "no answer within 10s"
                          : "connection closed");
        return 1;
      }
      buf.append(chunk, *n);
      continue;
    }
    std::string line = buf.substr(0, lf);
    buf.erase(0, lf + 1);
    Incoming in;
    (void)zivo::base::json::Read(line, in);
    if (in.event)
      continue;
    PrintLine(line);
    ++answers;
    if (in.ok != true) {
      status = 1;
      // The service's text is the pipe's own and names nothing.
      if (in.error == "unknown call" && !first.starts_with('-'))
        fmt::print(stderr, "zivo-call: the service has no call {} (calls match exactly)\n",
                   zivo::base::Quote(first));
      // The service names the first field it refuses, which for a hand-written object is seldom
      // the point: connect takes a whole server description.
      if (first == "connect" && in.error && !in.error->empty())
        fmt::print(stderr,
                   "zivo-call: connect takes a server's whole arguments (host, port, "
                   "serverPublicKey, clientAddress, ...); a lab writes them to "
                   "/run/zivo-lab/ID/connect.json\n");
      // A refused caller gets one answer and then the connection goes.
      if (line == R"({"id":0,"ok":false,"error":"denied"})")
        break;
    }
  }
  return status;
}
