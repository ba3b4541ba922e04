/*
 * Reads a JSON scenario of servers and HTTPS roles and runs it locally. Start first opens the ping
 * listeners and UDP probe sockets, then starts one HTTPS server per role; all of them share one
 * certificate authority and one Backend, except speed roles, which get their own paced handler.
 * Start then launches a single thread that polls the ping and probe sockets, answers probes after
 * each server's delay, and runs until the destructor signals an eventfd. Every thread reports
 * events through Tell, which calls the callback for one line at a time. Once the ports are known,
 * the accessors derive the API bases, resolver URLs, hosts text and server list, and WriteOut
 * saves them for a shell.
 */
#include "tools/backend-sim/sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/fileio/fileio.h"
#include "base/netaddr/netaddr.h"
#include "base/random/random.h"
#include "tools/backend-sim/sim/https.h"
#include "tools/backend-sim/sim/roles.h"
#include "tools/backend-sim/sim/sockets.h"

namespace zivo::tools::sim {
namespace {

using Clock = std::chrono::steady_clock;

// "" opens no ping listener, and "refuse" opens nothing either; only "accept" and "blackhole" make
// Bind open a socket.
const std::set<std::string> kPingRoles = {"", "accept", "refuse", "blackhole"};
// "" opens no probe socket; the other modes decide in Receive what to send back, and "silent"
// never answers.
const std::set<std::string> kProbeRoles = {"",           "answer", "silent",      "dropFirst",
                                           "wrongMagic", "long",   "foreignNonce"};

}  // namespace

namespace {

const std::set<std::string> kRoles = {"account", "v1", "doh", "speed"};
constexpr const char* kSpeedPath = "/speed/file.bin";

// The speed role's own faults, which its handler plays rather than its server.
bool IsSpeedAnswerMode(std::string_view mode) {
  return mode == "stall" || mode == "reset";
}

// Readers of one object's optional members, each failing with the entry's name and the key.
class Members {
 public:
  Members(const nlohmann::json& j, std::string what) : j_(j), what_(std::move(what)) {}

  base::Result<void> Text(const char* key, std::string& out) const {
    if (!j_.contains(key))
      return {};
    if (!j_[key].is_string())
      return base::Fail("scenario: {}{:?}: not a text", what_, key);
    out = j_[key].get<std::string>();
    return {};
  }
  base::Result<void> Number(const char* key, int& out) const {
    if (!j_.contains(key))
      return {};
    if (!j_[key].is_number_integer())
      return base::Fail("scenario: {}{:?}: not an integer", what_, key);
    out = j_[key].get<int>();
    return {};
  }
  base::Result<void> Flag(const char* key, bool& out) const {
    if (!j_.contains(key))
      return {};
    if (!j_[key].is_boolean())
      return base::Fail("scenario: {}{:?}: not true or false", what_, key);
    out = j_[key].get<bool>();
    return {};
  }
  // An object, as its JSON text.
  base::Result<void> Object(const char* key, std::string& out) const {
    if (!j_.contains(key))
      return {};
    if (!j_[key].is_object())
      return base::Fail("scenario: {}{:?}: not an object", what_, key);
    out = j_[key].dump();
    return {};
  }
  // Appends to `out` without clearing it, and stops at the first element that is not text.
  base::Result<void> Texts(const char* key, std::vector<std::string>& out) const {
    if (!j_.contains(key))
      return {};
    if (!j_[key].is_array())
      return base::Fail("scenario: {}{:?}: not a list of texts", what_, key);
    for (const nlohmann::json& e : j_[key]) {
      if (!e.is_string())
        return base::Fail("scenario: {}{:?}: not a list of texts", what_, key);
      out.push_back(e.get<std::string>());
    }
    return {};
  }
  base::Result<void> TextMap(const char* key, std::map<std::string, std::string>& out) const {
    if (!j_.contains(key))
      return {};
    if (!j_[key].is_object())
      return base::Fail("scenario: {}{:?}: not an object of texts", what_, key);
    for (const auto& [k, v] : j_[key].items()) {
      if (!v.is_string())
        return base::Fail("scenario: {}{:?}: not an object of texts", what_, key);
      out[k] = v.get<std::string>();
    }
    return {};
  }

 private:
  const nlohmann::json& j_;
  std::string what_;
};

// Accepts only addresses that base::IpAddr parses as IPv4; names and IPv6 fail.
bool IsIpv4(const std::string& host) {
  auto addr = base::IpAddr::Parse(host);
  return addr && addr->Is4();
}

// Whether `mode` suits the whole of `role`.
bool IsRoleFault(const Role& role, std::string_view mode) {
  return mode.empty() || IsMode(mode) || (role.role == "doh" && internal::IsDohAnswerMode(mode)) ||
         (role.role == "speed" && IsSpeedAnswerMode(mode));
}

base::Result<Role> ParseRole(const nlohmann::json& e) {
  if (!e.is_object())
    return base::Fail("scenario: a role that is not an object");
  Role role;
  // The host is read first, with a generic prefix, so that every later error can name the role by
  // its host.
  ZIVO_TRY(Members(e, "role: ").Text("host", role.host));
  const Members m(e, fmt::format("role {}: ", role.host));
  ZIVO_TRY(m.Text("role", role.role));
  ZIVO_TRY(m.Number("port", role.port));
  ZIVO_TRY(m.Texts("names", role.names));
  ZIVO_TRY(m.Flag("hosts", role.inHosts));
  ZIVO_TRY(m.Text("fault", role.fault));
  ZIVO_TRY(m.Text("alternate", role.alternate));
  ZIVO_TRY(m.Text("path", role.path));
  ZIVO_TRY(m.TextMap("paths", role.paths));
  ZIVO_TRY(m.Number("size", role.size));
  ZIVO_TRY(m.Number("rateMbps", role.rateMbps));
  // A speed role must name a file, not a folder, because SpeedAnswer places ping.txt in that
  // file's folder.
  if (role.role == "speed" && !e.contains("path"))
    role.path = kSpeedPath;
  if (role.role == "speed" && (!role.path.starts_with('/') || role.path.ends_with('/')))
    return base::Fail("scenario: role {}: \"path\": not a file's path", role.host);
  if (role.size < 0 || role.rateMbps < 0)
    return base::Fail("scenario: role {}: \"size\" or \"rateMbps\" below 0", role.host);
  if (!IsIpv4(role.host))
    return base::Fail("scenario: role {:?}: \"host\": not an IPv4 address", role.host);
  if (!kRoles.contains(role.role))
    return base::Fail("scenario: role {}: unknown role {:?}", role.host, role.role);
  // Port 0 is allowed, and the system picks the port when the server starts.
  if (role.port < 0 || role.port > 65535)
    return base::Fail("scenario: role {}: \"port\": out of range", role.host);
  if (!IsRoleFault(role, role.fault))
    return base::Fail("scenario: role {}: unknown fault {:?}", role.host, role.fault);
  // Each mode in "paths" is checked against what this kind of role can play at a single path.
  for (const auto& [path, mode] : role.paths)
    if (!internal::IsPathMode(role, mode))
      return base::Fail("scenario: role {}: {}: unknown mode {:?}", role.host, path, mode);
  return role;
}

}  // namespace

base::Result<Scenario> ParseScenario(std::string_view text) {
  // Parsing without exceptions turns bad JSON into a discarded value, which then fails the object
  // check.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object())
    return base::Fail("scenario: not a JSON object");
  Scenario s;
  const Members top(j, "");
  ZIVO_TRY(top.Number("pingPort", s.pingPort));
  ZIVO_TRY(top.Text("token", s.token));
  ZIVO_TRY(top.Text("netTag", s.netTag));
  ZIVO_TRY(top.Text("country", s.country));
  ZIVO_TRY(top.Flag("boundElsewhere", s.boundElsewhere));
  ZIVO_TRY(top.Text("realityId", s.realityId));
  ZIVO_TRY(top.Object("app", s.app));
  ZIVO_TRY(top.Object("notice", s.notice));
  // "servers" is required, though it may be empty; "roles" may be left out.
  if (!j.contains("servers") || !j["servers"].is_array())
    return base::Fail("scenario: \"servers\": not a list");
  for (const nlohmann::json& e : j["servers"]) {
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string())
      return base::Fail("scenario: a server without an \"id\"");
    Server server;
    server.id = e["id"].get<std::string>();
    const Members m(e, fmt::format("server {}: ", server.id));
    ZIVO_TRY(m.Text("host", server.host));
    ZIVO_TRY(m.Text("ping", server.ping));
    ZIVO_TRY(m.Text("probe", server.probe));
    ZIVO_TRY(m.Number("probePort", server.probePort));
    ZIVO_TRY(m.Number("delayMs", server.delayMs));
    ZIVO_TRY(m.Object("entry", server.entry));
    if (!IsIpv4(server.host))
      return base::Fail("scenario: server {}: \"host\": not an IPv4 address", server.id);
    if (!kPingRoles.contains(server.ping))
      return base::Fail("scenario: server {}: unknown ping role {:?}", server.id, server.ping);
    if (!kProbeRoles.contains(server.probe))
      return base::Fail("scenario: server {}: unknown probe role {:?}", server.id, server.probe);
    s.servers.push_back(std::move(server));
  }
  if (j.contains("roles")) {
    if (!j["roles"].is_array())
      return base::Fail("scenario: \"roles\": not a list");
    for (const nlohmann::json& e : j["roles"])
      s.roles.push_back(ZIVO_TRY(ParseRole(e)));
  }
  // An alternate is allowed only on an account role, and must be the host of an account role in
  // the same scenario.
  for (const Role& role : s.roles) {
    const bool known = std::any_of(s.roles.begin(), s.roles.end(), [&](const Role& r) {
      return r.role == "account" && r.host == role.alternate;
    });
    if (!role.alternate.empty() && (role.role != "account" || !known))
      return base::Fail("scenario: role {}: \"alternate\": no account role at {}", role.host,
                        role.alternate);
  }
  return s;
}

namespace {

// Uses the role's first name when it has one and its address otherwise; the port is the real one
// only once StartRoles has started the role.
std::string Origin(const Role& role) {
  return fmt::format("https://{}:{}", role.names.empty() ? role.host : role.names.front(),
                     role.port);
}

}  // namespace

// Builds one entry per server from fixed defaults, then lets the server's own "entry" object
// overwrite any key. The first account role supplies signupUrl, and the role it names as alternate
// supplies signupFallback.
std::string ServerListJson(const Scenario& scenario) {
  const auto base = std::find_if(scenario.roles.begin(), scenario.roles.end(),
                                 [](const Role& r) { return r.role == "account"; });
  nlohmann::json list = nlohmann::json::array();
  for (const Server& s : scenario.servers) {
    nlohmann::json entry = {{"id", s.id},        {"name", "Server " + s.id},
                            {"country", "DE"},   {"host", s.host},
                            {"port", 51820},     {"serverPublicKey", std::string(43, 'A') + "="},
                            {"dns", "10.8.0.1"}, {"probePort", s.probePort}};
    const nlohmann::json own = nlohmann::json::parse(s.entry);
    for (const auto& [key, value] : own.items())
      entry[key] = value;
    if (base != scenario.roles.end()) {
      entry["signupUrl"] = Origin(*base);
      for (const Role& r : scenario.roles)
        if (r.role == "account" && !base->alternate.empty() && r.host == base->alternate)
          entry["signupFallback"] = Origin(r);
      if (!scenario.token.empty())
        entry["signupToken"] = scenario.token;
    }
    // A speed role on the same address as the server gives that server its speedUrl.
    for (const Role& r : scenario.roles)
      if (r.role == "speed" && r.host == s.host)
        entry["speedUrl"] = fmt::format("https://{}:{}{}", r.host, r.port, r.path);
    list.push_back(std::move(entry));
  }
  return list.dump(2);
}

base::Result<base::Key32> ReadEd25519Seed(const std::string& pem_path) {
  // "e" opens the file close-on-exec.
  FILE* f = std::fopen(pem_path.c_str(), "re");
  if (f == nullptr)
    return base::Fail(base::FromErrno(fmt::format("open {}", pem_path)));
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  base::Key32 seed;
  size_t size = seed.size();
  // The key must be Ed25519 and its raw private key exactly 32 bytes; any other key type or a
  // parse failure gives the same error.
  const bool ok = key != nullptr && EVP_PKEY_id(key) == EVP_PKEY_ED25519 &&
                  EVP_PKEY_get_raw_private_key(key, seed.data(), &size) == 1 && size == 32;
  EVP_PKEY_free(key);
  if (!ok)
    return base::Fail("{}: not an Ed25519 private key", pem_path);
  return seed;
}

namespace {

// One rate for every answer of a speed role: each piece waits for its own slot after the pieces
// already promised, so the answers together never go faster than the rate.
class Pacer {
 public:
  // 8000 / mbps nanoseconds per byte: at 100 Mbps each byte takes 80 ns, so a 65536-byte piece
  // takes about 5.2 ms. A rate of 0 turns pacing off.
  explicit Pacer(int mbps) : ns_per_byte_(mbps > 0 ? 8e3 / mbps : 0) {}

  // Returns how long to wait before sending `bytes`. Raising next_ to now means idle time is never
  // saved up as a burst: at 8 Mbps (1000 ns per byte), two 1000-byte pieces reserved at the same
  // moment wait 0 and 1 ms.
  std::chrono::nanoseconds Reserve(std::size_t bytes) {
    if (ns_per_byte_ == 0)
      return {};
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    next_ = std::max(next_, now);
    const auto at = next_;
    next_ += std::chrono::nanoseconds(static_cast<std::int64_t>(ns_per_byte_ * bytes));
    return at - now;
  }

 private:
  const double ns_per_byte_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_;
};

Response SpeedAnswer(const Role& role, Pacer& pacer, const Request& r) {
  // The ping file sits next to the speed file: for "/speed/file.bin" it is "/speed/ping.txt".
  const std::string ping = role.path.substr(0, role.path.rfind('/') + 1) + "ping.txt";
  Response out{.status = 404, .body = "not found\n", .contentType = "text/plain"};
  if (r.method == "GET" && r.path == ping) {
    out = Response{.body = "pong\n", .contentType = "text/plain"};
  } else if (r.method == "GET" && r.path == role.path) {
    out = Response{.body = "",
                   .contentType = "application/octet-stream",
                   .delivery = Response::Delivery::kPaced,
                   .size = role.size,
                   .pace = [&pacer](std::size_t bytes) { return pacer.Reserve(bytes); }};
    if (role.fault == "reset")
      out.delivery = Response::Delivery::kCut;
  } else {
    // Unknown paths get a plain 404 untouched by the role's fault.
    return out;
  }
  // A stall holds back the head of both the ping and the file, while reset cuts only the file.
  if (role.fault == "stall")
    out.delivery = Response::Delivery::kStalledHead;
  // The note is set only when the fault changed how the answer is delivered, so a reset role's
  // ping answer carries no note.
  if (IsSpeedAnswerMode(role.fault) && out.delivery != Response::Delivery::kWhole)
    out.note = role.fault;
  return out;
}

}  // namespace

struct Sim::Impl {
  // A probe answer waiting for its time: the socket it leaves from, the sender it goes back to,
  // and its bytes.
  struct Reply {
    int fd;
    sockaddr_in to;
    std::vector<std::uint8_t> data;
  };
  struct Listener {
    int fd;
    // Points into scenario.servers, which nothing resizes after Start.
    const Server* server;
  };

  ~Impl() {
    // Stops the HTTPS servers, whose threads call Tell and the backend, before the ping thread is
    // woken through the eventfd and joined; the sockets are closed only after that.
    https.clear();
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
    // Made first so the poll loop always has its stop descriptor at index 0.
    stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0)
      return base::Fail(base::FromErrno("eventfd"));
    for (const Server& s : scenario.servers) {
      if (s.ping == "accept" || s.ping == "blackhole") {
        if (s.ping == "blackhole") {
          // The helper is given `owned` so that the destructor closes its sockets too.
          ZIVO_TRY(internal::Blackhole(s.host, scenario.pingPort, owned));
        } else {
          const int fd = ZIVO_TRY(internal::Bound(SOCK_STREAM, s.host, scenario.pingPort));
          // Each descriptor is recorded as soon as it opens, so one that fails later is still
          // closed when Start gives up.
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
      // The poll set is laid out as stop, then the TCP listeners, then the UDP sockets; the
      // indexes below rely on that order.
      std::vector<pollfd> fds = {{stop, POLLIN, 0}};
      for (const Listener& l : tcp)
        fds.push_back({l.fd, POLLIN, 0});
      for (const Listener& l : udp)
        fds.push_back({l.fd, POLLIN, 0});
      int wait = -1;
      if (!replies.empty()) {
        const auto next = replies.begin()->first;
        // Waits until the earliest queued answer is due; the extra millisecond makes up for the
        // cast rounding down, so the loop does not wake just before that time. With nothing queued
        // it waits for events alone.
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
      // Drains the pending connections until accept4 fails, closing each one at once and telling
      // one line per connection.
      const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        return;
      ::close(fd);
      Tell(fmt::format("ping {} accepted", l.server->id));
    }
  }

  void Receive(const Listener& l) {
    for (;;) {
      std::array<std::uint8_t, 2048> buf;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n =
          ::recvfrom(l.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (n < 0)
        return;
      const Server& s = *l.server;
      // Every datagram is told, including one that will get no answer.
      Tell(fmt::format("probe {} {}", s.id, s.probe));
      // Only a 13-byte request, "ZIVO?" followed by an 8-byte nonce, is answered.
      if (n != 13 || std::memcmp(buf.data(), "ZIVO?", 5) != 0)
        continue;
      std::vector<std::uint8_t> nonce(buf.begin() + 5, buf.begin() + 13);
      // What a foreign answer carries: the nonce another server got last.
      std::vector<std::uint8_t> foreign;
      // The foreign nonce is the most recent one from another server, looked up before this
      // request is added; the history keeps the last 64 requests.
      for (auto it = history.rbegin(); it != history.rend() && foreign.empty(); ++it)
        if (it->first != s.id)
          foreign = it->second;
      history.emplace_back(s.id, nonce);
      if (history.size() > 64)
        history.erase(history.begin());
      // The count before the increment, so "dropFirst" skips exactly the first request per server.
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
        // Before any other server has sent a nonce, the bitwise complement of this one is used, so
        // the answer still mismatches.
        if (foreign.empty())
          for (std::uint8_t& b : foreign = nonce)
            b = static_cast<std::uint8_t>(~b);
        with("ZIVO!", foreign);
      } else {
        continue;
      }
      // Queued for delayMs later; the multimap keeps answers that are due at the same time in
      // arrival order.
      replies.emplace(Clock::now() + std::chrono::milliseconds(s.delayMs),
                      Reply{l.fd, from, std::move(reply)});
    }
  }

  // Sends and removes every answer whose time has come, earliest first.
  void SendDue() {
    const auto now = Clock::now();
    while (!replies.empty() && replies.begin()->first <= now) {
      const Reply& r = replies.begin()->second;
      ::sendto(r.fd, r.data.data(), r.data.size(), 0, reinterpret_cast<const sockaddr*>(&r.to),
               sizeof r.to);
      replies.erase(replies.begin());
    }
  }

  // Lines come from the ping thread and every HTTPS server's threads; the callback gets one at a
  // time.
  void Tell(const std::string& line) {
    std::lock_guard lock(tell_mu);
    on_event(line);
  }

  base::Result<void> StartRoles(Options& options) {
    // A fault given at start replaces the scenario's fault on every role at that host, and must
    // suit each of them.
    for (const auto& [host, fault] : options.faults) {
      bool found = false;
      for (Role& role : scenario.roles) {
        if (role.host != host)
          continue;
        if (!IsRoleFault(role, fault))
          return base::Fail("fault {}={}: unknown fault for a {} role", host, fault, role.role);
        role.fault = fault;
        found = true;
      }
      if (!found)
        return base::Fail("fault {}={}: no role there", host, fault);
    }
    // With no roles there is no authority, so CaPem is empty and no envelope keys are made.
    if (scenario.roles.empty())
      return {};
    authority = ZIVO_TRY(Authority::Create());
    // k1 and k2 get random seeds at every start, so each run's EnvelopeKeys differ.
    const auto fresh = [](std::string kid) -> base::Result<internal::EnvelopeKey> {
      base::Key32 seed;
      ZIVO_TRY(base::Secure().Fill(seed.Mutable()));
      return internal::MakeEnvelopeKey(std::move(kid), seed);
    };
    internal::Backend::Setup setup{.token = scenario.token,
                                   .netTag = scenario.netTag,
                                   .country = scenario.country,
                                   .boundElsewhere = scenario.boundElsewhere,
                                   .app = scenario.app,
                                   .realityId = scenario.realityId,
                                   .notice = scenario.notice,
                                   .k1 = ZIVO_TRY(fresh("k1")),
                                   .k2 = ZIVO_TRY(fresh("k2"))};
    if (options.testKey)
      setup.test = ZIVO_TRY(internal::MakeEnvelopeKey("test", *options.testKey));
    const std::int64_t offset = options.clockOffset;
    // The given clock, or the system clock in seconds, plus the offset; an offset of 120 with the
    // test clock gives kNow + 120.
    setup.clock = [now = options.now, offset] {
      return (now ? now()
                  : std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count()) +
             offset;
    };
    // The text form is "kid:key", with entries joined by commas; "test" is added last when
    // present.
    keys = "k1:" + setup.k1.publicKey + ",k2:" + setup.k2.publicKey;
    if (setup.test)
      keys += ",test:" + setup.test->publicKey;
    backend = std::make_unique<internal::Backend>(std::move(setup));

    for (Role& role : scenario.roles) {
      const bool speed = role.role == "speed";
      // Only modes the HTTPS server plays are passed to it; a speed role's stall or reset, and any
      // mode IsMode does not know, stay on role.fault for the handler.
      const std::string server_fault =
          IsMode(role.fault) && !(speed && IsSpeedAnswerMode(role.fault)) ? role.fault : "";
      // The handler holds a reference into scenario.roles, which stays valid because the list is
      // not resized after this point.
      HttpsServer::Handler handler = [this, &role](const Request& r) {
        return backend->Serve(role, r);
      };
      if (speed)
        handler = [&role, pacer = std::make_shared<Pacer>(role.rateMbps)](const Request& r) {
          return SpeedAnswer(role, *pacer, r);
        };
      auto server = ZIVO_TRY(HttpsServer::Start(*authority,
                                                {.role = role.role,
                                                 .host = role.host,
                                                 .port = role.port,
                                                 .names = role.names,
                                                 .fault = server_fault,
                                                 .slow = options.slow},
                                                std::move(handler),
                                                [this](const std::string& line) { Tell(line); }));
      // The real port replaces 0, so the origins built later name the port the server actually
      // listens on.
      role.port = server->Port();
      https.push_back(std::move(server));
    }
    // Names are lower-cased so lookups ignore case; each name lists its hosts in role order, which
    // is why api.sim.test answers with .225 before .226.
    std::map<std::string, std::vector<std::string>> addresses;
    for (const Role& role : scenario.roles)
      for (std::string name : role.names) {
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        addresses[name].push_back(role.host);
      }
    // The listing includes ports, so it is passed only once every role listens.
    backend->SetListing(ServerListJson(scenario), Bases(), std::move(addresses));
    return {};
  }

  // One origin per v1 role, in scenario order.
  std::vector<std::string> Bases() const {
    std::vector<std::string> out;
    for (const Role& role : scenario.roles)
      if (role.role == "v1")
        out.push_back(Origin(role));
    return out;
  }

  Scenario scenario;
  OnEvent on_event;
  std::mutex tell_mu;
  int stop = -1;
  std::vector<int> owned;
  std::vector<Listener> tcp, udp;
  std::multimap<Clock::time_point, Reply> replies;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> history;
  std::map<std::string, int> received;
  std::thread thread;
  std::optional<Authority> authority;
  std::string keys;
  std::unique_ptr<internal::Backend> backend;
  std::vector<std::unique_ptr<HttpsServer>> https;
};

base::Result<std::unique_ptr<Sim>> Sim::Start(Scenario scenario, OnEvent on_event,
                                              Options options) {
  // If Bind or StartRoles fails, `impl` is destroyed before any thread starts, and the destructor
  // then has nothing to join.
  auto impl = std::make_unique<Impl>();
  impl->scenario = std::move(scenario);
  impl->on_event = std::move(on_event);
  ZIVO_TRY(impl->Bind());
  ZIVO_TRY(impl->StartRoles(options));
  // The raw pointer stays valid for the thread's lifetime because the destructor of Impl joins the
  // thread first.
  impl->thread = std::thread([raw = impl.get()] { raw->Serve(); });
  return std::unique_ptr<Sim>(new Sim(std::move(impl)));
}

Sim::Sim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sim::~Sim() = default;

const std::string& Sim::CaPem() const {
  // A static empty string lets the function return a reference even when there is no authority.
  static const std::string kNone;
  return impl_->authority ? impl_->authority->CaPem() : kNone;
}

// Lists the names as written, one line per name, and only for roles marked for the hosts file.
std::string Sim::HostsText() const {
  std::string out;
  for (const Role& role : impl_->scenario.roles)
    if (role.inHosts)
      for (const std::string& name : role.names)
        out += role.host + " " + name + "\n";
  return out;
}

std::vector<std::string> Sim::ApiBases() const {
  return impl_->Bases();
}

// Resolvers are given by address, not by name, with the real port and the role's path.
std::vector<std::string> Sim::DohResolvers() const {
  std::vector<std::string> out;
  for (const Role& role : impl_->scenario.roles)
    if (role.role == "doh")
      out.push_back(fmt::format("https://{}:{}{}", role.host, role.port, role.path));
  return out;
}

std::string Sim::EnvelopeKeys() const {
  return impl_->keys;
}

std::string Sim::ServerList() const {
  return ServerListJson(impl_->scenario);
}

base::Result<void> Sim::WriteOut(const std::string& dir) const {
  // Single quotes keep any folder name one word for the shell.
  const auto quoted = [](std::string_view text) {
    std::string out = "'";
    for (const char c : text)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& e : list)
      out += (out.empty() ? "" : ",") + e;
    return out;
  };
  const std::string env = fmt::format(
      "export ZIVO_CA_FILE={}\nexport ZIVO_HOSTS_FILE={}\nexport ZIVO_API_BASES={}\n"
      "export ZIVO_DOH_RESOLVERS={}\nexport ZIVO_ENVELOPE_KEYS={}\n",
      quoted(dir + "/ca.pem"), quoted(dir + "/hosts"), quoted(joined(ApiBases())),
      quoted(joined(DohResolvers())), quoted(EnvelopeKeys()));
  // Each file is replaced with mode 0644; writing stops at the first failure, and env comes last.
  const auto write = [&](const char* name, std::string_view text) {
    return base::ReplaceFile(dir + "/" + name,
                             {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0644);
  };
  ZIVO_TRY(write("ca.pem", CaPem()));
  ZIVO_TRY(write("hosts", HostsText()));
  ZIVO_TRY(write("env", env));
  return {};
}

}  // namespace zivo::tools::sim
