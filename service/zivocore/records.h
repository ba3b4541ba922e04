// The records the tunnel manager and the usage meter keep: a network's Reality-first hold, the
// connection memory of memory.json and the daily usage of usage.json, with their JSON forms.
//
// Plain data without locks, input or output: the file store that holds a record guards it, and
// every time comes in from the caller's clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace zivo::zivocore {

using namespace std::chrono_literals;

// How long Reality stays first after AmneziaWG failed on a network.
struct HoldRules {
  // The hold's length by strike 1..4.
  std::array<base::Duration, 4> lengths = {30min, 2h, 6h, 24h};
  // A failure within this time after the end of the last hold raises the strike; holds ended
  // longer ago are pruned.
  base::Duration strike_memory = 72h;
  // No hold is longer than the longest of `lengths`: a stored end further ahead (a damaged file,
  // a clock that was set back) is pulled in to now plus this.
  base::Duration furthest_end = 24h;
};

// One network's Reality-first hold.
struct Hold {
  // End of the hold; Reality is tried first while the current time is before it. The zero time
  // (the epoch) means no hold.
  base::WallTime Until{};
  // 1 for a first hold, one more for each further hold during a hold or within the strike memory
  // after its end, at most 4.
  int Strikes = 0;

  // The next hold after an AmneziaWG failure at `now`. A stored strike outside 1..4 still gives a
  // next strike within 1..4.
  Hold AwgFailed(base::WallTime now, const HoldRules& rules = {}) const;
  // `now` is before Until.
  bool RealityPreferred(base::WallTime now) const { return now < Until; }

  bool operator==(const Hold&) const = default;
};

// The record of memory.json.
struct Memory {
  // Network key ("g:" + 16 hex digits, or "v3:" + such an id) → its hold.
  std::map<std::string, Hold> Holds;
  // Server host (the text of its IP address) → the AmneziaWG port that last connected to it.
  std::map<std::string, int> LastGood;

  // Records and returns the next hold of the network `key`; an empty key answers a zero Hold and
  // stores nothing.
  Hold AwgFailedHere(const std::string& key, base::WallTime now, const HoldRules& rules = {});
  // Removes the network's hold; true when there was one.
  bool AwgWorkedHere(const std::string& key);
  // Deletes holds that ended more than the strike memory before `now` and pulls in ends further
  // than `furthest_end` ahead; true when anything changed. LastGood is never pruned.
  bool Prune(base::WallTime now, const HoldRules& rules = {});

  // memory.json: {"holds":{key:{"until":RFC 3339,"strikes":n}},"lastGood":{host:port}}, both
  // maps left out when empty, keys matched without regard to case, unknown keys ignored. A text
  // that does not parse, or holds a value of the wrong type, fails as a whole.
  static base::Result<Memory> FromJSON(std::string_view text);
  // Compact, times as RFC 3339 in the local zone.
  base::Result<std::string> ToJSON() const;

  bool operator==(const Memory&) const = default;
};

// Bytes counted on one local calendar day: {on a mobile network, on any other network}.
using DayCounts = std::array<int64_t, 2>;

struct UsageRules {
  // Days kept before today.
  int days_kept = 62;
};

// The record of usage.json.
struct Usage {
  // Local day "YYYY-MM-DD" → its counts.
  std::map<std::string, DayCounts> Days;

  // Adds `bytes` (nothing below 1) to today's count of its kind, then drops days past the rules.
  void Add(base::WallTime now, bool mobile, int64_t bytes, const UsageRules& rules = {});
  // Drops every day before today moved back `days_kept` calendar days; true when any went.
  bool Prune(base::WallTime now, const UsageRules& rules = {}) { return prune(now, rules); }
  // A copy of the days, ascending.
  std::map<std::string, DayCounts> Answer() const { return Days; }

  // usage.json: {"days":{"YYYY-MM-DD":[mobile,other]}}, "days" left out when empty. As with
  // Memory, a text that does not fit fails as a whole; an array of other than two numbers gives
  // its first two, zeros for the missing.
  static base::Result<Usage> FromJSON(std::string_view text);
  base::Result<std::string> ToJSON() const;

  bool operator==(const Usage&) const = default;

 private:
  bool prune(base::WallTime now, const UsageRules& rules);
};

// `t` as its local calendar day, "YYYY-MM-DD".
std::string DayKey(base::WallTime t);

}  // namespace zivo::zivocore
