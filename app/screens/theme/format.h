// How counts, rates, durations and dates read on the screens. The numbers are worked out in
// integers on the exact value, rounded to the nearest with ties up, and written with a full stop
// and no grouping whatever the language (no printf, no locale).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "toolkit/ui/view.h"

namespace zivo::screens {

// "0.3 KB" below 10,240 B, "10 KB" up to 1,048,575 B, "1.0 MB", then "1.00 GB" (binary units).
std::string formatBytes(std::int64_t bytes);
// "1000 Kb/s" below a megabit per second, "1.0 Mb/s" from it (decimal units, bits).
std::string formatBitRate(std::int64_t bytesPerSecond);
// "hh:mm:ss", hours not wrapped at 24.
std::string formatClock(base::Duration d);

// `t` in local time, in `language`'s abbreviated month and day when it lies in the calendar
// year of `now`, else in its short date with the year.
std::string formatDateShort(std::string_view language, base::WallTime t, base::WallTime now);
// The same in the language of the place's LocaleScope, "now" read from `clock`.
std::string formatDateShort(ui::Place& place, base::WallTime t,
                            const base::Clock& clock = base::RealClock());

// The hour and minute of `t` in local time, in `language`'s own convention (12 or 24 hours).
std::string formatTimeOfDay(std::string_view language, base::WallTime t);

// A figure of formatBytes, formatBitRate or formatTimeOfDay set inside a sentence: isolated left
// to right, so that its number stands before its unit ("2:45 PM" too) in a right-to-left text,
// as it does on its own.
std::string isolatedFigure(std::string_view figure);

// `text` upper-cased by the rules of `language` (Turkish and Azeri dot their capital I); an empty
// language takes the root rules, for codes that no language's special case may touch.
std::string upperCase(std::string_view text, std::string_view language);

}  // namespace zivo::screens
