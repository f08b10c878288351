// Printf-style formatting over any-values: the formatter every log call uses.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "baseutil/typeUtil/anyValue.h"

namespace keel::baseutil::typeUtil {

/// Formats `format` with `args`:
///   %v  the value's default text form (see FormatValue)
///   %s  a text as it is (other values in their default text form)
///   %d  an integer in decimal
///   %%  a literal percent sign
/// A verb with no argument left prints "%!v(MISSING)" (the verb letter
/// inside); arguments left over are appended as "%!(EXTRA <kind>=<value>, ...)";
/// a verb that does not suit its argument prints "%!d(<kind>=<value>)".
/// Never fails.
std::string Sprintf(std::string_view format, std::span<const AnyValue> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<AnyValue> args) {
  return Sprintf(format, std::span<const AnyValue>(args.begin(), args.size()));
}

/// The default text form ("%v"): texts as they are, integers in decimal,
/// floats in their shortest form (exponent form below 1e-4 and from 1e21),
/// true/false, "<nil>" for an empty value, a list as "[a b]", a map as
/// "map[k1:v1 k2:v2]" with keys in order, a record as "{a b}".
std::string FormatValue(const AnyValue& v);

}  // namespace keel::baseutil::typeUtil
