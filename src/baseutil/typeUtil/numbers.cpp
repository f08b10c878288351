#include "baseutil/typeUtil/numbers.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "baseutil/stringUtil/ascii/ascii.h"

namespace keel::baseutil::typeUtil {

namespace {

// 10^0 .. 10^22, each an exact double.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

int digitValue(char c, bool hex) {
  if (hex) return stringUtil::ascii::HexValue(c);
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

// Digits only, read from the left; the first fault decides.
NumberReading<std::uint64_t> readDigits(std::string_view digits) {
  if (digits.empty()) return {};
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {};
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {0, NumberStatus::Overflow};
    n = n * 10 + d;
  }
  return {n, NumberStatus::Ok};
}

}  // namespace

NumberReading<double> ReadFloat(std::string_view s, FloatBase base) {
  const bool hex = base == FloatBase::Hex;
  // One pass checks the shape and gathers what the short path and the
  // range check need: the first 19 decimal digits as an integer, the count
  // of digits and of those after the point, and where the first nonzero
  // digit sits.
  std::uint64_t mantissa = 0;
  long digits = 0, intDigits = 0, fraction = 0, firstNonZero = -1;
  bool point = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (point) return {};
      point = true;
      continue;
    }
    const int v = digitValue(s[i], hex);
    if (v < 0) break;
    if (firstNonZero < 0 && v != 0) firstNonZero = digits;
    if (!hex && digits < 19) mantissa = mantissa * 10 + static_cast<unsigned>(v);
    ++digits;
    if (point) {
      ++fraction;
    } else {
      ++intDigits;
    }
  }
  if (digits == 0) return {};
  long exp = 0;
  int expDigits = 0;
  if (i < s.size()) {
    if (stringUtil::ascii::ToLower(s[i]) != (hex ? 'p' : 'e')) return {};
    ++i;
    const bool expNeg = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return {};
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');  // saturates: only its sign and size matter then
      ++expDigits;
    }
    if (expDigits == 0) return {};
    if (expNeg) exp = -exp;
  } else if (hex) {
    return {};  // a hexadecimal mantissa needs its exponent
  }

  // Short decimals: a mantissa m below 2^53 and a value m * 10^e with
  // |e| <= 22 take one exact multiplication or division, which rounds
  // correctly.
  if (!hex && digits <= 19 && expDigits <= 4 && mantissa < (std::uint64_t{1} << 53)) {
    const long e = exp - fraction;
    if (mantissa == 0) return {0.0, NumberStatus::Ok};
    if (e < 0 && e >= -22) return {static_cast<double>(mantissa) / kPow10[-e], NumberStatus::Ok};
    if (e >= 0 && e <= 22) return {static_cast<double>(mantissa) * kPow10[e], NumberStatus::Ok};
  }

  double d = 0;
  const char* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, d, hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // The power of the base of the first nonzero digit tells an underflow
    // (below 0) from an overflow; a zero mantissa never leaves the range.
    const long magnitude = firstNonZero < 0 ? -1 : (intDigits - 1 - firstNonZero) * (hex ? 4 : 1) + exp;
    if (magnitude < 0) return {0.0, NumberStatus::Underflow};
    return {std::numeric_limits<double>::infinity(), NumberStatus::Overflow};
  }
  if (r.ec != std::errc() || r.ptr != end) return {};
  return {d, NumberStatus::Ok};
}

NumberReading<std::int64_t> ReadInt64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const NumberReading<std::uint64_t> u = readDigits(digits);
  if (!u.Ok()) return {0, u.Status};
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (u.Value > (neg ? kLimit : kLimit - 1)) return {0, NumberStatus::Overflow};
  return {neg ? static_cast<std::int64_t>(0 - u.Value) : static_cast<std::int64_t>(u.Value), NumberStatus::Ok};
}

NumberReading<std::uint64_t> ReadUint64(std::string_view s) { return readDigits(s); }

}  // namespace keel::baseutil::typeUtil
