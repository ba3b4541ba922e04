// fake-xray: stands in for the proxy-core program xray.exe in tests and the demo. Copied as
// <folder>/xray.exe, it holds the service to what it promises that program, and in a network
// namespace it really creates the program's adapter and moves bytes through it.
//
//   xray.exe run -format json -config stdin:     (exactly these arguments)
//
// It refuses (a line on standard error, exit status 2) other arguments, a working folder other
// than its own, and an environment without exactly one XRAY_LOCATION_ASSET naming its own folder.
// It reads standard input to its end, keeps what it was given beside itself (fake-xray.stdin,
// fake-xray.seen.json: argv, environment, working folder) and takes name, mtu and gateway from
// inbounds[0].settings. <folder>/fake-xray.json steers it, every key optional:
//
//   delay_ms        wait before the adapter
//   adapter         "up" (default), "down" (created, never up) or "none"
//   exit_code       exit with it, exit_after_ms after the adapter (0: before the adapter)
//   rx_bps, tx_bps  bytes per second into the tunnel (IPv4/UDP written into the TUN to the gateway
//                   address: the adapter's received bytes) and out of it (UDP sent to
//                   172.19.233.2, routed out the TUN and read back: its sent bytes)
//   stall           only sends: nothing comes back through the tunnel
//   log             {"long_line": bytes, "flood": bytes, "stdout": [..], "stderr": [..],
//                    "last": text}: written in this order at the start, "last" without newline
//   ignore_sigterm  SIGTERM does not end it
//   linger_ms       a grandchild that leaves the process group (setsid) keeps the TUN open that
//                   long after the program ended
//
// The adapter is a TUN link that is not persistent: it goes with the process (or the lingering
// grandchild). Like the service, it changes the machine's own network namespace only with
// ZIVO_HOST_NETWORK=1.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/netaddr/netaddr.h"
#include "platform/hostnet/hostnet.h"
#include "platform/wintun/wintun.h"
#include "tools/help/help.h"

extern char** environ;

namespace {

using zivo::base::IpAddr;
using zivo::base::IpPrefix;
namespace wintun = zivo::platform::wintun;

constexpr int kRefused = 2;
constexpr int kFailed = 1;
constexpr std::string_view kPeer = "172.19.233.2";
constexpr uint16_t kRxPort = 5000;  // where the packets into the tunnel go, on the gateway
constexpr uint16_t kTxPort = 5001;  // where the packets out of the tunnel go, on the peer
constexpr size_t kPayload = 1000;
constexpr auto kTick = std::chrono::milliseconds(10);

[[noreturn]] void Die(int code, const std::string& message) {
  const std::string line = "fake-xray: " + message + "\n";
  (void)!write(2, line.data(), line.size());
  _exit(code);
}

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void SaveFile(const std::string& path, std::string_view data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    Die(kFailed, "open " + path + ": " + std::strerror(errno));
  WriteFd(fd, data);
  close(fd);
}

std::string RealPath(const std::string& p) {
  std::error_code ec;
  auto r = std::filesystem::canonical(p, ec);
  return ec ? std::string() : r.string();
}

struct Control {
  int delay_ms = 0;
  std::string adapter = "up";
  std::optional<int> exit_code;
  int exit_after_ms = 0;
  long rx_bps = 0;
  long tx_bps = 0;
  bool stall = false;
  nlohmann::json log = nlohmann::json::object();
  bool ignore_sigterm = false;
  int linger_ms = 0;
};

Control ReadControl(const std::string& path) {
  Control c;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr)
    return c;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    text.append(buf, n);
  std::fclose(f);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object())
    Die(kRefused, path + " is not a JSON object");
  try {
    c.delay_ms = j.value("delay_ms", 0);
    c.adapter = j.value("adapter", std::string("up"));
    if (j.contains("exit_code"))
      c.exit_code = j["exit_code"].get<int>();
    c.exit_after_ms = j.value("exit_after_ms", 0);
    c.rx_bps = j.value("rx_bps", 0L);
    c.tx_bps = j.value("tx_bps", 0L);
    c.stall = j.value("stall", false);
    c.log = j.value("log", nlohmann::json::object());
    c.ignore_sigterm = j.value("ignore_sigterm", false);
    c.linger_ms = j.value("linger_ms", 0);
  } catch (const nlohmann::json::exception& e) {
    Die(kRefused, path + ": " + e.what());
  }
  if (c.adapter != "up" && c.adapter != "down" && c.adapter != "none")
    Die(kRefused, path + ": adapter must be \"up\", \"down\" or \"none\"");
  return c;
}

struct Settings {
  std::string name;
  int mtu = 1500;
  std::vector<IpPrefix> gateway;
};

Settings ReadSettings(const std::string& config) {
  auto j = nlohmann::json::parse(config, nullptr, false);
  Settings s;
  try {
    const auto& in = j.at("inbounds").at(0).at("settings");
    s.name = in.at("name").get<std::string>();
    s.mtu = in.value("mtu", 1500);
    for (const auto& g : in.value("gateway", nlohmann::json::array())) {
      auto p = IpPrefix::Parse(g.get<std::string>());
      if (!p)
        Die(kFailed, "gateway: " + p.error().Text());
      s.gateway.push_back(*p);
    }
  } catch (const nlohmann::json::exception& e) {
    Die(kFailed, std::string("configuration: inbounds[0].settings: ") + e.what());
  }
  if (s.name.empty())
    Die(kFailed, "configuration: inbounds[0].settings.name is empty");
  return s;
}

constexpr std::string_view kUsage =
    "usage: xray.exe run -format json -config stdin:   (exactly these arguments)\n";

void CheckInvocation(int argc, char** argv, const std::string& folder) {
  const std::vector<std::string> want = {"run", "-format", "json", "-config", "stdin:"};
  std::vector<std::string> got(argv + 1, argv + argc);
  if (got != want) {
    std::string shown;
    for (const auto& a : got)
      shown += " " + a;
    Die(kRefused, "unexpected arguments:" + shown + " (want: run -format json -config stdin:)\n" +
                      std::string(kUsage.substr(0, kUsage.size() - 1)));
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr || RealPath(cwd) != folder)
    Die(kRefused, std::string("working folder ") + cwd + " is not " + folder);
  int count = 0;
  std::string asset;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("XRAY_LOCATION_ASSET=")) {
      ++count;
      asset = kv.substr(std::strlen("XRAY_LOCATION_ASSET="));
    }
  }
  if (count != 1)
    Die(kRefused, "XRAY_LOCATION_ASSET appears " + std::to_string(count) + " times, not once");
  if (RealPath(asset) != folder)
    Die(kRefused, "XRAY_LOCATION_ASSET " + asset + " is not " + folder);
}

std::string ReadStdin() {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      Die(kFailed, std::string("read stdin: ") + std::strerror(errno));
    if (n == 0)
      return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

void SaveSeen(const std::string& folder, int argc, char** argv, const std::string& config) {
  nlohmann::json seen;
  seen["argv"] = std::vector<std::string>(argv, argv + argc);
  seen["env"] = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e)
    seen["env"].push_back(*e);
  char cwd[PATH_MAX];
  seen["cwd"] = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  SaveFile(folder + "/fake-xray.stdin", config);
  SaveFile(folder + "/fake-xray.seen.json", seen.dump(1));
}

void WriteLog(const nlohmann::json& log) {
  if (!log.is_object())
    return;
  if (log.contains("long_line"))
    WriteFd(1, std::string(log["long_line"].get<size_t>(), 'L') + "\n");
  if (log.contains("flood")) {
    const size_t total = log["flood"].get<size_t>();
    size_t written = 0;
    for (int i = 0; written < total; ++i) {
      char line[128];
      const int n = std::snprintf(line, sizeof line, "flood %08d %s\n", i,
                                  "................................................................"
                                  "........................");
      WriteFd(i % 2 == 0 ? 1 : 2, std::string_view(line, static_cast<size_t>(n)));
      written += static_cast<size_t>(n);
    }
  }
  for (const auto& l : log.value("stdout", nlohmann::json::array()))
    WriteFd(1, l.get<std::string>() + "\n");
  for (const auto& l : log.value("stderr", nlohmann::json::array()))
    WriteFd(2, l.get<std::string>() + "\n");
  if (log.contains("last"))
    WriteFd(1, log["last"].get<std::string>());
}

void AddAddress(int ifindex, const IpPrefix& prefix) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  const IpAddr& addr = prefix.Addr();
  ifa->ifa_family = addr.Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix.Bits());
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  ifa->ifa_flags = addr.Is6() ? IFA_F_NODAD : 0;
  auto bytes = addr.Bytes();
  mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr || mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0)
    Die(kFailed, std::string("netlink: ") + std::strerror(errno));
  nlh->nlmsg_seq = 1;
  if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0)
    Die(kFailed, std::string("netlink send: ") + std::strerror(errno));
  const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
  if (n < 0 || mnl_cb_run(buf.data(), static_cast<size_t>(n), 1, mnl_socket_get_portid(nl), nullptr,
                          nullptr) < 0)
    Die(kFailed, "add address " + prefix.ToString() + ": " + std::strerror(errno));
  mnl_socket_close(nl);
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2 != 0)
    sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// One IPv4/UDP packet from the peer to the gateway's sink port (UDP checksum 0: none).
std::vector<uint8_t> RxPacket(const IpAddr& gateway) {
  std::vector<uint8_t> p(20 + 8 + kPayload, 0);
  const size_t total = p.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  inet_pton(AF_INET, std::string(kPeer).c_str(), &p[12]);
  std::memcpy(&p[16], gateway.Bytes().data(), 4);
  const uint16_t sum = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(sum >> 8);
  p[11] = static_cast<uint8_t>(sum);
  p[20] = static_cast<uint8_t>(kTxPort >> 8);
  p[21] = static_cast<uint8_t>(kTxPort);
  p[22] = static_cast<uint8_t>(kRxPort >> 8);
  p[23] = static_cast<uint8_t>(kRxPort);
  p[24] = static_cast<uint8_t>((8 + kPayload) >> 8);
  p[25] = static_cast<uint8_t>(8 + kPayload);
  return p;
}

int UdpSocket(const IpAddr& bind_to, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(port)};
  std::memcpy(&a.sin_addr, bind_to.Bytes().data(), 4);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    Die(kFailed, std::string("udp socket: ") + std::strerror(errno));
  return fd;
}

// Moves bytes through the adapter until `until` (forever when absent).
void Run(wintun::Session* session, const std::optional<IpAddr>& gateway4, const Control& c,
         std::optional<std::chrono::steady_clock::time_point> until) {
  using Clock = std::chrono::steady_clock;
  int sink = -1, sender = -1;
  std::vector<uint8_t> rx;
  if (session != nullptr && gateway4) {
    // The sink takes the packets into the tunnel and is never read: when full, the kernel drops
    // them silently, where a closed port would answer each with an ICMP error out the tunnel.
    sink = UdpSocket(*gateway4, kRxPort);
    sender = UdpSocket(*gateway4, 0);
    rx = RxPacket(*gateway4);
  }
  sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(kTxPort)};
  inet_pton(AF_INET, std::string(kPeer).c_str(), &peer.sin_addr);
  const std::string tx(kPayload, 't');
  double rx_budget = 0, tx_budget = 0;
  auto last = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (until && now >= *until)
      return;
    const double seconds = std::chrono::duration<double>(now - last).count();
    last = now;
    if (session != nullptr) {
      if (!c.stall && sink >= 0)
        rx_budget += static_cast<double>(c.rx_bps) * seconds;
      if (sender >= 0)
        tx_budget += static_cast<double>(c.tx_bps) * seconds;
      for (; rx_budget >= static_cast<double>(rx.size());
           rx_budget -= static_cast<double>(rx.size())) {
        auto room = session->AllocateSendPacket(static_cast<uint32_t>(rx.size()));
        if (!room)
          break;
        std::memcpy(room->data(), rx.data(), rx.size());
        (void)session->SendPacket(*room);
      }
      for (; tx_budget >= static_cast<double>(kPayload + 28); tx_budget -= kPayload + 28) {
        sendto(sender, tx.data(), tx.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
      // What the kernel routes out the tunnel is read back and dropped.
      for (;;) {
        auto p = session->ReceivePacket();
        if (!p)
          break;
        session->ReleaseReceivePacket(*p);
      }
    }
    std::this_thread::sleep_for(kTick);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (zivo::tools::AnswerHelp(argc, argv, kUsage))
    return 0;
  const std::string exe = RealPath("/proc/self/exe");
  const std::string folder = std::filesystem::path(exe).parent_path().string();
  CheckInvocation(argc, argv, folder);
  const std::string config = ReadStdin();
  SaveSeen(folder, argc, argv, config);
  const Settings settings = ReadSettings(config);
  const Control c = ReadControl(folder + "/fake-xray.json");
  if (c.ignore_sigterm)
    signal(SIGTERM, SIG_IGN);
  try {
    WriteLog(c.log);
  } catch (const nlohmann::json::exception& e) {
    Die(kRefused, std::string("fake-xray.json: log: ") + e.what());
  }
  if (c.exit_code && c.exit_after_ms == 0)
    _exit(*c.exit_code);
  if (c.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));

  std::unique_ptr<wintun::Adapter> adapter;
  std::unique_ptr<wintun::Session> session;
  std::optional<IpAddr> gateway4;
  if (c.adapter != "none") {
    namespace hostnet = zivo::platform::hostnet;
    if (hostnet::InMachineNetns() && !hostnet::HostNetworkSetting())
      Die(kRefused, "refusing to change the host's network: set ZIVO_HOST_NETWORK=1");
    auto created = wintun::NativeDriver().CreateAdapter(settings.name, "Zivo", std::nullopt);
    if (!created)
      Die(kFailed, "create adapter: " + created.error().Text());
    adapter = std::move(*created);
    if (auto r = adapter->SetMTU(settings.mtu); !r)
      Die(kFailed, "set MTU: " + r.error().Text());
    for (const auto& g : settings.gateway) {
      AddAddress(static_cast<int>(adapter->GetAdapterLUID()), g);
      if (g.Addr().Is4() && !gateway4)
        gateway4 = g.Addr();
    }
    if (c.adapter == "up") {
      auto s = adapter->StartSession(0x400000);
      if (!s)
        Die(kFailed, "start session: " + s.error().Text());
      session = std::move(*s);
    }
  }
  if (c.linger_ms > 0) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Out of the process group, so a job's end does not reach it; it keeps the TUN open.
      setsid();
      const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::this_thread::sleep_for(std::chrono::milliseconds(c.linger_ms));
      _exit(0);
    }
  }
  std::optional<std::chrono::steady_clock::time_point> until;
  if (c.exit_code)
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.exit_after_ms);
  Run(session.get(), gateway4, c, until);
  _exit(*c.exit_code);
}
