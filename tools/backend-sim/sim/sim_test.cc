/*
 * Checks the simulator end to end on loopback addresses and checks the scenario parser and server
 * list without starting anything. Small socket helpers bind a free port, try a non-blocking TCP
 * connect, and send UDP probe datagrams in turn from one socket, turning each outcome into a short
 * text to compare. The Roles test starts a Sim, drives every ping and probe mode, then destroys it
 * before reading the events its threads reported. The other test feeds malformed scenarios to
 * ParseScenario for their error texts and inspects ServerListJson's entries.
 */
#include "tools/backend-sim/sim/sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace zivo::tools::sim {
namespace {

// A free port on 127.0.0.1, taken for the ping port of hosts beside it.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves sin_port at 0, so bind lets the kernel choose a free port, which
  // getsockname then reads back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing releases the port again, so the Sim can listen on it at each server's own 127.0.0.x
  // address.
  close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in To(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

// "connected", "refused" or "pending" after 300 ms.
std::string Connect(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const sockaddr_in a = To(host, port);
  // On a non-blocking socket connect returns at once; the outcome is read later from SO_ERROR once
  // poll reports the socket writable.
  connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLOUT, 0};
  std::string out = "pending";
  // A blackholed listener never completes the handshake, so poll times out and the result stays
  // "pending".
  if (poll(&p, 1, 300) == 1) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // Errors other than a refusal come back as their strerror text, so an unexpected failure shows
    // up in the assertion message.
    out = err == 0 ? "connected" : err == ECONNREFUSED ? "refused" : strerror(err);
  }
  close(fd);
  return out;
}

// The replies to `asks` datagrams from one socket, each waited for 150 ms.
std::vector<std::string> Probe(const std::string& host, int port,
                               const std::vector<std::string>& asks) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = To(host, port);
  std::vector<std::string> out;
  for (const std::string& ask : asks) {
    sendto(fd, ask.data(), ask.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    pollfd p{fd, POLLIN, 0};
    // A datagram that gets no reply within 150 ms is recorded as "(none)" and the next ask still
    // goes out, so one case can cover a dropped first reply.
    if (poll(&p, 1, 150) != 1) {
      out.push_back("(none)");
      continue;
    }
    // 64 bytes is more than any reply here needs; the longest expected one is 14 bytes.
    char buf[64];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A failed recv (n of -1) is recorded as an empty reply rather than a negative length.
    out.emplace_back(buf, n > 0 ? n : 0);
  }
  close(fd);
  return out;
}

TEST(Sim, Roles) {
  // Every server shares this one ping port, each on its own 127.0.0.x address.
  const int ping = FreePort();
  const std::string text = R"({"pingPort":)" + std::to_string(ping) + R"(,"servers":[
    {"id":"a","host":"127.0.0.201","probePort":18601,"ping":"accept","probe":"answer","delayMs":20},
    {"id":"b","host":"127.0.0.202","probePort":18602,"ping":"refuse","probe":"dropFirst"},
    {"id":"c","host":"127.0.0.203","probePort":18603,"ping":"blackhole","probe":"wrongMagic"},
    {"id":"d","host":"127.0.0.204","probePort":18604,"probe":"long"},
    {"id":"e","host":"127.0.0.205","probePort":18605,"probe":"foreignNonce"},
    {"id":"f","host":"127.0.0.206","probePort":18606,"probe":"silent"},
    {"id":"g","host":"127.0.0.207"}]})";
  auto scenario = ParseScenario(text);
  ASSERT_TRUE(scenario) << scenario.error().Text();
  // The callback runs on the Sim's threads, so the vector is guarded against those writers.
  std::mutex mu;
  std::vector<std::string> events;
  auto sim = Sim::Start(*scenario, [&](const std::string& line) {
    std::lock_guard lock(mu);
    events.push_back(line);
  });
  ASSERT_TRUE(sim) << sim.error().Text();

  EXPECT_EQ(Connect("127.0.0.201", ping), "connected");
  EXPECT_EQ(Connect("127.0.0.202", ping), "refused");
  EXPECT_EQ(Connect("127.0.0.203", ping), "pending");

  // Each ask is "ZIVO?" followed by an 8-byte nonce; a correct answer is the same nonce after
  // "ZIVO!".
  const std::string ask1 = std::string("ZIVO?") + "12345678";
  const std::string ask2 = std::string("ZIVO?") + "abcdefgh";
  struct Case {
    std::string host;
    int port;
    std::vector<std::string> asks, want;
  } cases[] = {
      {"127.0.0.201", 18601, {ask1, "ZIVO?short"}, {"ZIVO!12345678", "(none)"}},
      {"127.0.0.202", 18602, {ask1, ask1}, {"(none)", "ZIVO!12345678"}},
      {"127.0.0.203", 18603, {ask1}, {"ZIVO?12345678"}},
      {"127.0.0.204", 18604, {ask1}, {std::string("ZIVO!12345678") + '\0'}},
      // The nonce that d got last.
      {"127.0.0.205", 18605, {ask2}, {"ZIVO!12345678"}},
      {"127.0.0.206", 18606, {ask1}, {"(none)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Probe(c.host, c.port, c.asks), c.want);
  }
  // Destroying the Sim stops its threads, so no callback can still be running when events is read
  // below without the lock.
  sim->reset();
  // Only the accepted ping produces an event, refused and blackholed connects log nothing, and
  // server g, having no roles, logs nothing.
  EXPECT_EQ(events, (std::vector<std::string>{"ping a accepted", "probe a answer", "probe a answer",
                                              "probe b dropFirst", "probe b dropFirst",
                                              "probe c wrongMagic", "probe d long",
                                              "probe e foreignNonce", "probe f silent"}));
}

TEST(Sim, ScenariosAndTheServerList) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"([])", "scenario: not a JSON object"},
      {R"({"servers":[{"id":"a","host":"x.test"}]})",
       "scenario: server a: \"host\": not an IPv4 address"},
      {R"({"servers":[{"id":"a","host":"127.0.0.2","ping":"maybe"}]})",
       "scenario: server a: unknown ping role \"maybe\""},
      {R"({"servers":[{"id":"a","host":"127.0.0.2","probePort":"1"}]})",
       "scenario: server a: \"probePort\": not an integer"},
      {R"({"servers":[],"roles":[{"role":"ftp","host":"127.0.0.3"}]})",
       "scenario: role 127.0.0.3: unknown role \"ftp\""},
      {R"({"servers":[],"roles":[{"role":"v1","host":"127.0.0.3","fault":"cname"}]})",
       "scenario: role 127.0.0.3: unknown fault \"cname\""},
      {R"({"servers":[],"roles":[{"role":"doh","host":"127.0.0.3","paths":{"/x":"expired"}}]})",
       "scenario: role 127.0.0.3: /x: unknown mode \"expired\""},
      {R"({"servers":[],"roles":[{"role":"account","host":"127.0.0.3","alternate":"127.0.0.4"}]})",
       "scenario: role 127.0.0.3: \"alternate\": no account role at 127.0.0.4"},
      {R"({"servers":[],"roles":[{"role":"v1","host":"127.0.0.3","names":"a.test"}]})",
       "scenario: role 127.0.0.3: \"names\": not a list of texts"},
      {R"({"servers":[],"roles":[{"role":"speed","host":"127.0.0.3","path":"/speed/"}]})",
       "scenario: role 127.0.0.3: \"path\": not a file's path"},
      {R"({"servers":[],"roles":[{"role":"v1","host":"127.0.0.3","fault":"stall"}]})",
       "scenario: role 127.0.0.3: unknown fault \"stall\""},
      {R"({"servers":[{"id":"a","host":"127.0.0.2","entry":[]}]})",
       "scenario: server a: \"entry\": not an object"},
      {R"({"servers":[],"notice":"hi"})", "scenario: \"notice\": not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseScenario(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
  }
  // Without "entry" or roles, the entry holds made-up defaults: the name "Server " plus the id,
  // the scenario's default country DE, port 51820, a key and dns.
  auto s = ParseScenario(R"({"servers":[{"id":"a","host":"127.0.0.2","probePort":9}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(nlohmann::json::parse(ServerListJson(*s)),
            nlohmann::json::parse(R"([{"id":"a","name":"Server a","country":"DE",
              "host":"127.0.0.2","port":51820,"serverPublicKey":
              "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","dns":"10.8.0.1","probePort":9}])"));
  // A server's "entry" sets members of its list entry.
  s = ParseScenario(R"({"servers":[{"id":"a","host":"127.0.0.2","entry":{"name":"lab",
    "serverPublicKey":"k=","awg":{"Jc":"3"}}}]})");
  ASSERT_TRUE(s) << s.error().Text();
  const auto own = nlohmann::json::parse(ServerListJson(*s))[0];
  EXPECT_EQ(own["name"], "lab");
  EXPECT_EQ(own["serverPublicKey"], "k=");
  EXPECT_EQ(own["awg"], nlohmann::json::parse(R"({"Jc":"3"})"));
  // Members that "entry" does not set keep their made-up values.
  EXPECT_EQ(own["port"], 51820);
  // The first account role is the sign-up base, named by its first name when it has one.
  s = ParseScenario(R"({"servers":[{"id":"a","host":"127.0.0.2"}],"token":"t","roles":[
    {"role":"account","host":"127.0.0.3","port":8443,"names":["acc.test"],"alternate":"127.0.0.4"},
    {"role":"account","host":"127.0.0.4","port":9443}]})");
  ASSERT_TRUE(s) << s.error().Text();
  const auto entry = nlohmann::json::parse(ServerListJson(*s))[0];
  EXPECT_EQ(entry["signupUrl"], "https://acc.test:8443");
  // The alternate has no names, so its base falls back to its host and its own port.
  EXPECT_EQ(entry["signupFallback"], "https://127.0.0.4:9443");
  EXPECT_EQ(entry["signupToken"], "t");
  // A speed role at a server's host gives that server its speed-test address.
  s = ParseScenario(R"({"servers":[{"id":"a","host":"127.0.0.61"},{"id":"b","host":"127.0.0.62"}],
    "roles":[{"role":"speed","host":"127.0.0.61","port":18443,"fault":"stall"}]})");
  ASSERT_TRUE(s) << s.error().Text();
  const auto list = nlohmann::json::parse(ServerListJson(*s));
  // The role's default path is appended to its host and port; b's host has no speed role, so b
  // gets no speedUrl.
  EXPECT_EQ(list[0]["speedUrl"], "https://127.0.0.61:18443/speed/file.bin");
  EXPECT_FALSE(list[1].contains("speedUrl"));
}

}  // namespace
}  // namespace zivo::tools::sim
