// Loose value conversion: turns an any-value holding a number of any width,
// a text or a boolean into one definite type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"
#include "baseutil/typeUtil/format.h"

namespace keel::baseutil::typeUtil {

// Every conversion below fails with
//   "val is nil"              for an empty value,
//   "val is not base type"    for a kind it does not take (a list, a map, a
//                             record, and a bool for all but Bool),
// and for a text that does not parse with the error named on each group.
// On failure the caller takes the zero of the target type.

/// Integers of any width are cut to the target's width with two's-complement
/// wrap-around (Int8 of 300 is 44, Uint8 of -1 is 255); floats are truncated
/// toward zero (out-of-range values saturate, NaN gives 0) and then cut;
/// texts are parsed in base 10 as 64-bit numbers and then cut. A text that
/// does not parse fails with the parser's error, e.g.
/// `strconv.ParseInt: parsing "12.0": invalid syntax` or
/// `strconv.ParseUint: parsing "99999999999999999999": value out of range`.
Expected<PlainInt> Int(const AnyValue& val);
Expected<std::int8_t> Int8(const AnyValue& val);
Expected<std::int16_t> Int16(const AnyValue& val);
Expected<std::int32_t> Int32(const AnyValue& val);
Expected<std::int64_t> Int64(const AnyValue& val);
Expected<PlainUint> Uint(const AnyValue& val);
Expected<std::uint8_t> Uint8(const AnyValue& val);
Expected<std::uint16_t> Uint16(const AnyValue& val);
Expected<std::uint32_t> Uint32(const AnyValue& val);
Expected<std::uint64_t> Uint64(const AnyValue& val);

/// Integers become the nearest float; a float64 given to Float32 is narrowed
/// to the nearest float32; texts are parsed as 64-bit floats (decimal,
/// hexadecimal with a "p" exponent, "inf", "infinity", "nan" in any case).
/// A text that does not parse fails with "string convert error".
Expected<float> Float32(const AnyValue& val);
Expected<double> Float64(const AnyValue& val);

/// bool as it is; unsigned integers true when not 0; signed integers and
/// floats (truncated toward zero) true when above 0; the texts "1", "t",
/// "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False";
/// any other text is parsed as a float ("string convert error" if it is not one).
Expected<bool> Bool(const AnyValue& val);

/// Integers in decimal, floats in the shortest positional text that reads
/// back as the same value ("NaN", "+Inf", "-Inf"), texts as they are.
Expected<std::string> String(const AnyValue& val);

/// The result of Convert: a value of the target kind, which on failure is
/// the zero of that kind (empty for a refused kind), together with the error.
/// It reads like an Expected<AnyValue>: test it, then take `*r` or `r.error()`.
struct Converted {
  AnyValue Value;
  std::optional<Error> Err;

  bool has_value() const { return !Err.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *Err; }
  const AnyValue& operator*() const& { return Value; }
  AnyValue&& operator*() && { return std::move(Value); }
  const AnyValue* operator->() const { return &Value; }
};

/// Converts `val` to the kind numbered `targetType` with the operation of
/// that kind (1 Bool, 2 Int, ... 14 Float64, 24 String). Every other number
/// gives an empty value and "Unknown DataType:<kind name>" ("struct", "kind99").
Converted Convert(const AnyValue& val, int targetType);
inline Converted Convert(const AnyValue& val, Kind targetType) { return Convert(val, static_cast<int>(targetType)); }

/// The integer under `key` of a decoded map, converted with Int; an absent
/// key fails with "key not found: <key>".
Expected<PlainInt> Int(const MapData& m, std::string_view key);

// Number parsers with the error texts operators know from this service.

/// A whole text in base 10 with an optional "+" or "-": no blanks, no
/// prefixes, no separators. Errors: `strconv.ParseInt: parsing "<text>":
/// invalid syntax` or `...: value out of range` (text quoted with escapes).
Expected<std::int64_t> ParseInt(std::string_view s);
/// As ParseInt for unsigned numbers (no sign allowed), named strconv.ParseUint.
Expected<std::uint64_t> ParseUint(std::string_view s);
/// A 64-bit float: an optional sign, then decimal digits with an optional
/// point and exponent, a hexadecimal mantissa ("0x") with a "p" exponent, or
/// "inf", "infinity", "nan" in any case. Exactly rounded and independent of
/// the locale. Values too small underflow to zero; values beyond the range
/// fail with "value out of range", bad texts with "invalid syntax"
/// (named strconv.ParseFloat).
Expected<double> ParseFloat(std::string_view s);

}  // namespace keel::baseutil::typeUtil
