// awg-node: one peer of the tunnel on this system's own data plane, configured with the text
// configuration; the server peer of the lab and the demo. --help below says what it takes and
// does. Besides: SIGINT or SIGTERM closes the device and exits 0; a device that closes by itself
// (its adapter went away) exits 1. The private key is never printed.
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
#include "awg/tun/tun.h"
#include "base/crypto/crypto.h"
#include "base/sync/signal.h"
#include "platform/hostnet/hostnet.h"
#include "platform/wintun/wintun.h"
#include "tools/help/help.h"

namespace {

constexpr std::string_view kUsage =
    "usage: awg-node --config FILE [--name NAME] [--mtu N] [--verbose]\n";

constexpr std::string_view kHelp =
    "Runs one tunnel peer in the network namespace it is started in: a TUN device NAME\n"
    "(default awg0) with the MTU N (default 1420), configured with FILE, and prints\n"
    "\"ready <link> <port>\" on standard output once it is up. Addresses and routes are left\n"
    "to whoever started it.\n"
    "  --config FILE  the data plane's text configuration: key=value lines as the device's\n"
    "                 set operation takes them (private_key=<hex>, listen_port=, the\n"
    "                 obfuscation keys, then public_key=<hex> and the peer's lines); \"-\"\n"
    "                 reads standard input, which keeps the private key off the disk. It is\n"
    "                 checked whole before the device is made.\n"
    "  --name NAME    the TUN device's name\n"
    "  --mtu N        its MTU, 1 to 65535\n"
    "  --verbose      the device's verbose lines too on standard error, as \"awg: <line>\"\n"
    "  -h, --help     print this help\n"
    "It makes no device in the machine's own network namespace unless ZIVO_HOST_NETWORK=1:\n"
    "run it in one of your own (unshare -n, ip netns exec). Exit status: 0 after SIGINT or\n"
    "SIGTERM; 1 when the configuration or the device fails; 2 on wrong arguments or that\n"
    "refusal.\n";

struct Args {
  bool help = false;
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
    if (arg == "--help" || arg == "-h") {
      args.help = true;
      return args;
    }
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

// An adapter in memory for the configuration's trial run: a device that stays down reads
// nothing from it and writes nothing to it.
class TrialTun final : public awg::tun::Device {
 public:
  explicit TrialTun(int mtu) : mtu_(mtu) {}
  zivo::base::Result<int> Read(std::span<const std::span<uint8_t>>, std::span<int>,
                               size_t) override {
    (void)closed_.Wait(zivo::base::Context::Background());
    return zivo::base::Fail(awg::tun::kErrClosed);
  }
  awg::tun::WriteResult Write(std::span<const std::span<const uint8_t>> buffers, size_t) override {
    return {static_cast<int>(buffers.size()), std::nullopt};
  }
  zivo::base::Result<int> MTU() override { return mtu_; }
  zivo::base::BoundedQueue<awg::tun::Event>& Events() override { return events_; }
  int BatchSize() override { return 1; }
  zivo::base::Result<void> Close() override {
    closed_.Set();
    events_.Close();
    return {};
  }

 private:
  int mtu_;
  zivo::base::Signal closed_;
  zivo::base::BoundedQueue<awg::tun::Event> events_{1};
};

// Applies the configuration to a device on a TrialTun that is never brought up, so a setting
// the device refuses is found before a link is made. Down, the device opens no socket either.
awg::ipc::Result<void> Check(const std::string& text, int mtu) {
  auto dev = awg::device::NewDevice(
      std::make_shared<TrialTun>(mtu), std::make_shared<awg::conn::StdNetBind>(),
      {awg::device::DiscardLogf, awg::device::DiscardLogf}, {.workers = 1, .timerThreads = 1});
  auto set = dev->IpcSet(text);
  dev->Close();
  return set;
}

void WriteLine(std::string_view line) {
  std::string out = "awg: ";
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerVersion(argc, argv))
    return 0;
  auto args = ParseArgs(argc, argv);
  if (!args) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    std::fputs("try awg-node --help\n", stderr);
    return 2;
  }
  if (args->help) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  namespace hostnet = zivo::platform::hostnet;
  if (hostnet::InMachineNetns() && !hostnet::HostNetworkSetting()) {
    std::fputs(
        "awg-node: refusing to change the host's network: set ZIVO_HOST_NETWORK=1, or run it in a "
        "network namespace of your own\n",
        stderr);
    return 2;
  }
  auto text = ReadConfig(args->config);
  if (!text) {
    std::fprintf(stderr, "awg-node: cannot read %s\n", args->config.c_str());
    return 1;
  }
  if (auto checked = Check(*text, args->mtu); !checked) {
    Wipe(*text);
    std::fprintf(stderr, "awg-node: configuration: %s\n", checked.error().Text().c_str());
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
    std::fprintf(stderr, "awg-node: configuration: %s\n", set.error().Text().c_str());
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
