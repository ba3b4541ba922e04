// zivo-svc: the service "zivo" when systemd starts it, else a small administration tool.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/process/heap.h"
#include "platform/process/identity.h"
#include "platform/scm/scm.h"
#include "service/engine/probe.h"
#include "service/svc/install.h"
#include "service/svc/svc.h"

namespace {

// The words of the command line, in the order the usage lists them, each with its line of help.
struct Word {
  std::string_view name;
  std::string_view help;
  bool root = true;
};
constexpr Word kWords[] = {
    {"install",
     "register the service \"zivo\" (a systemd unit) and its event-log source; needs root"},
    {"remove",
     "stop and delete the service, its event-log source and kill-switch rules; needs root"},
    {"start", "start the service; needs root"},
    {"stop", "stop the service and wait until it stopped (at most 20 s); needs root"},
    {"debug", "run the service here until Ctrl-C, its events on standard output; needs root"},
    {"version", "print this build's version", false},
    {"firewall-reset", "remove every kill-switch rule; needs root"},
    {"cleanup", "remove what the service left behind but the device key and API seed; needs root"},
    {"cleanup-purge", "the same, the device key and API seed included; needs root"},
    {"firewall-restore",
     "put the stored persistent kill-switch rules in force and nothing else (run at boot by "
     "zivo-firewall.service); needs root"},
};

std::string UsageLine() {
  std::string line = "usage: zivo-svc [";
  for (const Word& w : kWords) {
    if (&w != kWords)
      line += '|';
    line += w.name;
  }
  return line + "]";
}

[[noreturn]] void Usage() {
  fmt::print(stderr, "{}\ntry zivo-svc --help\n", UsageLine());
  std::exit(2);
}

const Word* Find(std::string_view name) {
  for (const Word& w : kWords)
    if (w.name == name)
      return &w;
  return nullptr;
}

// What --help prints: the usage, and a line per word.
void Help() {
  size_t width = 0;
  for (const Word& w : kWords)
    width = std::max(width, w.name.size());
  fmt::print("{}\n", UsageLine());
  fmt::print("Run by systemd, zivo-svc is the service itself; otherwise it takes one word:\n");
  for (const Word& w : kWords)
    fmt::print("  {:<{}}  {}\n", w.name, width, w.help);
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

  if (argc != 2) {
    if (argc > 2)
      fmt::print(stderr, "zivo-svc: one word at a time; '{}' is one too many\n", argv[2]);
    Usage();
  }
  const std::string_view word = argv[1];
  if (word == "--help" || word == "-h" || word == "help") {
    Help();
    return 0;
  }
  const Word* known = Find(word);
  if (known == nullptr && word != "--version") {
    fmt::print(stderr, "zivo-svc: unknown word '{}'\n", word);
    Usage();
  }
  if (word == "version" || word == "--version") {
    fmt::print("{}\n", opt.Version);
    return 0;
  }
  // Said before anything is tried: as another user the step that fails first is deep inside
  // (a folder of the data, the service manager's bus) and its text says nothing of why.
  if (known->root && !zivo::platform::process::Administrator()) {
    fmt::print(stderr, "zivo-svc {}: needs root (try: sudo zivo-svc {})\n", word, word);
    return 1;
  }
  if (word == "debug") {
    auto status = zivo::svc::Run(true, opt);
    if (!status) {
      fmt::print(stderr, "zivo-svc {}: {}\n", word, status.error());
      return 1;
    }
    return 0;
  }
  if (auto done = zivo::svc::RunCommand(word)) {
    if (!*done) {
      fmt::print(stderr, "zivo-svc {}: {}\n", word, done->error());
      // Nothing installed is what a removal would leave: advice to install fits only start and
      // stop.
      if (done->error().Is(zivo::svc::kErrNotInstalled) && word != "remove")
        fmt::print(stderr, "zivo-svc: install it first: sudo zivo-svc install\n");
      return 1;
    }
    return 0;
  }
  Usage();
}
