// Comparisons, arithmetic and number conversion of XPath values.
#include "baseutil/xmlUtil/xpath/internal/build/expr.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "baseutil/stringUtil/ascii/ascii.h"
#include "baseutil/typeUtil/numbers.h"
#include "baseutil/xmlUtil/xpath/internal/error.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

namespace {

using query::booleanType;
using query::getValueType;
using query::nodeSetType;
using query::numberType;
using query::stringType;
using query::valueType;

// Failure texts of value conversion and arithmetic.
constexpr std::string_view kParsing = "xpath: parsing \"";  // + text
// The parse-failure message is kParsing, then the whole input text (sign included), then one of
// these two reasons.
constexpr std::string_view kInvalidSyntax = "\": invalid syntax";
constexpr std::string_view kOutOfRange = "\": value out of range";
// An arithmetic type failure reads kNotNumber1 + the operator + kNotNumber2 + the name of the
// value's kind; numberOperand builds it.
constexpr std::string_view kNotNumber1 = "xpath: the operands of \"";   // + op
constexpr std::string_view kNotNumber2 = "\" must be numbers, not a ";  // + kind
constexpr std::string_view kModByZero = "xpath: mod by zero";
constexpr std::string_view kModRange =
    "xpath: the operands of \"mod\" must be finite and within the 64-bit integer range";

// The six comparison operators; compare, cmpWithBoolean and the two leaf comparers all switch on
// it.
enum cmpOp { opEq, opNe, opLt, opLe, opGt, opGe };

// Never returns, so the Overflow and Syntax cases in parseNumber can call it without a break and
// still never fall through.
[[noreturn]] void failNumber(std::string_view s, std::string_view why) {
  throw XPathError(std::string(kParsing) + std::string(s) + std::string(why));
}

using stringUtil::ascii::EqualFold;

double cmpNumberRead(const Value& v) {
  // only called for numbers
  return std::get<double>(v);
}

// With a NaN on either side every operator but opNe gives false, as IEEE comparisons do: NaN = NaN
// is false and NaN != NaN is true.
bool cmpNumberNumberF(cmpOp op, double a, double b) {
  switch (op) {
    case opEq: return a == b;
    case opNe: return a != b;
    case opLt: return a < b;
    case opLe: return a <= b;
    case opGt: return a > b;
    case opGe: return a >= b;
  }
  // Reached only for a value outside the six enumerators; it keeps every path returning.
  return false;
}

// Orders by bytes, not numerically: "10" < "9" is true here because '1' sorts before '9'.
bool cmpStringStringF(cmpOp op, std::string_view a, std::string_view b) {
  int c = a.compare(b);  // byte-wise, as unsigned bytes
  switch (op) {
    case opEq: return c == 0;
    case opNe: return c != 0;
    case opLt: return c < 0;
    case opLe: return c <= 0;
    case opGt: return c > 0;
    case opGe: return c >= 0;
  }
  return false;
}

// The boolean of a value, as XPath 1.0 converts it.
bool toBoolean(Iterator& t, const Value& v) {
  switch (getValueType(v)) {
    case booleanType: return std::get<bool>(v);
    case numberType: {
      double d = std::get<double>(v);
      // Zero of either sign and NaN are false; every other number, the infinities included, is
      // true.
      return d != 0 && !std::isnan(d);
    }
    case stringType: return !std::get<std::string>(v).empty();
    // A node-set is true when its query's Select gives at least one node.
    case nodeSetType: return std::get<Query*>(v)->Select(t) != nullptr;
  }
  return false;
}

// A comparison that involves a boolean: "=" and "!=" compare booleans; the
// ordering operators compare numbers (true 1, false 0), a node-set taken as
// its boolean first.
bool cmpWithBoolean(Iterator& t, cmpOp op, const Value& l, const Value& r) {
  // For "=" and "!=" both sides become booleans, so "abc" = true() is true because a non-empty
  // string converts to true.
  if (op == opEq || op == opNe) {
    bool a = toBoolean(t, l), b = toBoolean(t, r);
    return op == opEq ? a == b : a != b;
  }
  // Converts an operand for the ordering operators. A string goes through parseNumber, so a
  // non-numeric string throws XPathError rather than comparing as NaN. Example: true() > "0"
  // compares 1 > 0 and gives true.
  auto num = [&t](const Value& v) -> double {
    switch (getValueType(v)) {
      case booleanType: return std::get<bool>(v) ? 1 : 0;
      case numberType: return std::get<double>(v);
      case stringType: return parseNumber(std::get<std::string>(v));
      case nodeSetType: return toBoolean(t, v) ? 1 : 0;
    }
    return 0;
  };
  double a = num(l);
  double b = num(r);
  return cmpNumberNumberF(op, a, b);
}

bool compare(Iterator& t, cmpOp op, const Value& l, const Value& r) {
  valueType lt = getValueType(l), rt = getValueType(r);
  // A boolean on either side takes the boolean rules before the kind pair is looked at, so no
  // boolean ever reaches the switch below.
  if (lt == booleanType || rt == booleanType) return cmpWithBoolean(t, op, l, r);
  // Combines the left and right kinds into one switch key, with one case per ordered pair.
  switch (lt * 4 + rt) {
    case numberType * 4 + numberType: return cmpNumberNumberF(op, cmpNumberRead(l), cmpNumberRead(r));
    case numberType * 4 + stringType:
      return cmpNumberNumberF(op, cmpNumberRead(l), parseNumber(std::get<std::string>(r)));
    case stringType * 4 + numberType:
      return cmpNumberNumberF(op, parseNumber(std::get<std::string>(l)), cmpNumberRead(r));
    case stringType * 4 + stringType: return cmpStringStringF(op, std::get<std::string>(l), std::get<std::string>(r));
    // The comparison is existential: it is true as soon as one node's value, read as a number,
    // satisfies op. Example: 3 < a node-set with values "1" and "5" is true through "5". A node
    // value that is not numeric throws from parseNumber.
    case numberType * 4 + nodeSetType: {
      double a = cmpNumberRead(l);
      Query* q = std::get<Query*>(r);
      while (NodeNavigator* n = q->Select(t)) {
        if (cmpNumberNumberF(op, a, parseNumber(n->Value()))) return true;
      }
      return false;
    }
    case nodeSetType * 4 + numberType: {
      double b = cmpNumberRead(r);
      Query* q = std::get<Query*>(l);
      while (NodeNavigator* n = q->Select(t)) {
        if (cmpNumberNumberF(op, parseNumber(n->Value()), b)) return true;
      }
      return false;
    }
    // A string against a node-set compares byte-wise with each node's value in turn and stops at
    // the first match.
    case stringType * 4 + nodeSetType: {
      const std::string& a = std::get<std::string>(l);
      Query* q = std::get<Query*>(r);
      while (NodeNavigator* n = q->Select(t)) {
        if (cmpStringStringF(op, a, n->Value())) return true;
      }
      return false;
    }
    case nodeSetType * 4 + stringType: {
      const std::string& b = std::get<std::string>(r);
      Query* q = std::get<Query*>(l);
      while (NodeNavigator* n = q->Select(t)) {
        if (cmpStringStringF(op, n->Value(), b)) return true;
      }
      return false;
    }
    // A pair of node-sets is false for every operator, and neither set is evaluated.
    default:  // two node-sets
      return false;
  }
}

// Arithmetic converts nothing. Only a value that already holds a double passes, so "2" + 1 throws,
// naming the operator and the string kind.
double numberOperand(std::string_view op, const Value& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  throw XPathError(std::string(kNotNumber1) + std::string(op) + std::string(kNotNumber2) +
                   std::string(query::valueTypeName(getValueType(v))));
}

}  // namespace

double parseNumber(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  // One leading sign is taken off here and applied at the end, so "-0x10" reads as -16 and "+inf"
  // as positive infinity.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // "nan" is accepted only without a sign: body.size() equals s.size() only when no sign was
  // removed.
  if (body.size() == s.size() && EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The "0x" or "0X" prefix needs at least one character after it. The prefix is dropped and the
  // rest is read in base 16, so "0x1p4" is 1 × 2^4 = 16.
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  const typeUtil::NumberReading<double> r =
      typeUtil::ReadFloat(hex ? body.substr(2) : body, hex ? typeUtil::FloatBase::Hex : typeUtil::FloatBase::Decimal);
  switch (r.Status) {
    case typeUtil::NumberStatus::Ok:
    case typeUtil::NumberStatus::Underflow: break;  // a value too small for a double reads as 0
    // Overflow and Syntax throw, so only Ok and Underflow reach the return below.
    case typeUtil::NumberStatus::Overflow: failNumber(s, kOutOfRange);
    case typeUtil::NumberStatus::Syntax: failNumber(s, kInvalidSyntax);
  }
  return neg ? -r.Value : r.Value;
}

// Each comparison function wraps the bool from compare into a Value.
Value eqFunc(Iterator& t, const Value& l, const Value& r) { return compare(t, opEq, l, r); }
Value neFunc(Iterator& t, const Value& l, const Value& r) { return compare(t, opNe, l, r); }
Value ltFunc(Iterator& t, const Value& l, const Value& r) { return compare(t, opLt, l, r); }
Value leFunc(Iterator& t, const Value& l, const Value& r) { return compare(t, opLe, l, r); }
Value gtFunc(Iterator& t, const Value& l, const Value& r) { return compare(t, opGt, l, r); }
Value geFunc(Iterator& t, const Value& l, const Value& r) { return compare(t, opGe, l, r); }

Value plusFunc(const Value& l, const Value& r) { return numberOperand("+", l) + numberOperand("+", r); }
Value minusFunc(const Value& l, const Value& r) { return numberOperand("-", l) - numberOperand("-", r); }
Value mulFunc(const Value& l, const Value& r) { return numberOperand("*", l) * numberOperand("*", r); }
Value divFunc(const Value& l, const Value& r) { return numberOperand("div", l) / numberOperand("div", r); }
Value modFunc(const Value& l, const Value& r) {
  double a = numberOperand("mod", l), b = numberOperand("mod", r);
  // Both operands are truncated into int64 first; when either conversion yields no value,
  // kModRange is thrown. Example: 7.9 mod -2.5 becomes 7 % -2.
  const std::optional<std::int64_t> ox = typeUtil::TruncateChecked<std::int64_t>(a);
  const std::optional<std::int64_t> oy = typeUtil::TruncateChecked<std::int64_t>(b);
  if (!ox || !oy) throw XPathError(std::string(kModRange));
  const std::int64_t x = *ox, y = *oy;
  if (y == 0) throw XPathError(std::string(kModByZero));
  if (y == -1) return 0.0;  // also keeps INT64_MIN % -1 from overflowing
  // C++ % takes the sign of the dividend: 7 mod -2 gives 1, and -7 mod 2 gives -1.
  return static_cast<double>(x % y);
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
