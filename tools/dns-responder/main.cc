// dns-responder: a DNS server of the lab, the stand-in for the resolvers a tunnel's server and a
// LAN offer.
//
//   dns-responder --listen ADDRESS:PORT [NAME=IPV4]...
//
// Answers UDP queries on ADDRESS:PORT (a numeric IPv4 address) with authority: a NAME it was
// given (letter case aside, with or without the final dot) gets its address for type A (or ANY)
// and an empty answer for every other type; any other name is NXDOMAIN. Once it listens it prints
// "ready dns ADDRESS:PORT", then "query NAME TYPE" for every query it answers, on standard
// output, and serves until SIGTERM or SIGINT, then exits 0. An address it cannot listen on exits
// 1, wrong arguments 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/help/help.h"

namespace {

constexpr std::string_view kUsage = "usage: dns-responder --listen ADDRESS:PORT [NAME=IPV4]...\n";

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAny = 255;
constexpr uint8_t kNxDomain = 3;
constexpr uint8_t kFormErr = 1;

struct Args {
  sockaddr_in listen{};
  std::map<std::string, in_addr> names;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty() && out.back() == '.')
    out.pop_back();
  return out;
}

std::optional<Args> Parse(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--listen")
    return std::nullopt;
  Args a;
  const std::string listen = argv[2];
  const size_t colon = listen.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  int port = 0;
  const char* end = listen.data() + listen.size();
  auto [p, ec] = std::from_chars(listen.data() + colon + 1, end, port);
  if (ec != std::errc() || p != end || port < 1 || port > 65535 ||
      inet_pton(AF_INET, listen.substr(0, colon).c_str(), &a.listen.sin_addr) != 1)
    return std::nullopt;
  a.listen.sin_family = AF_INET;
  a.listen.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 3; i < argc; ++i) {
    const std::string_view pair = argv[i];
    const size_t eq = pair.find('=');
    in_addr addr{};
    if (eq == std::string_view::npos || eq == 0 ||
        inet_pton(AF_INET, std::string(pair.substr(eq + 1)).c_str(), &addr) != 1)
      return std::nullopt;
    a.names[Lower(pair.substr(0, eq))] = addr;
  }
  return a;
}

uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The answer to one query of `n` bytes, or none for what is no query at all. `said` gets the
// name and type asked.
std::optional<std::vector<uint8_t>> Answer(const Args& a, const uint8_t* q, size_t n,
                                           std::string& said) {
  if (n < 12 || (q[2] & 0x80) != 0)
    return std::nullopt;  // too short, or an answer
  std::vector<uint8_t> out;
  // The query's id, then QR, its opcode and RD, AA; RA and `rcode`; `questions` and `answers`.
  auto header = [&](uint8_t rcode, uint16_t questions, uint16_t answers) {
    out.assign(q, q + 2);
    out.push_back(static_cast<uint8_t>(0x80 | (q[2] & 0x79) | 0x04));
    out.push_back(static_cast<uint8_t>(0x80 | rcode));
    Put16(out, questions);
    Put16(out, answers);
    Put16(out, 0);
    Put16(out, 0);
  };
  header(kFormErr, 0, 0);
  if (Get16(q + 4) != 1)
    return out;
  // The question's name: labels, no compression.
  size_t at = 12;
  std::string name;
  while (at < n && q[at] != 0) {
    const size_t len = q[at];
    if (len > 63 || at + 1 + len >= n)
      return out;
    if (!name.empty())
      name += '.';
    name.append(reinterpret_cast<const char*>(q + at + 1), len);
    at += 1 + len;
  }
  if (at + 5 > n)
    return out;
  const uint16_t type = Get16(q + at + 1);
  const uint16_t cls = Get16(q + at + 3);
  said = Lower(name) + " " + std::to_string(type);
  auto it = a.names.find(Lower(name));
  const bool answered = it != a.names.end() && (type == kTypeA || type == kTypeAny) && cls == 1;
  header(it == a.names.end() ? kNxDomain : 0, 1, answered ? 1 : 0);
  out.insert(out.end(), q + 12, q + at + 5);
  if (answered) {
    Put16(out, 0xC00C);  // the question's name
    Put16(out, kTypeA);
    Put16(out, 1);                   // IN
    for (uint8_t b : {0, 0, 0, 60})  // TTL
      out.push_back(b);
    Put16(out, 4);
    const auto* addr = reinterpret_cast<const uint8_t*>(&it->second.s_addr);
    out.insert(out.end(), addr, addr + 4);
  }
  return out;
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
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = signalfd(-1, &stop, SFD_CLOEXEC);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&args->listen), sizeof args->listen) != 0) {
    std::perror("dns-responder: listen");
    return 1;
  }
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &args->listen.sin_addr, host, sizeof host);
  std::printf("ready dns %s:%u\n", host, ntohs(args->listen.sin_port));
  std::fflush(stdout);

  std::array<uint8_t, 1500> buf;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0)
      continue;
    if (fds[1].revents & POLLIN)
      return 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0)
      continue;
    std::string said;
    const auto answer = Answer(*args, buf.data(), static_cast<size_t>(n), said);
    if (!answer)
      continue;
    if (!said.empty()) {
      std::printf("query %s\n", said.c_str());
      std::fflush(stdout);
    }
    (void)sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}
