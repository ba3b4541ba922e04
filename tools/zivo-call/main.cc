// zivo-call: the desktop program's side of the service pipe, for tests and by hand.
//
//   zivo-call CALL [ARGS-JSON]      sends {"id":1,"call":CALL,"args":ARGS} and prints the answer
//   zivo-call --line TEXT ...       sends each TEXT as a line and prints one answer per line
//
// Event lines are skipped. Exit status 0 when every answer is ok; 1 on an answer with ok false
// (a refusal included), a lost connection or no answer within 10 s.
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

[[noreturn]] void Usage() {
  std::fputs("usage: zivo-call CALL [ARGS-JSON] | zivo-call --line TEXT [--line TEXT]...\n",
             stderr);
  std::exit(2);
}

std::string PipePath() {
  const char* dir = std::getenv("ZIVO_PIPE_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/run/zivo") + "/zivo";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines;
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
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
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
