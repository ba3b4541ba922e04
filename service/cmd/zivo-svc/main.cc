// zivo-svc: the service "zivo" when systemd starts it, else a small administration tool.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/process/heap.h"
#include "platform/scm/scm.h"
#include "service/engine/probe.h"
#include "service/firewall/firewall.h"
#include "service/svc/install.h"
#include "service/svc/svc.h"

namespace {

[[noreturn]] void Usage() {
  std::fputs(
      "usage: zivo-svc "
      "[install|remove|start|stop|debug|version|firewall-reset|cleanup|cleanup-purge]\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread runs.
  zivo::platform::process::BoundHeap();
  zivo::engine::InitHTTP();
  zivo::svc::Options opt{.Version = ZIVO_VERSION, .Signer = ZIVO_SIGNER};
  if (const char* signer = std::getenv("ZIVO_SIGNER"))
    opt.Signer = signer;

  auto service = zivo::platform::scm::IsService("zivo");
  if (!service) {
    fmt::print(stderr, "{}\n", service.error());
    return 1;
  }
  if (*service) {
    auto status = zivo::svc::Run(false, opt);
    return status ? *status : 1;
  }

  if (argc != 2)
    Usage();
  const std::string_view word = argv[1];
  if (word == "version") {
    fmt::print("{}\n", opt.Version);
    return 0;
  }
  if (word == "debug") {
    auto status = zivo::svc::Run(true, opt);
    if (!status) {
      fmt::print(stderr, "{}: {}\n", word, status.error());
      return 1;
    }
    return 0;
  }
  if (word == "firewall-reset") {
    if (auto done = zivo::firewall::Cleanup(); !done) {
      fmt::print(stderr, "{}: {}\n", word, done.error());
      return 1;
    }
    return 0;
  }
  if (auto done = zivo::svc::RunCommand(word)) {
    if (!*done) {
      fmt::print(stderr, "{}: {}\n", word, done->error());
      return 1;
    }
    return 0;
  }
  Usage();
}
