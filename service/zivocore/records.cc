/*
 * Keeps the hold, memory and usage records as plain maps and turns them into and out of JSON
 * through private file-shape structs that the json library reads and writes field by field. A
 * hold's strike grows while failures come within the strike memory, and its length comes from the
 * rules' table. Usage counts bytes per local calendar day under zero-padded day keys, so text
 * order is date order, and each Add prunes old days. Reading checks every entry and fails the
 * whole text on the first bad one.
 */
#include "service/zivocore/records.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/format/format.h"
#include "base/json/json.h"

namespace zivo::zivocore {
namespace {

namespace json = base::json;

// The files' shapes. Times travel as text, so a bad time fails the read like any other type error.
struct HoldFile {
  std::optional<std::string> until;  // null or absent: no hold
  int strikes = 0;
};
constexpr auto JsonFields(json::Tag<HoldFile>) {
  return json::Fields(json::Field("until", &HoldFile::until),
                      json::Field("strikes", &HoldFile::strikes));
}

struct MemoryFile {
  std::map<std::string, HoldFile> holds;
  std::map<std::string, int> lastGood;
};
constexpr auto JsonFields(json::Tag<MemoryFile>) {
  return json::Fields(json::Field("holds", &MemoryFile::holds, json::kOmitEmpty),
                      json::Field("lastGood", &MemoryFile::lastGood, json::kOmitEmpty));
}

struct UsageFile {
  std::map<std::string, std::vector<int64_t>> days;
};
constexpr auto JsonFields(json::Tag<UsageFile>) {
  return json::Fields(json::Field("days", &UsageFile::days, json::kOmitEmpty));
}

// An overflow can only go the way b points: 101 + INT64_MAX gives INT64_MAX instead of wrapping.
int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// Drops the fraction of a second for time_t and reads the day in the process's local zone (TZ), so
// one instant can fall on different days under different zones.
std::chrono::year_month_day LocalDay(base::WallTime t) {
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm local {};
  localtime_r(&secs, &local);
  return std::chrono::year_month_day(std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday)));
}

// Zero-padded to fixed widths, so for four-digit years the text sorts like the date; Usage's prune
// relies on that.
std::string DayText(std::chrono::year_month_day d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()),
                     static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// The text DayText makes for a real date.
bool IsDayText(std::string_view text) {
  unsigned y = 0, m = 0, d = 0;
  auto number = [&text](size_t at, size_t len, unsigned& out) {
    for (size_t i = at; i < at + len; ++i) {
      if (text[i] < '0' || text[i] > '9')
        return false;
      out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
  };
  // The size test comes first so that the indexing after it stays inside the text; ok() then
  // rejects dates such as 2026-02-30.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(0, 4, y) ||
      !number(5, 2, m) || !number(8, 2, d))
    return false;
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(y)), std::chrono::month(m),
                                     std::chrono::day(d))
      .ok();
}

}  // namespace

Hold Hold::AwgFailed(base::WallTime now, const HoldRules& rules) const {
  // Compared as offsets from now, never as a difference of two times: a stored time may lie
  // centuries away, and that difference does not fit in a duration.
  const bool recent = Until != base::WallTime{} && Until >= now - rules.strike_memory;
  // The clamp keeps a damaged stored strike from overflowing or leaving the table: 9 or INT_MAX
  // give 4, -7 gives 1. A hold that ended exactly strike_memory ago still counts as recent.
  const int strike = recent ? std::clamp(Strikes, 0, 3) + 1 : 1;
  return Hold{.Until = now + rules.lengths[static_cast<size_t>(strike - 1)], .Strikes = strike};
}

Hold Memory::AwgFailedHere(const std::string& key, base::WallTime now, const HoldRules& rules) {
  if (key.empty())
    return Hold{};
  // A new key gets a zero Hold here, which is not recent, so its first strike is 1.
  Hold& stored = Holds[key];
  stored = stored.AwgFailed(now, rules);
  return stored;
}

bool Memory::AwgWorkedHere(const std::string& key) {
  return !key.empty() && Holds.erase(key) > 0;
}

bool Memory::Prune(base::WallTime now, const HoldRules& rules) {
  bool changed = false;
  const base::WallTime furthest = now + rules.furthest_end;
  for (auto it = Holds.begin(); it != Holds.end();) {
    // The strict < keeps a hold that ended exactly strike_memory ago, the same bound at which
    // AwgFailed still raises the strike.
    if (it->second.Until < now - rules.strike_memory) {
      it = Holds.erase(it);
      changed = true;
      continue;
    }
    // An end a year ahead becomes now + 24h; an end of exactly now + furthest_end is left alone
    // and counts as no change.
    if (it->second.Until > furthest) {
      it->second.Until = furthest;
      changed = true;
    }
    ++it;
  }
  return changed;
}

base::Result<Memory> Memory::FromJSON(std::string_view text) {
  MemoryFile file;
  ZIVO_TRY(json::Read(text, file));
  Memory m;
  m.LastGood = std::move(file.lastGood);
  for (auto& [key, h] : file.holds) {
    Hold hold{.Strikes = h.strikes};
    // An absent or null until leaves the zero time, that is no hold; a text that is not RFC 3339
    // fails the whole read, with an error that names holds.<key>.until.
    if (h.until) {
      auto until = base::ParseRFC3339(*h.until);
      if (!until)
        return base::Fail(base::Wrap(until.error(), "holds." + key + ".until"));
      hold.Until = *until;
    }
    m.Holds.emplace(key, hold);
  }
  return m;
}

base::Result<std::string> Memory::ToJSON() const {
  MemoryFile file{.lastGood = LastGood};
  for (const auto& [key, h] : Holds)
    file.holds.emplace(key, HoldFile{.until = base::FormatRFC3339(h.Until), .strikes = h.Strikes});
  return json::Write(file);
}

void Usage::Add(base::WallTime now, bool mobile, int64_t bytes, const UsageRules& rules) {
  if (bytes < 1)
    return;
  // operator[] makes a new day with both counts zero; index 0 is mobile, 1 any other network.
  DayCounts& day = Days[DayKey(now)];
  int64_t& count = mobile ? day[0] : day[1];
  count = AddSaturating(count, bytes);
  prune(now, rules);
}

bool Usage::prune(base::WallTime now, const UsageRules& rules) {
  // Counts back in calendar days from the local day of now: on 2026-03-03 with 62 days kept the
  // cutoff is 2025-12-31, which stays while 2025-12-30 goes. lower_bound finds the first key not
  // before the cutoff as text.
  const std::string cutoff =
      DayText(std::chrono::sys_days(LocalDay(now)) - std::chrono::days(rules.days_kept));
  const auto keep = Days.lower_bound(cutoff);
  const bool changed = keep != Days.begin();
  Days.erase(Days.begin(), keep);
  return changed;
}

base::Result<Usage> Usage::FromJSON(std::string_view text) {
  UsageFile file;
  ZIVO_TRY(json::Read(text, file));
  Usage u;
  // Only what the writer makes: a day as YYYY-MM-DD, two counts that are not negative. Anything
  // else is a damaged file, not a day to show or to add to.
  for (const auto& [day, counts] : file.days) {
    // Each day must look as DayText writes it, because prune compares keys as text.
    if (!IsDayText(day))
      return base::Fail("days: {} is not a day", base::Quote(day));
    DayCounts c{};
    // Exactly two counts and neither negative: [1], [1,2,3] and [-1,2] all fail.
    if (counts.size() != c.size() ||
        std::any_of(counts.begin(), counts.end(), [](int64_t n) { return n < 0; }))
      return base::Fail("days.{}: not two counts of bytes", day);
    std::copy(counts.begin(), counts.end(), c.begin());
    u.Days.emplace(day, c);
  }
  return u;
}

base::Result<std::string> Usage::ToJSON() const {
  UsageFile file;
  for (const auto& [day, c] : Days)
    file.days.emplace(day, std::vector<int64_t>(c.begin(), c.end()));
  return json::Write(file);
}

std::string DayKey(base::WallTime t) {
  return DayText(LocalDay(t));
}

}  // namespace zivo::zivocore
