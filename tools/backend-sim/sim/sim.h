// The operator's side for tests and demos, on loopback: each VPN server of a scenario plays its
// roles on a 127.0.0.x of its own — TCP on the ping port and the UDP probe — and every event is
// told to a callback as one line ("ping a accepted", "probe c wrongMagic").
//
// A scenario is JSON: {"pingPort": P, "servers": [{"id", "host", "probePort", "ping", "probe",
// "delayMs"}]}. "ping": "accept" (accept, close), "refuse" (no listener) or "blackhole" (a
// listener whose backlog is kept full, so connects never complete). "probe": "answer" ("ZIVO!" and
// the nonce), "silent", "dropFirst" (the first datagram goes unanswered), "wrongMagic" ("ZIVO?"
// and the nonce), "long" (14 bytes) or "foreignNonce" (the nonce another server got last). A
// server without a role is only listed; "delayMs" holds each probe reply back.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace zivo::tools::sim {

struct Server {
  std::string id;
  std::string host;
  int probePort = 47293;
  std::string ping;   // "" for none
  std::string probe;  // "" for none
  int delayMs = 0;
};

struct Scenario {
  int pingPort = 443;
  std::vector<Server> servers;
};

// Unknown roles and hosts that are not IPv4 literals are refused, naming the server.
base::Result<Scenario> ParseScenario(std::string_view json);
// The servers as the application's server list (a JSON array of entries).
std::string ServerListJson(const Scenario& scenario);

class Sim {
 public:
  using OnEvent = std::function<void(const std::string& line)>;
  // Binds every role, then serves them on a thread of its own until destroyed; `on_event` runs on
  // that thread.
  static base::Result<std::unique_ptr<Sim>> Start(Scenario scenario, OnEvent on_event);
  ~Sim();

 private:
  struct Impl;
  explicit Sim(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zivo::tools::sim
