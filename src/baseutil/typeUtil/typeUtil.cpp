/*
 * Converts an AnyValue to one scalar type and parses number texts with fixed error texts. Each
 * public conversion dispatches on the value's Kind: integers are cast to the target, floats
 * saturate at an intermediate integer width chosen per target and are then cast, and texts go
 * through ParseInt, ParseUint or ParseFloat. Those parsers wrap the shared readers of numbers.h
 * and turn a failed status into a message built by parseError and appendQuoted. Convert picks a
 * conversion by kind number and wraps its outcome, so a failure still holds the zero of the target
 * kind.
 */
#include "baseutil/typeUtil/typeUtil.h"

#include "baseutil/stringUtil/ascii/ascii.h"
#include "baseutil/typeUtil/numbers.h"
#include "baseutil/typeUtil/utf8.h"

#include <limits>

namespace keel::baseutil::typeUtil {

namespace {

namespace ascii = stringUtil::ascii;

// Error texts of the conversions.
constexpr std::string_view kValIsNil = "val is nil";
constexpr std::string_view kNotBaseType = "val is not base type";
constexpr std::string_view kStringConvertError = "string convert error";
constexpr std::string_view kUnknownDataType = "Unknown DataType:";
constexpr std::string_view kKeyNotFound = "key not found: ";
// Parser errors: "<function>: parsing \"<text>\": <reason>".
constexpr std::string_view kParseIntName = "strconv.ParseInt";
constexpr std::string_view kParseUintName = "strconv.ParseUint";
constexpr std::string_view kParseFloatName = "strconv.ParseFloat";
constexpr std::string_view kParsing = ": parsing ";
constexpr std::string_view kInvalidSyntax = "invalid syntax";
constexpr std::string_view kOutOfRange = "value out of range";

Unexpected valIsNil() { return Fail(std::string(kValIsNil)); }
Unexpected notBaseType() { return Fail(std::string(kNotBaseType)); }
Unexpected stringConvertError() { return Fail(std::string(kStringConvertError)); }

// The text in double quotes, with quotes, backslashes, control characters
// and invalid UTF-8 bytes escaped, so the error line shows what was given.
void appendQuoted(std::string& out, std::string_view s) {
  // A byte at or above 0x80 that begins a valid UTF-8 sequence (a nonzero length) is copied whole.
  // Everything else is taken one byte at a time: named escapes first, printable ASCII as it is,
  // and any other byte as \x with two lowercase hex digits, so a stray 0xff shows as \xff.
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = p[i];
    std::size_t len = Utf8SequenceLength(p + i, s.size() - i);
    if (c >= 0x80 && len > 0) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// Joins name, ": parsing ", the quoted text, ": " and the reason, e.g. strconv.ParseInt: parsing
// "12.0": invalid syntax.
Unexpected parseError(std::string_view fn, std::string_view s, std::string_view reason) {
  std::string msg(fn);
  msg.append(kParsing);
  appendQuoted(msg, s);
  msg.append(": ");
  msg.append(reason);
  return Fail(std::move(msg));
}

// The parser error for a reading that failed.
Unexpected readError(std::string_view fn, std::string_view s, NumberStatus status) {
  // Every status but Overflow reads as invalid syntax; ParseFloat keeps Underflow from reaching
  // here.
  return parseError(fn, s, status == NumberStatus::Overflow ? kOutOfRange : kInvalidSyntax);
}

// Values from 2^63 on are truncated as unsigned (saturating at 2^64-1);
// below, the signed truncation wraps (so -1.5 gives 2^64-1).
std::uint64_t truncToUint64(double d) {
  // NaN and negative values take the signed branch: -1.5 truncates to -1 and casts to 2^64-1, and
  // NaN gives 0. Large values stay in the unsigned branch, where 1.5*2^63 stays exact at
  // 13835058055282163712 and 1e30 saturates to 2^64-1.
  if (d >= 0x1p63) return TruncateSaturating<std::uint64_t>(d);
  return static_cast<std::uint64_t>(TruncateSaturating<std::int64_t>(d));
}

// The intermediate integer that a float passes through on its way to an
// integer target.
enum class Via { Int32, Int64, Uint64 };

// Integer kinds are read as 64-bit and cast to T, which keeps the low bits: Int8 of 300 gives 44.
// Floats first saturate at the width chosen by via and are then cast, so Int16 of +Inf becomes
// 2^31-1 and then -1.
template <class T>
Expected<T> toInteger(const AnyValue& val, Via via) {
  const Kind k = val.kind();
  if (k == Kind::Invalid) return valIsNil();
  if (IsSignedKind(k)) return static_cast<T>(val.AsInt());
  if (IsUnsignedKind(k)) return static_cast<T>(val.AsUint());
  if (IsFloatKind(k)) {
    double d = val.AsFloat();
    switch (via) {
      case Via::Int32: return static_cast<T>(TruncateSaturating<std::int32_t>(d));
      case Via::Int64: return static_cast<T>(TruncateSaturating<std::int64_t>(d));
      case Via::Uint64: return static_cast<T>(truncToUint64(d));
    }
  }
  // The signedness of T picks the parser, and its error, message included, is handed on. A parsed
  // value is cut like an integer: Int8 of "200" gives -56.
  if (k == Kind::String) {
    if constexpr (std::is_signed_v<T>) {
      auto n = ParseInt(val.AsString());
      if (!n) return Unexpected(std::move(n).error());
      return static_cast<T>(*n);
    } else {
      auto n = ParseUint(val.AsString());
      if (!n) return Unexpected(std::move(n).error());
      return static_cast<T>(*n);
    }
  }
  // Every kind not handled above ends here, bool included.
  return notBaseType();
}

// Integers take one rounding step, so 2^24+1 as float gives 16777216. A text that fails to parse
// loses ParseFloat's message and gives the generic error, overflow included. Float targets narrow
// through NarrowToFloat, so 1e300 becomes +Inf.
template <class T>
Expected<T> toFloat(const AnyValue& val) {
  const Kind k = val.kind();
  if (k == Kind::Invalid) return valIsNil();
  // One rounding step from the integer straight to T.
  if (IsSignedKind(k)) return static_cast<T>(val.AsInt());
  if (IsUnsignedKind(k)) return static_cast<T>(val.AsUint());
  double d;
  if (IsFloatKind(k)) {
    d = val.AsFloat();
  } else if (k == Kind::String) {
    auto parsed = ParseFloat(val.AsString());
    if (!parsed) return stringConvertError();
    d = *parsed;
  } else {
    return notBaseType();
  }
  if constexpr (std::is_same_v<T, float>) {
    return NarrowToFloat(d);
  } else {
    return d;
  }
}

}  // namespace

Expected<std::int64_t> ParseInt(std::string_view s) {
  const NumberReading<std::int64_t> r = ReadInt64(s);
  if (!r.Ok()) return readError(kParseIntName, s, r.Status);
  return r.Value;
}

Expected<std::uint64_t> ParseUint(std::string_view s) {
  const NumberReading<std::uint64_t> r = ReadUint64(s);
  if (!r.Ok()) return readError(kParseUintName, s, r.Status);
  return r.Value;
}

// The sign is taken off first so that the words and the 0x prefix are matched after it; -Infinity
// gives negative infinity.
Expected<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (ascii::EqualFold(body, "inf") || ascii::EqualFold(body, "infinity")) return neg ? -kInf : kInf;
  // nan is matched against the whole text, so a signed nan is not taken here, and ReadFloat then
  // refuses it as syntax.
  if (ascii::EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Only the prefix is removed here; the hex reader demands a p exponent, so 0x1.8 is a syntax
  // error.
  const bool hex = body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) body.remove_prefix(2);
  const NumberReading<double> r = ReadFloat(body, hex ? FloatBase::Hex : FloatBase::Decimal);
  // A value too small for a double underflows to zero.
  if (r.Status == NumberStatus::Syntax || r.Status == NumberStatus::Overflow) {
    return readError(kParseFloatName, s, r.Status);
  }
  // The sign is applied after reading, so an underflow, read as +0, comes back as -0 under a minus
  // sign.
  return neg ? -r.Value : r.Value;
}

// These lines set the intermediate width: 8- and 16-bit targets go through int32, Int, Int64 and
// Uint32 through int64, and Uint and Uint64 through the unsigned path. So Uint32 of -1.0 truncates
// to -1 and wraps to 4294967295.
Expected<PlainInt> Int(const AnyValue& val) { return toInteger<PlainInt>(val, Via::Int64); }
Expected<std::int8_t> Int8(const AnyValue& val) { return toInteger<std::int8_t>(val, Via::Int32); }
Expected<std::int16_t> Int16(const AnyValue& val) { return toInteger<std::int16_t>(val, Via::Int32); }
Expected<std::int32_t> Int32(const AnyValue& val) { return toInteger<std::int32_t>(val, Via::Int32); }
Expected<std::int64_t> Int64(const AnyValue& val) { return toInteger<std::int64_t>(val, Via::Int64); }
Expected<PlainUint> Uint(const AnyValue& val) { return toInteger<PlainUint>(val, Via::Uint64); }
Expected<std::uint8_t> Uint8(const AnyValue& val) { return toInteger<std::uint8_t>(val, Via::Int32); }
Expected<std::uint16_t> Uint16(const AnyValue& val) { return toInteger<std::uint16_t>(val, Via::Int32); }
Expected<std::uint32_t> Uint32(const AnyValue& val) { return toInteger<std::uint32_t>(val, Via::Int64); }
Expected<std::uint64_t> Uint64(const AnyValue& val) { return toInteger<std::uint64_t>(val, Via::Uint64); }

Expected<float> Float32(const AnyValue& val) { return toFloat<float>(val); }
Expected<double> Float64(const AnyValue& val) { return toFloat<double>(val); }

// Only Bool accepts bool values. The listed texts are compared exactly, so tRuE matches none of
// them, and any other text must parse as a float.
Expected<bool> Bool(const AnyValue& val) {
  const Kind k = val.kind();
  if (k == Kind::Invalid) return valIsNil();
  if (k == Kind::Bool) return val.AsBool();
  if (IsUnsignedKind(k)) return val.AsUint() != 0;
  if (IsSignedKind(k)) return val.AsInt() > 0;
  double d;
  if (IsFloatKind(k)) {
    d = val.AsFloat();
  } else if (k == Kind::String) {
    const std::string& s = val.AsString();
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
    auto parsed = ParseFloat(s);
    if (!parsed) return stringConvertError();
    d = *parsed;
  } else {
    return notBaseType();
  }
  // Truncation comes first, so 0.9 is false, 1e300 saturates and is true, and NaN truncates to 0
  // and is false.
  return TruncateSaturating<std::int64_t>(d) > 0;
}

Expected<std::string> String(const AnyValue& val) {
  const Kind k = val.kind();
  if (k == Kind::Invalid) return valIsNil();
  if (k == Kind::String) return val.AsString();
  if (IsSignedKind(k)) return std::to_string(val.AsInt());
  if (IsUnsignedKind(k)) return std::to_string(val.AsUint());
  if (IsFloatKind(k)) {
    std::string out;
    // Float32 values set the float32 flag, so float32 0.1 prints 0.1; positional form writes 1e21
    // with all its digits.
    AppendFloat(out, val.AsFloat(), k == Kind::Float32, FloatForm::Positional);
    return out;
  }
  return notBaseType();
}

namespace {

// A failed result still holds T{}, so the value's kind matches the target even on failure; for
// std::string that is an empty text.
template <class T>
Converted wrap(Expected<T> r) {
  if (r) return {AnyValue(std::move(*r)), std::nullopt};
  return {AnyValue(T{}), std::move(r).error()};
}

}  // namespace

// Every number not listed, such as 0, 12 or values outside the enum, falls through to the default.
Converted Convert(const AnyValue& val, int targetType) {
  switch (static_cast<Kind>(targetType)) {
    case Kind::Bool: return wrap(Bool(val));
    case Kind::Int: return wrap(Int(val));
    case Kind::Int8: return wrap(Int8(val));
    case Kind::Int16: return wrap(Int16(val));
    case Kind::Int32: return wrap(Int32(val));
    case Kind::Int64: return wrap(Int64(val));
    case Kind::Uint: return wrap(Uint(val));
    case Kind::Uint8: return wrap(Uint8(val));
    case Kind::Uint16: return wrap(Uint16(val));
    case Kind::Uint32: return wrap(Uint32(val));
    case Kind::Uint64: return wrap(Uint64(val));
    case Kind::Float32: return wrap(Float32(val));
    case Kind::Float64: return wrap(Float64(val));
    case Kind::String: return wrap(String(val));
    default: break;
  }
  // The refusal holds an empty value and names the kind through KindName of the raw number.
  return {AnyValue(), Error{std::string(kUnknownDataType) + KindName(targetType)}};
}

Expected<PlainInt> Int(const MapData& m, std::string_view key) {
  // The found value goes through Int, so a float 42.9 gives 42 and a text reports ParseInt's
  // error.
  auto it = m.find(key);
  if (it == m.end()) return Fail(std::string(kKeyNotFound) + std::string(key));
  return Int(it->second);
}

}  // namespace keel::baseutil::typeUtil
