// awg-node: one peer of the tunnel on this system's own data plane, configured with the text
// configuration; the server peer of the lab and the demo.
//
//   awg-node --config FILE [--name NAME] [--mtu N] [--verbose]
//
// Creates the adapter NAME (default "awg0") with the MTU N (default 1420), a standard-socket bind
// and a device whose error lines, and with --verbose its verbose lines, go to standard error as
// "awg: <line>". Applies FILE ("-": standard input), brings the device up and prints one line
// "ready <link name> <port>" on standard output. Addresses and routes are left to whoever started
// it. A failing set prints the IPC error and exits 1; SIGINT or SIGTERM closes the device and
// exits 0; a device that closes by itself (its adapter went away) exits 1. Wrong arguments exit
// 2. The private key is never printed.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "awg/conn/std_net_bind.h"
#include "awg/device/device.h"
#include "awg/tun/native_tun.h"
#include "base/crypto/crypto.h"
#include "platform/wintun/wintun.h"

namespace {

constexpr std::string_view kUsage =
    "usage: awg-node --config FILE [--name NAME] [--mtu N] [--verbose]\n";

struct Args {
  std::string config;
  std::string name = "awg0";
  int mtu = 1420;
  bool verbose = false;
};

std::optional<Args> ParseArgs(int argc, char** argv) {
  Args args;
  bool haveConfig = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc)
        return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--verbose") {
      args.verbose = true;
    } else if (arg == "--config" || arg == "--name" || arg == "--mtu") {
      auto v = value();
      if (!v)
        return std::nullopt;
      if (arg == "--config") {
        args.config = *v;
        haveConfig = true;
      } else if (arg == "--name") {
        if (v->empty())
          return std::nullopt;
        args.name = *v;
      } else {
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), args.mtu);
        if (ec != std::errc() || end != v->data() + v->size() || args.mtu < 1 || args.mtu > 65535)
          return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (!haveConfig)
    return std::nullopt;
  return args;
}

// The whole configuration text, which holds the private key: the caller wipes it.
std::optional<std::string> ReadConfig(const std::string& path) {
  if (path == "-")
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Wipe(std::string& s) {
  zivo::base::Wipe(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  s.clear();
}

// The port the bind took, from the get text (which also holds the private key: wiped here).
std::optional<unsigned> ListenPort(awg::device::Device& dev) {
  auto text = dev.IpcGet();
  if (!text)
    return std::nullopt;
  std::optional<unsigned> port;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kKey = "listen_port=";
    if (line.starts_with(kKey)) {
      unsigned p = 0;
      const char* begin = line.data() + kKey.size();
      if (std::from_chars(begin, line.data() + line.size(), p).ec == std::errc())
        port = p;
    }
    Wipe(line);
  }
  Wipe(*text);
  return port;
}

void WriteLine(std::string_view line) {
  std::string out = "awg: ";
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  auto text = ReadConfig(args->config);
  if (!text) {
    std::fprintf(stderr, "awg-node: cannot read %s\n", args->config.c_str());
    return 1;
  }

  // Every thread the device starts inherits the mask, so the signals wait for sigtimedwait.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto tun = awg::tun::CreateTUNWithRequestedGUID(args->name, std::nullopt, args->mtu);
  if (!tun) {
    Wipe(*text);
    std::fprintf(stderr, "awg-node: %s\n", tun.error().Text().c_str());
    return 1;
  }
  awg::device::Logger log{args->verbose ? awg::device::Logf(WriteLine) : awg::device::DiscardLogf,
                          WriteLine};
  auto dev = awg::device::NewDevice(std::shared_ptr<awg::tun::Device>(std::move(*tun)),
                                    std::make_shared<awg::conn::StdNetBind>(), log);

  auto set = dev->IpcSet(*text);
  Wipe(*text);
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().Text().c_str());
    dev->Close();
    return 1;
  }
  if (auto up = dev->Up(); !up) {
    std::fprintf(stderr, "awg-node: %s\n", up.error().Text().c_str());
    dev->Close();
    return 1;
  }
  auto port = ListenPort(*dev);
  std::printf("ready %s %u\n", zivo::platform::wintun::AdapterName(args->name).c_str(),
              port.value_or(0));
  std::fflush(stdout);

  const timespec poll{1, 0};
  for (;;) {
    const int sig = sigtimedwait(&stop, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) {
      dev->Close();
      return 0;
    }
    if (dev->IsClosed()) {
      std::fprintf(stderr, "awg-node: the device closed\n");
      return 1;
    }
  }
}
