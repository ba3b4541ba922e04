#include "app/screens/theme/format.h"

#include <gtest/gtest.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zivo::screens {
namespace {

using namespace std::chrono_literals;

TEST(Format, Bytes) {
  struct Row {
    std::int64_t bytes;
    const char* want;
  };
  for (const Row& r :
       {Row{0, "0.0 KB"}, Row{256, "0.3 KB"}, Row{1'023, "1.0 KB"}, Row{10'239, "10.0 KB"},
        Row{10'240, "10 KB"}, Row{1'048'575, "1024 KB"}, Row{1'048'576, "1.0 MB"},
        Row{1'073'741'823, "1024.0 MB"}, Row{1'073'741'824, "1.00 GB"},
        Row{1'207'959'552, "1.13 GB"}, Row{3'000'000'000, "2.79 GB"}, Row{-5, "0.0 KB"}})
    EXPECT_EQ(formatBytes(r.bytes), r.want) << r.bytes;
}

TEST(Format, BitRate) {
  struct Row {
    std::int64_t bytesPerSecond;
    const char* want;
  };
  for (const Row& r :
       {Row{0, "0 Kb/s"}, Row{62, "0 Kb/s"}, Row{63, "1 Kb/s"}, Row{124'999, "1000 Kb/s"},
        Row{125'000, "1.0 Mb/s"}, Row{1'000'000, "8.0 Mb/s"}, Row{131'250, "1.1 Mb/s"}})
    EXPECT_EQ(formatBitRate(r.bytesPerSecond), r.want) << r.bytesPerSecond;
}

TEST(Format, Clock) {
  struct Row {
    base::Duration d;
    const char* want;
  };
  for (const Row& r : {Row{0s, "00:00:00"}, Row{3'599s, "00:59:59"}, Row{3'599'999ms, "00:59:59"},
                       Row{86'400s, "24:00:00"}, Row{360'000s, "100:00:00"}})
    EXPECT_EQ(formatClock(r.d), r.want) << r.want;
}

TEST(Format, DateShortThisYearAndEarlier) {
  using namespace std::chrono;
  // Noon, so the day is the same in any time zone the machine may be in.
  const base::WallTime now = sys_days{2026y / December / 15} + 12h;
  const base::WallTime march = sys_days{2026y / March / 4} + 12h;
  const base::WallTime lastYear = sys_days{2025y / March / 4} + 12h;
  struct Row {
    const char* language;
    base::WallTime t;
    const char* want;
  };
  for (const Row& r : {Row{"en", march, "Mar 4"}, Row{"en", lastYear, "3/4/2025"},
                       Row{"ru", march, "4 мар."}, Row{"ru", lastYear, "04.03.2025"}})
    EXPECT_EQ(formatDateShort(r.language, r.t, now), r.want) << r.language << " " << r.want;
}

TEST(Format, TimeOfDayInTheLanguagesConvention) {
  using namespace std::chrono;
  // The local time is the process's zone: UTC for the test, restored after it.
  std::unique_ptr<icu::TimeZone> saved(icu::TimeZone::createDefault());
  icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Etc/UTC"));
  const base::WallTime t = sys_days{2026y / December / 15} + 15h + 5min + 59s;
  struct Row {
    const char* language;
    const char* want;
  };
  for (const Row& r : {Row{"en", "3:05\u202fPM"}, Row{"de", "15:05"}, Row{"ru", "15:05"}})
    EXPECT_EQ(formatTimeOfDay(r.language, t), r.want) << r.language;
  icu::TimeZone::adoptDefault(saved.release());
}

// Whether `text` has digits, all of them 0-9, as the byte and rate figures have.
::testing::AssertionResult latinDigitsOnly(const std::string& text) {
  bool any = false;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const UChar32 ch = u.char32At(i);
    if (!u_isdigit(ch))
      continue;
    if (ch < '0' || ch > '9')
      return ::testing::AssertionFailure() << "\"" << text << "\" has a digit U+" << std::hex << ch;
    any = true;
  }
  if (!any)
    return ::testing::AssertionFailure() << "\"" << text << "\" has no digit";
  return ::testing::AssertionSuccess();
}

TEST(Format, DatesAndTimesUseTheFiguresDigitsInEveryLanguage) {
  using namespace std::chrono;
  const base::WallTime now = sys_days{2026y / December / 15} + 12h;
  const base::WallTime march = sys_days{2026y / March / 4} + 12h;
  const base::WallTime lastYear = sys_days{2025y / March / 4} + 12h;
  // Those whose own digits are not 0-9, and two whose are.
  for (const char* language : {"ar", "fa", "ur", "bn", "hi", "th", "en", "ja"}) {
    EXPECT_TRUE(latinDigitsOnly(formatDateShort(language, march, now))) << language;
    EXPECT_TRUE(latinDigitsOnly(formatDateShort(language, lastYear, now))) << language;
    EXPECT_TRUE(latinDigitsOnly(formatTimeOfDay(language, now))) << language;
  }
}

TEST(Format, UpperCaseFollowsTheLanguage) {
  struct Row {
    const char* text;
    const char* language;
    const char* want;
  };
  // Turkish dots its capital i and keeps ı dotless; English, the control, does neither; ß widens
  // to SS. Codes go by the root rules (no language), so "fi" stays Finland's code in Turkish too.
  for (const Row& r : {Row{"siteleriniz", "tr", "SİTELERİNİZ"}, Row{"ılık", "tr", "ILIK"},
                       Row{"bağlantı", "tr", "BAĞLANTI"}, Row{"siteleriniz", "en", "SITELERINIZ"},
                       Row{"connection", "en", "CONNECTION"}, Row{"straße", "de", "STRASSE"},
                       Row{"привет", "ru", "ПРИВЕТ"}, Row{"fi", "", "FI"}, Row{"fi", "tr", "Fİ"}})
    EXPECT_EQ(upperCase(r.text, r.language), r.want) << r.text << " in " << r.language;
}

}  // namespace
}  // namespace zivo::screens
