/*
 * Checks Format's token replacement and its order of error messages, its use of local wall-clock
 * fields, GetDate's truncation to midnight and FromLocalTime's carrying of out-of-range days.
 * Every expected time is built with Local, which goes through FromLocalTime, so the expectations
 * hold only under the fixed UTC+8 zone that the test main sets.
 */
#include "baseutil/timeUtil/timeUtil.h"

#include <gtest/gtest.h>

namespace keel::baseutil::timeUtil {
namespace {

// Local time (the test main fixes TZ to eight hours east of UTC).
TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  // Zeroed fields; FromLocalTime sets tm_isdst to -1 itself before mktime.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FromLocalTime(tm);
}

TEST(Format, ReplacesEachToken) {
  // The added 250 ms has no token and does not show in any result.
  const TimePoint t = Local(2024, 3, 5, 14, 7, 9) + std::chrono::milliseconds(250);
  struct Case {
    std::string_view Pattern, Want;
  };
  // The "UTC" pattern contains none of the letters y M d H m s, so it is copied unchanged.
  const Case cases[] = {
      {"yyyy-MM-dd", "2024-03-05"},
      {"yyyyMMddHHmmss", "20240305140709"},
      {"yy/MM/dd", "24/03/05"},
      {"HH:mm", "14:07"},
      {"ss", "09"},
      {"<-- 12:30 UTC -->", "<-- 12:30 UTC -->"},
      {"", ""},
      {"[yyyy] MM.dd HH_mm_ss", "[2024] 03.05 14_07_09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    EXPECT_EQ(Format(t, c.Pattern), c.Want);
  }
}

TEST(Format, UsesLocalWallClock) {
  // 2023-12-31 16:30:00 UTC is already 1 January 2024 at 00:30 in UTC+8.
  const TimePoint utc =
      std::chrono::sys_days{std::chrono::year{2023} / 12 / 31} + std::chrono::hours(16) + std::chrono::minutes(30);
  EXPECT_EQ(Format(utc, "yyyy-MM-dd HH:mm"), "2024-01-01 00:30");
}

TEST(Format, RaisesTheMessageOfTheFirstBrokenLetter) {
  const TimePoint t = Local(2024, 3, 5, 14, 7, 9);
  struct Case {
    std::string_view Pattern, Message;
  };
  // A letter counts wherever it appears: "days" fails on its single y and "ddend" has three d, so
  // ordinary words in a pattern can break a rule.
  const Case cases[] = {
      {"yyy-MM", "format year error! please 'yyyy' or 'yy'"},
      {"y", "format year error! please 'yyyy' or 'yy'"},
      {"yy-yy", "format year error! please 'yyyy' or 'yy'"},
      {"yyyyy", "format year error! please 'yyyy' or 'yy'"},
      {"days", "format year error! please 'yyyy' or 'yy'"},
      {"yyyy-M", "format month error! please 'MM'"},
      {"yyyy-MMM", "format month error! please 'MM'"},
      {"M-M", "format month error! please 'MM'"},
      {"yyyy-MM-dd dd", "format day error! please 'dd'"},
      {"ddend", "format day error! please 'dd'"},
      {"H", "format hour error! please 'HH'"},
      {"HH:m", "format minute error! please 'mm'"},
      {"HH:mm:sss", "format second error! please 'ss'"},
      // The month rule is checked before the minute rule.
      {"M m", "format month error! please 'MM'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Pattern);
    // A FormatError is checked by message; any other exception escapes the loop and fails the
    // test.
    try {
      (void)Format(t, c.Pattern);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.what(), c.Message);
    }
  }
}

TEST(Format, TwoDigitYearOfShortYears) {
  // 2005 has four digits, so "yy" takes the digits after the first two: "05".
  EXPECT_EQ(Format(Local(2005, 1, 2, 0, 0, 0), "yy"), "05");
  EXPECT_EQ(Format(Local(1999, 1, 2, 0, 0, 0), "yy"), "99");
}

TEST(GetDate, StartOfTheLocalDay) {
  // The 999 ms and 23:59:59 cases both drop to the same local midnight.
  EXPECT_EQ(GetDate(Local(2024, 3, 5, 14, 7, 9) + std::chrono::milliseconds(999)), Local(2024, 3, 5, 0, 0, 0));
  EXPECT_EQ(GetDate(Local(2024, 3, 5, 0, 0, 0)), Local(2024, 3, 5, 0, 0, 0));
  EXPECT_EQ(GetDate(Local(2024, 3, 5, 23, 59, 59)), Local(2024, 3, 5, 0, 0, 0));
}

TEST(FromLocalTime, CarriesOutOfRangeDays) {
  // Going back a day from 1 March 2024 lands on 29 February, since 2024 is a leap year; the hour
  // is kept.
  std::tm tm = LocalTime(Local(2024, 3, 1, 10, 0, 0));
  tm.tm_mday -= 1;
  EXPECT_EQ(Format(FromLocalTime(tm), "yyyy-MM-dd HH"), "2024-02-29 10");
  // Here the day carries across a year boundary, to 31 December 2023, with the seconds kept.
  tm = LocalTime(Local(2024, 1, 1, 0, 0, 5));
  tm.tm_mday -= 1;
  EXPECT_EQ(Format(FromLocalTime(tm), "yyyy-MM-dd HH:mm:ss"), "2023-12-31 00:00:05");
}

}  // namespace
}  // namespace keel::baseutil::timeUtil
