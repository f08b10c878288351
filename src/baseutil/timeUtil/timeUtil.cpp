#include "baseutil/timeUtil/timeUtil.h"

#include <cstdio>

namespace keel::baseutil::timeUtil {

namespace {

// Messages of a bad pattern, one per token letter.
constexpr std::string_view kYearError = "format year error! please 'yyyy' or 'yy'";
constexpr std::string_view kMonthError = "format month error! please 'MM'";
constexpr std::string_view kDayError = "format day error! please 'dd'";
constexpr std::string_view kHourError = "format hour error! please 'HH'";
constexpr std::string_view kMinuteError = "format minute error! please 'mm'";
constexpr std::string_view kSecondError = "format second error! please 'ss'";

std::size_t countChar(std::string_view text, char c) {
  std::size_t n = 0;
  for (char ch : text) n += (ch == c);
  return n;
}

// Non-overlapping occurrences, counted from the left.
std::size_t countToken(std::string_view text, std::string_view token) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(token); pos != std::string_view::npos; pos = text.find(token, pos + token.size())) {
    ++n;
  }
  return n;
}

void replaceFirst(std::string& text, std::string_view token, std::string_view value) {
  text.replace(text.find(token), token.size(), value);
}

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// One two-letter token step: skipped when the letter is absent; otherwise the
// token must occur once and the letter exactly twice.
void replaceTwoLetter(std::string& text, char letter, int value, std::string_view message) {
  const std::size_t letters = countChar(text, letter);
  if (letters == 0) return;
  const char token[2] = {letter, letter};
  const std::string_view tok(token, 2);
  if (letters != 2 || countToken(text, tok) != 1) throw FormatError(std::string(message));
  replaceFirst(text, tok, twoDigits(value));
}

}  // namespace

std::tm LocalTime(TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

TimePoint FromLocalTime(std::tm tm) {
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string Format(TimePoint t, std::string_view pattern) {
  std::string text(pattern);
  const std::tm tm = LocalTime(t);
  const int year = tm.tm_year + 1900;

  if (const std::size_t ys = countChar(text, 'y'); ys != 0) {
    if (ys == 2 && countToken(text, "yy") == 1) {
      // The year's digits without the first two; a year below 1000 keeps
      // its last two digits so that the field stays two digits wide.
      const std::string digits = std::to_string(year);
      replaceFirst(text, "yy", digits.size() >= 4 ? digits.substr(2) : twoDigits(year % 100));
    } else if (ys == 4 && countToken(text, "yyyy") == 1) {
      replaceFirst(text, "yyyy", std::to_string(year));
    } else {
      throw FormatError(std::string(kYearError));
    }
  }
  replaceTwoLetter(text, 'M', tm.tm_mon + 1, kMonthError);
  replaceTwoLetter(text, 'd', tm.tm_mday, kDayError);
  replaceTwoLetter(text, 'H', tm.tm_hour, kHourError);
  replaceTwoLetter(text, 'm', tm.tm_min, kMinuteError);
  replaceTwoLetter(text, 's', tm.tm_sec, kSecondError);
  return text;
}

TimePoint GetDate(TimePoint t) {
  std::tm tm = LocalTime(t);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return FromLocalTime(tm);
}

}  // namespace keel::baseutil::timeUtil
