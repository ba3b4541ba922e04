// probe-responder: the connectivity-check endpoint of the lab, the stand-in for the public ones
// that the service's data-flow probe asks by default.
//
//   probe-responder --cert PEM --key PEM --listen ADDRESS:PORT
//
// Serves HTTPS on ADDRESS:PORT (a numeric IPv4 address) with the certificate chain and key given:
// GET "/generate_204" answers 204 with no body, any other path 404. Once it listens it prints one
// line "ready https://ADDRESS:PORT/generate_204" on standard output and serves until SIGTERM or
// SIGINT, then exits 0. A bad certificate or an address it cannot listen on exits 1, wrong
// arguments 2.
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "tools/help/help.h"

namespace {

constexpr std::string_view kUsage =
    "usage: probe-responder --cert PEM --key PEM --listen ADDRESS:PORT\n";

struct Args {
  std::string cert, key, host;
  int port = 0;
};

std::optional<Args> Parse(int argc, char** argv) {
  Args a;
  std::string listen;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    std::string* to = flag == "--cert"     ? &a.cert
                      : flag == "--key"    ? &a.key
                      : flag == "--listen" ? &listen
                                           : nullptr;
    if (to == nullptr)
      return std::nullopt;
    *to = argv[i + 1];
  }
  if (argc % 2 != 1 || a.cert.empty() || a.key.empty())
    return std::nullopt;
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return std::nullopt;
  a.host = listen.substr(0, colon);
  const char* begin = listen.data() + colon + 1;
  const char* end = listen.data() + listen.size();
  auto [p, ec] = std::from_chars(begin, end, a.port);
  if (ec != std::errc() || p != end || a.port < 1 || a.port > 65535)
    return std::nullopt;
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  const auto args = Parse(argc, argv);
  if (!args) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  // Before any thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  httplib::SSLServer server(args->cert.c_str(), args->key.c_str());
  if (!server.is_valid()) {
    std::fprintf(stderr, "probe-responder: bad certificate or key\n");
    return 1;
  }
  server.Get("/generate_204",
             [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  if (!server.bind_to_port(args->host, args->port)) {
    std::fprintf(stderr, "probe-responder: cannot listen on %s:%d\n", args->host.c_str(),
                 args->port);
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("ready https://%s:%d/generate_204\n", args->host.c_str(), args->port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  serving.join();
  return 0;
}
