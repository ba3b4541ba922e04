// zivo-call: the desktop program's side of the service pipe, for tests and by hand.
//
//   zivo-call CALL [ARGS-JSON]      sends {"id":1,"call":CALL,"args":ARGS} and prints the answer
//   zivo-call --line TEXT ...       sends each TEXT as a line and prints one answer per line
//   zivo-call --watch --line TEXT ...
//                                   sends each TEXT 500 ms after the one before and prints every
//                                   line that comes, answers and events, as it comes
//
// Without --watch event lines are skipped; exit status 0 when every answer is ok, 1 on an answer
// with ok false (a refusal included), a lost connection or no answer within 10 s. With --watch
// the program ends once every line was sent and 2 s passed without a line coming: status 0; a
// lost connection gives 1.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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
};
constexpr auto JsonFields(zivo::base::json::Tag<Incoming>) {
  using zivo::base::json::Field;
  return zivo::base::json::Fields(Field("ok", &Incoming::ok), Field("event", &Incoming::event));
}

constexpr auto kTimeout = std::chrono::seconds(10);
// --watch: the time between two sent lines, and the quiet that ends the watch.
constexpr auto kWatchSpacing = std::chrono::milliseconds(500);
constexpr auto kWatchQuiet = std::chrono::seconds(2);

[[noreturn]] void Usage() {
  std::fputs(
      "usage: zivo-call CALL [ARGS-JSON] | zivo-call [--watch] --line TEXT [--line TEXT]...\n",
      stderr);
  std::exit(2);
}

std::string PipePath() {
  const char* dir = std::getenv("ZIVO_PIPE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/run/zivo") + "/zivo";
}

void PrintLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// --watch: every line that comes is printed at once, in the order it came.
int Watch(zivo::platform::pipe::Conn& conn, const std::vector<std::string>& lines) {
  using Clock = std::chrono::steady_clock;
  size_t sent = 0;
  Clock::time_point next_send = Clock::now();
  Clock::time_point last = next_send;  // the last line sent or received
  std::string buf;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (sent < lines.size() && now >= next_send) {
      if (auto w = conn.Write(lines[sent] + "\n"); !w) {
        fmt::print(stderr, "zivo-call: {}\n", w.error());
        return 1;
      }
      ++sent;
      next_send = now + kWatchSpacing;
      last = now;
      continue;
    }
    const Clock::time_point until = sent < lines.size() ? next_send : last + kWatchQuiet;
    if (sent == lines.size() && now >= until)
      return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    char chunk[65536];
    auto n = conn.ReadFor(chunk, left);
    if (!n) {
      fmt::print(stderr, "zivo-call: {}\n", n.error());
      return 1;
    }
    if (*n == 0) {
      // Nothing before the limit is the wait running out; nothing sooner is the end of input.
      if (Clock::now() < until) {
        fmt::print(stderr, "zivo-call: connection closed\n");
        return 1;
      }
      continue;
    }
    buf.append(chunk, *n);
    for (size_t lf; (lf = buf.find('\n')) != std::string::npos; buf.erase(0, lf + 1))
      PrintLine(std::string_view(buf).substr(0, lf));
    std::fflush(stdout);
    last = Clock::now();
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines;
  bool watch = false;
  if (argc >= 2 && std::string_view(argv[1]) == "--watch") {
    watch = true;
    --argc;
    ++argv;
    if (argc < 2 || std::string_view(argv[1]) != "--line")
      Usage();
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--line") {
    for (int i = 1; i < argc; i += 2) {
      if (std::string_view(argv[i]) != "--line" || i + 1 >= argc)
        Usage();
      lines.emplace_back(argv[i + 1]);
    }
  } else if (argc == 2 || argc == 3) {
    Request req{.id = 1, .call = argv[1]};
    if (argc == 3)
      req.args.bytes = argv[2];
    auto text = zivo::base::json::Write(req);
    if (!text) {
      fmt::print(stderr, "zivo-call: {}\n", text.error());
      return 1;
    }
    lines.push_back(std::move(*text));
  } else {
    Usage();
  }

  auto conn = zivo::platform::pipe::Conn::Dial(PipePath());
  if (!conn) {
    fmt::print(stderr, "zivo-call: {}\n", conn.error());
    return 1;
  }
  if (watch)
    return Watch(**conn, lines);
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
      // A refused caller gets one answer and then the connection goes.
      if (line == R"({"id":0,"ok":false,"error":"denied"})")
        break;
    }
  }
  return status;
}
