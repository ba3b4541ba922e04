// zivo-ui-probe: asks the running app what its window shows, for scripts that drive it.
//
//   zivo-ui-probe [--wait] [--timeout S] REQUEST...
//
// The words of REQUEST, joined by spaces, are one request of the app's UI probe ("rect KEY",
// "text KEY", "find TEXT", "find-key TEXTKEY") on the socket that ZIVO_UI_PROBE names; the
// answer is printed. --wait asks again every 100 ms while the socket is not there yet or the
// answer is "none", for S seconds at most (default 10). Exit status 0 for an answer, 1 for a
// time-out, an unreachable app or an "error: " answer, 2 for a usage error.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/help/help.h"

namespace {

constexpr std::string_view kUsage = "usage: zivo-ui-probe [--wait] [--timeout S] REQUEST...\n";

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

// One request and its answer line, or none when the app cannot be reached.
std::optional<std::string> ask(const std::string& path, const std::string& request) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    return std::nullopt;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::nullopt;
  std::optional<std::string> answer;
  const std::string line = request + '\n';
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      if (const std::size_t nl = got.find('\n'); nl != std::string::npos) {
        answer = got.substr(0, nl);
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  bool wait = false;
  double timeout = 10;
  std::string request;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (request.empty() && a == "--wait") {
      wait = true;
    } else if (request.empty() && a == "--timeout") {
      if (++i >= argc)
        return usage();
      char* end = nullptr;
      timeout = std::strtod(argv[i], &end);
      if (*end || !(timeout > 0) || timeout > 86400)
        return usage();
    } else {
      if (!request.empty())
        request += ' ';
      request += a;
    }
  }
  const char* path = std::getenv("ZIVO_UI_PROBE");
  if (request.empty() || !path || !*path)
    return usage();
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  for (;;) {
    const std::optional<std::string> answer = ask(path, request);
    if (answer && answer->starts_with("error: ")) {
      std::fprintf(stderr, "zivo-ui-probe: %s\n", answer->c_str());
      return 1;
    }
    if (answer && (!wait || *answer != "none")) {
      std::printf("%s\n", answer->c_str());
      return 0;
    }
    if (!wait || std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "zivo-ui-probe: %s: %s\n", request.c_str(),
                   answer ? "none within the time" : "no app answers on the probe's socket");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
