#include "tools/backend-sim/sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/netaddr/netaddr.h"
#include "tools/backend-sim/sim/sockets.h"

namespace zivo::tools::sim {
namespace {

using Clock = std::chrono::steady_clock;

const std::set<std::string> kPingRoles = {"", "accept", "refuse", "blackhole"};
const std::set<std::string> kProbeRoles = {"",     "answer", "silent",      "dropFirst",
                                           "wrongMagic", "long", "foreignNonce"};

}  // namespace

base::Result<Scenario> ParseScenario(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object())
    return base::Fail("scenario: not a JSON object");
  Scenario s;
  if (j.contains("pingPort")) {
    if (!j["pingPort"].is_number_integer())
      return base::Fail("scenario: \"pingPort\": not an integer");
    s.pingPort = j["pingPort"].get<int>();
  }
  if (!j.contains("servers") || !j["servers"].is_array())
    return base::Fail("scenario: \"servers\": not a list");
  for (const nlohmann::json& e : j["servers"]) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string())
      return base::Fail("scenario: a server without an \"id\"");
    Server server;
    server.id = e["id"].get<std::string>();
    const auto text = [&](const char* key, std::string& out) -> base::Result<void> {
      if (!e.contains(key))
        return {};
      if (!e[key].is_string())
        return base::Fail("scenario: server {}: {:?}: not a text", server.id, key);
      out = e[key].get<std::string>();
      return {};
    };
    const auto number = [&](const char* key, int& out) -> base::Result<void> {
      if (!e.contains(key))
        return {};
      if (!e[key].is_number_integer())
        return base::Fail("scenario: server {}: {:?}: not an integer", server.id, key);
      out = e[key].get<int>();
      return {};
    };
    ZIVO_TRY(text("host", server.host));
    ZIVO_TRY(text("ping", server.ping));
    ZIVO_TRY(text("probe", server.probe));
    ZIVO_TRY(number("probePort", server.probePort));
    ZIVO_TRY(number("delayMs", server.delayMs));
    auto addr = base::IpAddr::Parse(server.host);
    if (!addr || !addr->Is4())
      return base::Fail("scenario: server {}: \"host\": not an IPv4 address", server.id);
    if (!kPingRoles.contains(server.ping))
      return base::Fail("scenario: server {}: unknown ping role {:?}", server.id, server.ping);
    if (!kProbeRoles.contains(server.probe))
      return base::Fail("scenario: server {}: unknown probe role {:?}", server.id, server.probe);
    s.servers.push_back(std::move(server));
  }
  return s;
}

std::string ServerListJson(const Scenario& scenario) {
  nlohmann::json list = nlohmann::json::array();
  for (const Server& s : scenario.servers)
    list.push_back({{"id", s.id},
                    {"name", "Server " + s.id},
                    {"country", "DE"},
                    {"host", s.host},
                    {"port", 51820},
                    {"serverPublicKey", std::string(43, 'A') + "="},
                    {"dns", "10.8.0.1"},
                    {"probePort", s.probePort}});
  return list.dump(2);
}

struct Sim::Impl {
  struct Reply {
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> data;
  };
  struct Listener {
    int fd;
    const Server* server;
  };

  ~Impl() {
    if (thread.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop, &one, sizeof one);
      thread.join();
    }
    for (int fd : owned)
      ::close(fd);
    if (stop >= 0)
      ::close(stop);
  }

  base::Result<void> Bind() {
    stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0)
      return base::Fail(base::FromErrno("eventfd"));
    for (const Server& s : scenario.servers) {
      if (s.ping == "accept" || s.ping == "blackhole") {
        if (s.ping == "blackhole") {
          ZIVO_TRY(internal::Blackhole(s.host, scenario.pingPort, owned));
        } else {
          const int fd = ZIVO_TRY(internal::Bound(SOCK_STREAM, s.host, scenario.pingPort));
          owned.push_back(fd);
          if (::listen(fd, 64) != 0)
            return base::Fail(base::FromErrno("listen"));
          tcp.push_back({fd, &s});
        }
      }
      if (!s.probe.empty()) {
        const int fd = ZIVO_TRY(internal::Bound(SOCK_DGRAM, s.host, s.probePort));
        owned.push_back(fd);
        udp.push_back({fd, &s});
      }
    }
    return {};
  }

  void Serve() {
    for (;;) {
      std::vector<pollfd> fds = {{stop, POLLIN, 0}};
      for (const Listener& l : tcp)
        fds.push_back({l.fd, POLLIN, 0});
      for (const Listener& l : udp)
        fds.push_back({l.fd, POLLIN, 0});
      int wait = -1;
      if (!replies.empty()) {
        const auto next = replies.begin()->first;
        wait = static_cast<int>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() +
                   1));
      }
      ::poll(fds.data(), fds.size(), wait);
      if (fds[0].revents)
        return;
      for (std::size_t i = 0; i < tcp.size(); ++i)
        if (fds[1 + i].revents)
          Accept(tcp[i]);
      for (std::size_t i = 0; i < udp.size(); ++i)
        if (fds[1 + tcp.size() + i].revents)
          Receive(udp[i]);
      SendDue();
    }
  }

  void Accept(const Listener& l) {
    for (;;) {
      const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      ::close(fd);
      on_event(fmt::format("ping {} accepted", l.server->id));
    }
  }

  void Receive(const Listener& l) {
    for (;;) {
      std::array<std::uint8_t, 2048> buf;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(l.fd, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0)
        return;
      const Server& s = *l.server;
      on_event(fmt::format("probe {} {}", s.id, s.probe));
      if (n != 13 || std::memcmp(buf.data(), "ZIVO?", 5) != 0)
        continue;
      std::vector<std::uint8_t> nonce(buf.begin() + 5, buf.begin() + 13);
      // What a foreign answer carries: the nonce another server got last.
      std::vector<std::uint8_t> foreign;
      for (auto it = history.rbegin(); it != history.rend() && foreign.empty(); ++it)
        if (it->first != s.id)
          foreign = it->second;
      history.emplace_back(s.id, nonce);
      if (history.size() > 64)
        history.erase(history.begin());
      const int count = received[s.id]++;
      std::vector<std::uint8_t> reply;
      const auto with = [&](const char* magic, const std::vector<std::uint8_t>& n) {
        reply.assign(magic, magic + 5);
        reply.insert(reply.end(), n.begin(), n.end());
      };
      if (s.probe == "answer" || (s.probe == "dropFirst" && count > 0)) {
        with("ZIVO!", nonce);
      } else if (s.probe == "wrongMagic") {
        with("ZIVO?", nonce);
      } else if (s.probe == "long") {
        with("ZIVO!", nonce);
        reply.push_back(0);
      } else if (s.probe == "foreignNonce") {
        if (foreign.empty())
          for (std::uint8_t& b : foreign = nonce)
            b = static_cast<std::uint8_t>(~b);
        with("ZIVO!", foreign);
      } else {
        continue;
      }
      replies.emplace(Clock::now() + std::chrono::milliseconds(s.delayMs),
                      Reply{l.fd, from, std::move(reply)});
    }
  }

  void SendDue() {
    const auto now = Clock::now();
    while (!replies.empty() && replies.begin()->first <= now) {
      const Reply& r = replies.begin()->second;
      ::sendto(r.fd, r.data.data(), r.data.size(), 0, reinterpret_cast<const sockaddr*>(&r.to),
               sizeof r.to);
      replies.erase(replies.begin());
    }
  }

  Scenario scenario;
  OnEvent on_event;
  int stop = -1;
  std::vector<int> owned;
  std::vector<Listener> tcp, udp;
  std::multimap<Clock::time_point, Reply> replies;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> history;
  std::map<std::string, int> received;
  std::thread thread;
};

base::Result<std::unique_ptr<Sim>> Sim::Start(Scenario scenario, OnEvent on_event) {
  auto impl = std::make_unique<Impl>();
  impl->scenario = std::move(scenario);
  impl->on_event = std::move(on_event);
  ZIVO_TRY(impl->Bind());
  impl->thread = std::thread([raw = impl.get()] { raw->Serve(); });
  return std::unique_ptr<Sim>(new Sim(std::move(impl)));
}

Sim::Sim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sim::~Sim() = default;

}  // namespace zivo::tools::sim
