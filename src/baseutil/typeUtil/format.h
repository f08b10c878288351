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
///   %s  a text as it is
///   %d  an integer in decimal
///   %%  a literal percent sign
/// Lists, maps and records apply the verb to each element ("%d" of a list of
/// integers gives "[1 2]"). A verb may carry flags and a width between the
/// "%" and its letter: "-" pads on the right, "0" pads numbers with zeros,
/// "+" gives %d a sign; ".N" keeps at most N characters of a text.
/// A verb with no argument left prints "%!v(MISSING)" (the verb letter
/// inside); arguments left over are appended as "%!(EXTRA <kind>=<value>, ...)";
/// a verb that does not suit its argument, or an unknown verb, prints
/// "%!d(<kind>=<value>)" ("%!s(int=5)", "%!d(string=abc)", "%!d(<nil>)");
/// a "%" at the very end prints "%!(NOVERB)". Never fails.
std::string Sprintf(std::string_view format, std::span<const AnyValue> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<AnyValue> args) {
  return Sprintf(format, std::span<const AnyValue>(args.begin(), args.size()));
}

/// Appends the formatted text to `out` (Sprintf without the allocation).
void AppendFormat(std::string& out, std::string_view format, std::span<const AnyValue> args);

/// The default text form ("%v"): texts as they are, integers in decimal,
/// floats in their shortest form (exponent form below 1e-4 and from 1e21,
/// with a signed exponent of at least two digits: 1e-05, 1e+21), true/false,
/// "<nil>" for an empty value, a list as "[a b]", a map as
/// "map[k1:v1 k2:v2]" with keys in order, a record as "{a b}".
std::string FormatValue(const AnyValue& v);
void AppendValue(std::string& out, const AnyValue& v);

/// Layouts of the shortest float text.
enum class FloatForm {
  /// "%v": exponent form when the decimal exponent is below -4 or from 21
  /// on, written with a sign and at least two digits (1e-05, 1.5e+21).
  Value,
  /// JSON numbers: exponent form below 1e-6 and from 1e21, the exponent
  /// without leading zeros (1e-7, 1e+21).
  Json,
  /// Never an exponent (1e21 is "1" followed by 21 zeros).
  Positional,
};

/// Appends the shortest decimal text that reads back as `v` (as the same
/// 32-bit value when `is32`; `v` is then narrowed to float first) in the
/// given layout. Not-a-number is "NaN", the infinities "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v, bool is32, FloatForm form);

/// `v` narrowed to the nearest float with IEEE rounding: values beyond the
/// float range become infinities (never undefined behaviour).
float NarrowToFloat(double v);

}  // namespace keel::baseutil::typeUtil
