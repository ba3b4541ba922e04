// The operator's side for tests and demos, on loopback. Each VPN server of a scenario plays its
// roles on a 127.0.0.x of its own — TCP on the ping port and the UDP probe — and the backend's
// HTTPS roles each listen on their own address and port: the account API, the v1 API and
// DNS-over-HTTPS resolvers, under a certificate authority made in memory at each start. Every
// event is told to a callback as one line ("ping a accepted", "probe c wrongMagic",
// "v1 127.0.0.21 POST /v1/register 201 proof ok").
//
// A scenario is JSON:
//   {"pingPort": P, "servers": [{"id", "host", "probePort", "ping", "probe", "delayMs", "entry"}],
//    "roles": [{"role", "host", "port", "names", "hosts", "fault", "alternate", "path",
//               "paths"}],
//    "token", "netTag", "country", "boundElsewhere", "app", "realityId", "notice"}
//
// Servers: "ping": "accept" (accept, close), "refuse" (no listener) or "blackhole" (a listener
// whose backlog is kept full, so connects never complete). "probe": "answer" ("ZIVO!" and the
// nonce), "silent", "dropFirst" (the first datagram goes unanswered), "wrongMagic" ("ZIVO?" and
// the nonce), "long" (14 bytes) or "foreignNonce" (the nonce another server got last). A server
// without a role is only listed; "delayMs" holds each probe reply back. "entry" (an object) sets
// members of the server's list entry over the made-up ones (a real server's key and settings).
//
// Roles ("role" is "account", "v1" or "doh"), each an HTTPS server (see https.h) on "host" (IPv4)
// and "port" (0: any free one). "names" go into its certificate beside the address, and into the
// hosts file unless "hosts" is false. "fault" is one of https.h's modes, or for a resolver an
// answer mode: "empty" (no answer), "status2" (Status 2), "cname" (a CNAME only) or "badData" (an
// A record whose data is no address). "paths" maps "METHOD /path" or "/path" to a per-answer mode
// of https.h, or on the v1 role's envelope paths to a bad envelope: "malformedEnvelope",
// "unknownKid", "shortSignature", "badSignature" (made over the payload's base64 text),
// "malformedPayload" (not UTF-8), "unsupportedVersion", "expired", "wrongKind", "noServers".
//
// account: POST /register, /active, /restore, /event, /crash; GET /servers, /routes, /hints,
// /direct-apps. Every request needs X-App-Token equal to "token". The first account role is the
// servers' sign-up base; its "alternate" names the host of the account role that is their
// alternate. Accounts are shared by all account roles.
//
// "realityId", when set, is every account's (else each gets a random one) and the config
// envelope's "device" {"realityId"}; "notice" is the config envelope's notice.
//
// v1: POST /v1/register, /v1/report; GET /v1/config, /v1/fallback, /v1/app/latest. Signed calls
// need X-Ts and an X-Sig made with X-Device's key (register: the body's "apiKey"); a time stamp
// more than 59 s away from the simulator's clock gets 401 with "serverTime". With
// "boundElsewhere", a device key not yet registered counts as bound to another API key, so its
// first registration gets 409 and a "rebindKey". "config" and "fallback" envelopes are signed
// with k1, "app" with k2 (or the test pair); "app" is the payload's "app" object (default
// {"abis": {}}). Registrations are shared by all v1 roles.
//
// doh: GET on "path" with "name" and "type" A, only with `accept: application/dns-json`; it
// answers the addresses of every role whose "names" hold the name.
//
// speed: a VPN server's speed-test address, GET only, queries ignored: "path" (default
// "/speed/file.bin") is a file of "size" bytes streamed at "rateMbps" Mbit/s (0: as fast as it
// goes), one rate shared by every answer of the role; "ping.txt" beside it answers "pong". Its
// "fault" may also be "stall" (each answer's head, then silence) or "reset" (ping.txt answered;
// each file answer's head, then the connection ends before the body). A server whose "host" has a
// speed role gets "speedUrl" in the server list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/error/error.h"

namespace zivo::tools::sim {

struct Server {
  std::string id;
  std::string host;
  int probePort = 47293;
  std::string ping;   // "" for none
  std::string probe;  // "" for none
  int delayMs = 0;
  std::string entry = "{}";  // JSON text of an object
};

struct Role {
  std::string role;  // "account", "v1", "doh" or "speed"
  std::string host;
  int port = 443;
  std::vector<std::string> names;
  bool inHosts = true;
  std::string fault;
  std::string alternate;                     // account: the alternate's host
  std::string path = "/dns-query";           // doh
  std::map<std::string, std::string> paths;  // "METHOD /path" or "/path" -> mode
  int size = 64 << 20;                       // speed
  int rateMbps = 0;                          // speed
};

struct Scenario {
  int pingPort = 443;
  std::vector<Server> servers;
  std::vector<Role> roles;
  std::string token;  // the account API's X-App-Token
  std::string netTag = "lab";
  std::string country = "DE";
  bool boundElsewhere = false;
  std::string app = R"({"abis":{}})";  // JSON text of the "app" envelope's announcement
  std::string realityId;
  std::string notice;  // JSON text of an object, "" for none
};

// Unknown roles, modes and hosts that are not IPv4 literals are refused, naming the entry.
base::Result<Scenario> ParseScenario(std::string_view json);
// The servers as the application's server list (a JSON array of entries), with the account
// roles' sign-up base, alternate and token in each when the scenario has an account role.
std::string ServerListJson(const Scenario& scenario);

struct Options {
  std::int64_t clockOffset = 0;               // seconds added to the v1 API's clock
  std::function<std::int64_t()> now;          // Unix seconds; the wall clock when empty
  std::map<std::string, std::string> faults;  // host -> fault, over the scenario's
  std::optional<base::Key32> testKey;         // seed of the update test pair: signs "app" as "test"
  std::chrono::milliseconds slow{30000};      // how long slow and stalled answers wait
};

// Reads the Ed25519 private key of a PEM file as its 32-byte seed.
base::Result<base::Key32> ReadEd25519Seed(const std::string& pem_path);

class Sim {
 public:
  using OnEvent = std::function<void(const std::string& line)>;
  // Makes the authority and the envelope keys, binds every role, then serves them on threads of
  // its own until destroyed; `on_event` runs on those threads, one call at a time.
  static base::Result<std::unique_ptr<Sim>> Start(Scenario scenario, OnEvent on_event,
                                                  Options options = {});
  ~Sim();

  // The authority's certificate (PEM), new at every start.
  const std::string& CaPem() const;
  // "address name" lines of the roles' listed names.
  std::string HostsText() const;
  // The v1 roles' bases ("https://<first name or host>:<port>"), the resolvers' URLs, and the
  // envelope key table as "kid:base64,…", in scenario order.
  std::vector<std::string> ApiBases() const;
  std::vector<std::string> DohResolvers() const;
  std::string EnvelopeKeys() const;
  // ServerListJson with the ports the roles got.
  std::string ServerList() const;
  // Writes ca.pem, hosts and env (export lines of ZIVO_CA_FILE, ZIVO_HOSTS_FILE, ZIVO_API_BASES,
  // ZIVO_DOH_RESOLVERS, ZIVO_ENVELOPE_KEYS) into the existing folder `dir`.
  base::Result<void> WriteOut(const std::string& dir) const;

 private:
  struct Impl;
  explicit Sim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivo::tools::sim
