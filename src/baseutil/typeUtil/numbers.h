// The number rules every reader of numbers shares: one float reader that
// tells a value from an underflow and an overflow, one decimal integer
// reader, and float-to-integer truncations named by what they do with a
// value that does not fit. Callers keep their own grammar around these (a
// sign, "inf" and "nan" words, a "0x" prefix) and their own error texts.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace keel::baseutil::typeUtil {

/// What a number reader found in a text.
enum class NumberStatus : std::uint8_t {
  Ok,
  Syntax,     // not a number of the reader's grammar
  Underflow,  // a nonzero value too small for the type: read as zero
  Overflow,   // beyond the type's range
};

/// A number read from a text, with what the reader found.
template <class T>
struct NumberReading {
  T Value{};
  NumberStatus Status = NumberStatus::Syntax;

  bool Ok() const { return Status == NumberStatus::Ok; }
};

/// The digits of a float mantissa: decimal with a power-of-10 exponent
/// ("e"), or hexadecimal with a power-of-2 exponent ("p").
enum class FloatBase : std::uint8_t { Decimal, Hex };

/// Reads a whole unsigned float text as a double, exactly rounded and
/// independent of the locale: a mantissa of digits with at most one "." and
/// at least one digit, then an exponent (the marker in either case, an
/// optional sign, at least one digit), which a hexadecimal mantissa must
/// have. No sign, no "0x" prefix, no words such as "inf": callers read
/// those themselves. Results:
///   Ok         the value;
///   Underflow  a nonzero value that rounds to zero: Value is +0;
///   Overflow   a value beyond the double range: Value is +infinity;
///   Syntax     anything else: Value is 0.
NumberReading<double> ReadFloat(std::string_view s, FloatBase base = FloatBase::Decimal);

/// Reads a whole text in base 10 with an optional "+" or "-": digits only,
/// at least one, no blanks or prefixes. Read from the left, the first fault
/// decides: a byte that is not a digit is Syntax, a value that leaves the
/// 64-bit range is Overflow (Value is 0 for both).
NumberReading<std::int64_t> ReadInt64(std::string_view s);
/// As ReadInt64 for unsigned numbers; no sign is allowed.
NumberReading<std::uint64_t> ReadUint64(std::string_view s);

namespace numbersDetail {

// The range of T as doubles: every integer t with Low <= t < High fits.
// Both ends are powers of two, so exact.
template <std::integral T>
constexpr double kHigh = static_cast<double>(std::uint64_t{1} << (std::numeric_limits<T>::digits - 1)) * 2.0;
template <std::integral T>
constexpr double kLow = std::is_signed_v<T> ? -kHigh<T> : 0.0;

}  // namespace numbersDetail

/// `d` truncated toward zero when the result fits T; nothing for NaN, the
/// infinities and values outside T's range.
template <std::integral T>
std::optional<T> TruncateChecked(double d) {
  const double t = std::trunc(d);
  if (!(t >= numbersDetail::kLow<T> && t < numbersDetail::kHigh<T>)) return std::nullopt;  // NaN fails too
  return static_cast<T>(t);
}

/// `d` truncated toward zero; values beyond T's range give its nearest
/// end, NaN gives 0.
template <std::integral T>
T TruncateSaturating(double d) {
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t >= numbersDetail::kHigh<T>) return std::numeric_limits<T>::max();
  if (t < numbersDetail::kLow<T>) return std::numeric_limits<T>::min();
  return static_cast<T>(t);
}

/// `d` truncated toward zero, or 0 when the result does not fit T (NaN and
/// the infinities included).
template <std::integral T>
T TruncateOrZero(double d) {
  return TruncateChecked<T>(d).value_or(T{0});
}

}  // namespace keel::baseutil::typeUtil
