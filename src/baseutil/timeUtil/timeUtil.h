// Local-time helpers: pattern formatting of a point in time and the start of
// its calendar day.
#pragma once

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace keel::baseutil::timeUtil {

/// A point in time. Calendar fields are always taken in the process's local
/// time zone (the TZ rule), which is the zone every log time uses.
using TimePoint = std::chrono::system_clock::time_point;

/// Raised by Format for a pattern that breaks a token rule; what() is the
/// message naming the offending letter.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Replaces the tokens yyyy or yy, MM, dd, HH, mm and ss of `pattern` by the
/// local year, month, day, hour, minute and second of `t`; every other
/// character is copied. Each token letter that appears must appear exactly as
/// its one token (two or four y). Throws FormatError with the message of the
/// first letter (in the order y M d H m s) whose rule is broken.
std::string Format(TimePoint t, std::string_view pattern);

/// The same local calendar day as `t`, at 00:00:00.000.
TimePoint GetDate(TimePoint t);

/// The local calendar fields of `t` (localtime_r).
std::tm LocalTime(TimePoint t);

/// The point in time of local calendar fields (mktime; the fields may be out
/// of range and are carried, so tm_mday - 1 is the previous day).
TimePoint FromLocalTime(std::tm tm);

}  // namespace keel::baseutil::timeUtil
