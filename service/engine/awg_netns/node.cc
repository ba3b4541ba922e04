/*
 * Sets up the server end of a real tunnel test: a veth pair from the current namespace into a peer
 * namespace, and awg-node running inside that namespace with its configuration written to standard
 * input. StartNode builds the link and its addresses, generates the node's key and writes the
 * configuration text, then calls Node::Start. Only after the node reports ready does it address
 * srv0 and fill the caller's AwgConfig with the node's public key. Node owns the child process
 * from Start until its destructor stops and reaps it.
 */
#include "service/engine/awg_netns/node.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace zivo::engine::netns {

using platform::iphlp::netns::PeerNamespace;
using platform::iphlp::netns::Shell;

const ipc::AwgParams& Obfuscation() {
  static const ipc::AwgParams params = {
      {"Jc", "3"},       {"Jmin", "40"},    {"Jmax", "70"},    {"S1", "16"},      {"S2", "24"},
      {"H1", "100-200"}, {"H2", "300-400"}, {"H3", "500-600"}, {"H4", "700-800"},
  };
  return params;
}

AwgConfig Config(std::vector<base::IpPrefix> allowed, const char* host) {
  AwgConfig cfg;
  cfg.Host = *base::IpAddr::Parse(host);
  // Every byte is 0x42 until StartNode copies the node's public key over it.
  cfg.ServerKey.fill(0x42);
  cfg.Allowed = std::move(allowed);
  cfg.DNS = {*base::IpAddr::Parse("10.8.0.1"), *base::IpAddr::Parse("fd00::1")};
  return cfg;
}

Port PortOf(int number, ipc::AwgParams params) {
  Port p;
  p.Port = number;
  p.Address = {*base::IpPrefix::Parse("10.8.0.2/32"), *base::IpPrefix::Parse("fd00::2/128")};
  p.Awg = std::make_shared<const ipc::AwgParams>(std::move(params));
  return p;
}

base::Key32 NewKey() {
  return base::NewPrivateKey().value();
}

// Two lower-case digits per byte, high nibble first: 0x4a gives "4a", so a 32-byte key gives 64
// characters.
std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += kDigits[v >> 4];
    s += kDigits[v & 15];
  }
  return s;
}

bool Node::Start(const PeerNamespace& ns, const std::string& config) {
  const std::string exe =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "awg-node").string();
  const std::string netns = "/proc/" + std::to_string(ns.pid()) + "/ns/net";
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
    return false;
  // Flushing stdio before fork stops output still buffered in the parent from being written a
  // second time by the child.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The child is killed when its parent dies, so a crashed test leaves no node running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    // Exit status 126 marks a child that could not enter the peer namespace; 127 below marks a
    // failed exec.
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
      _exit(126);
    // dup2 leaves descriptors 0 and 1 without close-on-exec, so the node keeps these pipe ends
    // while the original pipe descriptors close at exec.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(exe.c_str(), exe.c_str(), "--config", "-", "--mtu", "1280", "--name", "srv0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the child's ends closed here, reading out[0] sees end of file once the child exits.
  close(in[0]);
  close(out[1]);
  const bool written =
      write(in[1], config.data(), config.size()) == static_cast<ssize_t>(config.size());
  // Closing the write end gives the node end of file on its configuration.
  close(in[1]);
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a newline, end of file, a read error, or 20 s without output; nothing is read
  // after a short write.
  while (written && line.find('\n') == std::string::npos && poll(&p, 1, 20000) == 1) {
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0)
      break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // The process is left running after a false result; the destructor still stops it.
  return line.starts_with("ready srv0 ");
}

Node::~Node() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
}

bool StartNode(const PeerNamespace& server, Node& node, const base::Key32& pc_key, AwgConfig& cfg,
               bool ipv6) {
  // phys1 is created directly inside the server's namespace, found through the pid of a process in
  // it.
  Shell("ip link add phys0 type veth peer name phys1 netns " + std::to_string(server.pid()));
  Shell(
      "ip addr add 10.250.0.2/30 dev phys0 && ip link set phys0 up && "
      "ip route add default via 10.250.0.1");
  server.Shell("ip addr add 10.250.0.1/30 dev phys1 && ip link set phys1 up");
  if (ipv6) {
    Shell(
        "ip -6 addr add 2001:db8:1::2/64 dev phys0 nodad && "
        "ip -6 route add default via 2001:db8:1::1 dev phys0");
    server.Shell("ip -6 addr add 2001:db8:1::1/64 dev phys1 nodad");
  }

  const base::Key32 node_key = NewKey();
  const auto node_pub = base::X25519PublicKey(node_key).value();
  const auto pc_pub = base::X25519PublicKey(pc_key).value();
  std::string config = "private_key=" + Hex(node_key) + "\nlisten_port=51820\n";
  for (const auto& [name, value] : Obfuscation()) {
    std::string key = name;
    // Parameter names become lower-case keys, so Jc is written as jc.
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    config += key + "=" + value + "\n";
  }
  config += "public_key=" + Hex(pc_pub) + "\nallowed_ip=10.8.0.2/32\n";
  if (ipv6)
    config += "allowed_ip=fd00::2/128\n";
  if (!node.Start(server, config))
    return false;
  // srv0 exists only once the node reports ready, so its addresses come after Start.
  server.Shell("ip addr add 10.8.0.1/24 dev srv0");
  if (ipv6)
    server.Shell("ip -6 addr add fd00::1/64 dev srv0 nodad");
  cfg = Config({*base::IpPrefix::Parse("0.0.0.0/0"), *base::IpPrefix::Parse("::/0")}, "10.250.0.1");
  std::copy(node_pub.begin(), node_pub.end(), cfg.ServerKey.begin());
  return true;
}

}  // namespace zivo::engine::netns
