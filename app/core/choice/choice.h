// The server choice under the automatic location: the network key and its memories ("best:" and
// "bad:" per network), the backend's hints and loads, TCP pings, the UDP probe of the candidates
// before a connect, the balancing pick among equals, and the two transport questions.
//
// Logic over the controller's fields; the pings and the probe go through the Network given.
// Unawaited work (a ping pass) keeps what it needs by shared ownership and touches the controller
// only while its lifetime token says it lives. UI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/async/task.h"
#include "app/core/controller/controller.h"
#include "app/core/net/net.h"

namespace zivo::app {

inline constexpr std::int64_t kBestMemoryMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kFailureMarkMs = 86'400'000;  // 24 hours
inline constexpr std::int64_t kProbeValidMs = 120'000;
inline constexpr std::int64_t kNoPing = 1'073'741'824;

// ZIVO_PING_PORT when set (read once), else 443.
std::uint16_t pingPort();

// The balancing pick among `ids` (see the header comment of ServerChoice::rankServers).
std::optional<std::string> pickBalancedServer(
    const std::vector<std::string>& ids,
    const std::map<std::string, std::optional<std::int64_t>>& pings,
    const std::map<std::string, ServerLoad>& loads, double seed);
// "netIso", else "simIso", when two characters long once trimmed; upper-cased; else "".
std::string countryIsoFromNetInfo(const InfoMap& info);
bool smartRoutingDefault(std::string_view country);
bool matchesNetworkList(const std::set<std::string>& list,
                        const std::vector<std::string>& countries, std::string_view networkKey);

class ServerChoice {
 public:
  // `controller` outlives this object; `net` is shared with the work this object starts.
  ServerChoice(AppController& controller, std::shared_ptr<Network> net);
  ServerChoice(const ServerChoice&) = delete;
  ServerChoice& operator=(const ServerChoice&) = delete;
  ~ServerChoice();

  bool usesAutoChoice() const;
  // Called from view builds: the memories are parsed once per controller change.
  std::optional<ServerEntry> bestServer();
  std::optional<ServerEntry> currentOrBestServer();
  // Best first: by score, then ping, then the candidates' order; a balancing pick among the top
  // group may come first.
  std::vector<ServerEntry> rankServers(const std::vector<ServerEntry>& candidates);
  // Lower is better.
  std::int64_t serverScore(const ServerEntry& server);

  void rememberServerOutcome(const ServerEntry& server, bool ok);
  std::map<std::string, std::int64_t> recentFailures();

  // The fastest of three TCP connects to the ping port, each cut at 3 s; none when all fail.
  Task<std::optional<std::int64_t>> pingHost(std::string host);
  // Pings every visible server at once; nothing while a pass runs.
  Task<void> pingAllServers();
  // The UDP probe of the candidates; never fails, ends in about 1.9 s at most after sending.
  Task<void> probeServersUdp(std::vector<ServerEntry> candidates);
  // One reading of the network: its key, country, codes and time zone.
  Task<void> applySmartRouting();

  bool prefersReality();
  bool awgOffHere();
  // "mcc", "api", "tz" or none.
  std::optional<std::string> chinaSignal();
  std::string recentApiCountry();

 private:
  struct Shared;
  struct Memory;
  const Memory& memory();

  std::shared_ptr<Shared> shared_;
  std::uint64_t listener_ = 0;
};

}  // namespace zivo::app
