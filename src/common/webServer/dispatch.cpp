// The method dispatcher: argument conversion to the declared kinds and the call.
#include "common/webServer/webServer.h"

#include "baseutil/logUtilPlus/logUtilPlus.h"
#include "baseutil/typeUtil/format.h"
#include "baseutil/typeUtil/numbers.h"
#include "common/configs/configs.h"
#include "common/webServer/internal/messages.h"

namespace keel::common::webServer {

namespace logUtilPlus = baseutil::logUtilPlus;

namespace {

// Request values are converted by these rules, which are deliberately
// narrower than the loose conversions of typeUtil: a JSON number is a
// float64, and only some kinds take one.

bool isNumber(const AnyValue& v) { return v.kind() == Kind::Float64; }

// uint and uint64 from a number: [0, 2^64) truncated; [-2^63, 0) wraps
// modulo 2^64; anything else is 2^63.
std::uint64_t numberToUint64(double d) {
  // Tries uint64 first, then int64 reinterpreted as unsigned: 2.9 gives 2, -1.0 gives 2^64-1, and
  // 2^64 or -1e19, which fit neither, give 2^63.
  if (auto u = typeUtil::TruncateChecked<std::uint64_t>(d)) return *u;
  if (auto i = typeUtil::TruncateChecked<std::int64_t>(d)) return static_cast<std::uint64_t>(*i);
  return std::uint64_t{1} << 63;
}

// A base-10 integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view s) {
  // Per the tests, "+5" and "-9223372036854775808" are read, while "", " 5", "+-5", "12a" and
  // "9223372036854775808" are refused.
  const typeUtil::NumberReading<std::int64_t> r = typeUtil::ReadInt64(s);
  if (!r.Ok()) return std::nullopt;
  return r.Value;
}

// A float64 is refused, so a JSON number never fills an int64 slot; only a text or an already
// typed integer does, and a Uint64 is reinterpreted, so its maximum becomes -1.
std::optional<std::int64_t> toInt64(const AnyValue& v) {
  switch (v.kind()) {
    case Kind::Int64: return v.AsInt();
    case Kind::Uint64: return static_cast<std::int64_t>(v.AsUint());
    case Kind::String: return parseInt64(v.AsString());
    default: return std::nullopt;
  }
}

AnyValue narrowSigned(Kind k, double d) {
  // A number that does not fit int32 counts as 0.
  std::int32_t i = typeUtil::TruncateOrZero<std::int32_t>(d);
  // Keeps the low 8 or 16 bits as a signed value: 200.7 truncates to 200, which is 0xC8 and gives
  // -56; 40000 is 0x9C40 and gives -25536; 3e9 is past int32 and gives 0.
  if (k == Kind::Int8) return AnyValue(static_cast<std::int8_t>(static_cast<std::uint8_t>(i & 0xff)));
  return AnyValue(static_cast<std::int16_t>(static_cast<std::uint16_t>(i & 0xffff)));
}

// One scalar argument; nullopt leaves the slot unconverted.
std::optional<AnyValue> convertScalar(Kind k, const AnyValue& v) {
  switch (k) {
    case Kind::Bool:
      if (v.kind() == Kind::Bool) return v;
      break;
    // These kinds take only a value that already has exactly that kind; a request number is a
    // float64, so decoded JSON never fills them.
    case Kind::Int:
    case Kind::Int32:
    case Kind::Uint8:
    case Kind::Uint16:
      if (v.kind() == k) return v;
      break;
    case Kind::Int8:
    case Kind::Int16:
      if (isNumber(v)) return narrowSigned(k, v.AsFloat());
      break;
    case Kind::Int64:
      if (auto i = toInt64(v)) return AnyValue(*i);
      break;
    case Kind::Uint:
      if (isNumber(v)) return AnyValue(static_cast<typeUtil::PlainUint>(numberToUint64(v.AsFloat())));
      break;
    case Kind::Uint64:
      if (isNumber(v)) return AnyValue(numberToUint64(v.AsFloat()));
      break;
    case Kind::Uint32:
      if (isNumber(v))
        return AnyValue(static_cast<std::uint32_t>(typeUtil::TruncateOrZero<std::int64_t>(v.AsFloat()) & 0xffffffff));
      break;
    case Kind::Float32:
      if (isNumber(v)) return AnyValue(typeUtil::NarrowToFloat(v.AsFloat()));
      break;
    case Kind::Float64:
      if (isNumber(v)) return v;
      break;
    case Kind::String:
      if (v.kind() == Kind::String) return v;
      break;
    default: break;
  }
  return std::nullopt;
}

// The fallback for list elements that do not convert; for the remaining kinds, signedness picks
// the integer constructor.
AnyValue zeroOf(Kind k) {
  switch (k) {
    case Kind::Bool: return AnyValue(false);
    case Kind::String: return AnyValue(std::string());
    case Kind::Float32: return AnyValue(0.0f);
    case Kind::Float64: return AnyValue(0.0);
    default:
      if (typeUtil::IsSignedKind(k)) return AnyValue::OfSigned(k, 0);
      return AnyValue::OfUnsigned(k, 0);
  }
}

// One list element of the element kind `k`; an element of a type the kind
// does not take becomes the kind's zero.
AnyValue convertElement(Kind k, const AnyValue& v) {
  // Never refuses: Int32 also widens a Uint16, Int64 turns a failed read into 0, and the unsigned
  // kinds take only their own kind, so a float64 element becomes 0 here even though a scalar of
  // that kind would convert it.
  switch (k) {
    case Kind::Int32:
      if (v.kind() == Kind::Int32) return v;
      if (v.kind() == Kind::Uint16) return AnyValue(static_cast<std::int32_t>(v.AsUint()));
      return zeroOf(k);
    case Kind::Int64: return AnyValue(toInt64(v).value_or(0));
    case Kind::Uint:
    case Kind::Uint32:
    case Kind::Uint64: return v.kind() == k ? v : zeroOf(k);
    default:
      // bool, int, int8, int16, uint16, string, float32, float64: as the scalar rule.
      if (auto c = convertScalar(k, v)) return *c;
      return zeroOf(k);
  }
}

// Uint8 is left out, so a list sent for a byte-list parameter is refused; byte lists come only
// from a text in convertParam.
bool listElementSupported(Kind k) {
  switch (k) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64:
    case Kind::Uint:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::String:
    case Kind::Float32:
    case Kind::Float64: return true;
    default: return false;  // uint8 (only from a text), lists, maps, records, ...
  }
}

// Elements are converted without refusal, so a list argument fails only on an unsupported element
// kind; a text for a byte list becomes one uint8 per byte, "abc" giving 0x61, 0x62, 0x63.
std::optional<AnyValue> convertParam(const ParamType& t, const AnyValue& v) {
  if (t.ParamKind != Kind::Slice) return convertScalar(t.ParamKind, v);
  if (v.kind() == Kind::Slice) {
    if (!listElementSupported(t.ElemKind)) return std::nullopt;
    const List& in = v.AsList();
    List out;
    out.reserve(in.size());
    for (const AnyValue& e : in) out.push_back(convertElement(t.ElemKind, e));
    return AnyValue(std::move(out));
  }
  if (t.ElemKind == Kind::Uint8 && v.kind() == Kind::String) {
    const std::string& s = v.AsString();
    List bytes;
    bytes.reserve(s.size());
    for (char c : s) bytes.emplace_back(static_cast<std::uint8_t>(c));
    return AnyValue(std::move(bytes));
  }
  return std::nullopt;
}

}  // namespace

RequestObject NewRequestObject(std::string moduleName, std::string methodName, List parameters) {
  return RequestObject{std::move(moduleName), std::move(methodName), std::move(parameters)};
}

// The steps run in a fixed order: lookup, count check, conversion of all arguments, the call, then
// the result check; a failure before the call never runs the method.
std::optional<ResponseObject> CallFunction(const RequestObject& requestObj, const CallFigures** figures) {
  ResponseObject reply = GetInitResponseObj();
  const std::string key = getFullMethodName(requestObj.ModuleName, requestObj.MethodName);
  const methodAndInOutTypes* entry = GetMethod(key);
  // Written before the lookup result is tested, so the caller sees nullptr for an unknown method
  // while still getting a reply record.
  if (figures != nullptr) *figures = entry != nullptr ? entry->Figures.get() : nullptr;
  if (entry == nullptr) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kNoMethod, key);
    reply.SetResultStatus(resultStatus::NotSpecificMethod);
    return reply;
  }
  const List& params = requestObj.Parameters;
  if (entry->InTypes.size() != params.size()) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kCountMismatch, key, static_cast<std::int64_t>(entry->InTypes.size()),
                                   static_cast<std::int64_t>(params.size()));
    reply.SetResultStatus(resultStatus::ParamNotMatch);
    return reply;
  }

  // Every position is tried; the first unconverted one is reported.
  List converted(params.size());
  std::size_t firstBad = params.size();
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (auto c = convertParam(entry->InTypes[i], params[i])) {
      converted[i] = std::move(*c);
    } else if (firstBad == params.size()) {
      firstBad = i;
    }
  }
  if (firstBad != params.size()) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kParamInvalid, messages::kInvalidHolderType,
                                   messages::kInvalidHolderValue, key, logUtilPlus::OneLine(AnyValue(params)));
    reply.SetResultStatus(resultStatus::ParamInValid);
    return reply;
  }

  // The debug lines are left out for the frequent refresh polls.
  const bool debug = configs::DEBUG() && requestObj.MethodName != "GetRefreshData";
  if (debug) {
    logUtilPlus::DebugLogf(messages::kBeginCall, requestObj.ModuleName, requestObj.MethodName,
                           logUtilPlus::OneLine(AnyValue(converted)));
  }
  // A throw from the method passes out of CallFunction untouched; the debug parameter lines are
  // written only after the method returns.
  MethodResult result = entry->Method(converted);
  if (debug) {
    for (std::size_t i = 0; i < converted.size(); ++i) {
      logUtilPlus::DebugLogf(messages::kParamLine, static_cast<std::int64_t>(i), logUtilPlus::OneLine(converted[i]));
    }
  }
  // Checked after the call, so a method returning a plain value or nothing has already run by the
  // time its caller gets ParamInValid.
  if (!result.IsRecord) {
    logUtilPlus::PrintAndWriteLogf(3, messages::kNotRecord, result.TypeName);
    reply.SetResultStatus(resultStatus::ParamInValid);
    return reply;
  }
  if (debug) {
    if (result.Reply) {
      logUtilPlus::DebugLogf(messages::kResultLine, static_cast<std::int64_t>(result.Reply->Code),
                             logUtilPlus::OneLine(result.Reply->Value),
                             logUtilPlus::EscapeLineBreaks(result.Reply->Message));
    } else {
      // An absent reply logs three empty values, which the tests see printed as <nil>.
      logUtilPlus::DebugLogf(messages::kResultLine, AnyValue(), AnyValue(), AnyValue());
    }
  }
  // An empty record from the method becomes nullopt rather than a failure.
  return std::move(result.Reply);
}

}  // namespace keel::common::webServer
