// Values of XPath evaluation: comparisons, arithmetic and the conversion of
// strings to numbers.
#pragma once

#include <string_view>

#include "baseutil/xmlUtil/xpath/internal/query/query.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

using query::Iterator;
using query::Query;
using query::Value;

/// Reads a whole text as one floating-point literal with an optional sign
/// (decimal with fraction and exponent, hexadecimal with a "p" exponent,
/// "inf", "infinity", "nan" in any case; no surrounding blanks). Throws
/// XPathError naming the text when it does not convert.
double parseNumber(std::string_view s);

// Comparisons: (iterator, left, right) -> boolean. A node-set operand is
// true when some node's value satisfies the comparison; two node-sets never
// compare true. A boolean operand compares as in XPath 1.0.
Value eqFunc(Iterator& t, const Value& l, const Value& r);
Value neFunc(Iterator& t, const Value& l, const Value& r);
Value ltFunc(Iterator& t, const Value& l, const Value& r);
Value leFunc(Iterator& t, const Value& l, const Value& r);
Value gtFunc(Iterator& t, const Value& l, const Value& r);
Value geFunc(Iterator& t, const Value& l, const Value& r);

// Arithmetic: both operands must be numbers (XPathError otherwise).
Value plusFunc(const Value& l, const Value& r);
Value minusFunc(const Value& l, const Value& r);
Value mulFunc(const Value& l, const Value& r);
/// IEEE division: a zero divisor gives an infinity or NaN.
Value divFunc(const Value& l, const Value& r);
/// Remainder of the operands truncated to 64-bit integers, with the sign of
/// the dividend; XPathError for a divisor that truncates to 0.
Value modFunc(const Value& l, const Value& r);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
