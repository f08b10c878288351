/*
 * Formats AnyValue arguments printf-style. AppendFormat scans the format for '%', parses flags,
 * width and precision into a Directive, takes one argument per verb and hands it to appendValue.
 * appendValue recurses into lists, maps and records with the same directive, and falls back to
 * appendBadVerb when a verb does not suit the value; appendValue and appendBadVerb call each
 * other. Arguments left over are appended as an EXTRA list. AppendFloat lays out the shortest
 * scientific text from std::to_chars in one of three forms, using NarrowToFloat to round 32-bit
 * values without undefined behaviour.
 */
#include "baseutil/typeUtil/format.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

namespace keel::baseutil::typeUtil {

namespace {

// Fixed texts of the formatter's markers.
constexpr std::string_view kNil = "<nil>";
constexpr std::string_view kMissing = "(MISSING)";
constexpr std::string_view kNoVerb = "%!(NOVERB)";
constexpr std::string_view kExtra = "%!(EXTRA ";

// Widths beyond this are cut: a hostile format must not allocate gigabytes.
constexpr int kMaxWidth = 1 << 16;

// One printf directive: its verb with the flags, width and precision.
struct Directive {
  std::string_view Verb;  // the verb's character (one UTF-8 sequence)
  bool Minus = false;
  bool Zero = false;
  bool Plus = false;
  // -1 means no width was given; parsed widths are capped at kMaxWidth.
  int Width = -1;
  // -1 means no precision; ".0" gives 0, which keeps no characters of a text.
  int Prec = -1;

  // A multibyte verb yields '\0', which matches no verb test, so its argument gets the bad-verb
  // text.
  char Letter() const { return Verb.size() == 1 ? Verb[0] : '\0'; }
};

// Counts bytes that are not continuation bytes (10xxxxxx), so a 4-byte text holding two ASCII
// letters and one 2-byte sequence counts 3.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Appends `text` padded to the verb's width.
void appendPadded(std::string& out, std::string_view text, const Directive& spec, bool numeric) {
  if (spec.Width <= 0) {
    out.append(text);
    return;
  }
  std::size_t len = runeCount(text);
  if (len >= static_cast<std::size_t>(spec.Width)) {
    out.append(text);
    return;
  }
  // Width counts characters, not bytes. With width 5 and "-42", pad is 2: "-42  " with '-',
  // "-0042" with '0' on a number, "  -42" otherwise.
  std::size_t pad = spec.Width - len;
  if (spec.Minus) {
    out.append(text);
    out.append(pad, ' ');
  } else if (spec.Zero && numeric) {
    // The sign stays in front of the zeros.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      out.push_back(text[0]);
      text.remove_prefix(1);
    }
    out.append(pad, '0');
    out.append(text);
  } else {
    out.append(pad, ' ');
    out.append(text);
  }
}

void appendText(std::string& out, std::string_view s, const Directive& spec) {
  if (spec.Prec >= 0) {
    // Keep at most Prec characters (whole UTF-8 sequences).
    std::size_t runes = 0, i = 0;
    // Stops at the start byte of character Prec+1, so continuation bytes stay with their sequence;
    // Prec 2 on "abc" cuts at byte 2.
    for (; i < s.size(); ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        if (runes == static_cast<std::size_t>(spec.Prec)) break;
        ++runes;
      }
    }
    s = s.substr(0, i);
  }
  appendPadded(out, s, spec, false);
}

void appendSigned(std::string& out, std::int64_t v, bool plus) {
  // 24 bytes hold a '+' or '-' and up to 20 digits.
  char buf[24];
  char* p = buf;
  // to_chars writes '-' itself, so '+' is added only to non-negative values.
  if (plus && v >= 0) *p++ = '+';
  p = std::to_chars(p, buf + sizeof buf, v).ptr;
  out.append(buf, p);
}

void appendUnsigned(std::string& out, std::uint64_t v, bool plus) {
  char buf[24];
  char* p = buf;
  if (plus) *p++ = '+';
  p = std::to_chars(p, buf + sizeof buf, v).ptr;
  out.append(buf, p);
}

bool isUnsigned(Kind k) { return IsUnsignedKind(k) || k == Kind::Uintptr; }

// The type name shown in "%!d(<type>=<value>)" and in the EXTRA list. Lists
// and maps are named as the log lines of this service have always named
// them ("[]interface {}", "map[string]interface {}"): operators search the
// logs for these texts, so they stay although no C++ type is called so.
void appendTypeName(std::string& out, const AnyValue& v) {
  switch (v.kind()) {
    case Kind::Slice: out.append("[]interface {}"); return;
    case Kind::Map: out.append("map[string]interface {}"); return;
    case Kind::Struct: {
      const std::string& name = v.AsRecord().TypeName;
      // A record with an empty type name is shown as "struct".
      out.append(name.empty() ? std::string_view("struct") : std::string_view(name));
      return;
    }
    default: out.append(KindName(static_cast<int>(v.kind())));
  }
}

void appendValue(std::string& out, const AnyValue& v, const Directive& spec);

// "%!d(int=5)": a verb that does not suit its argument.
void appendBadVerb(std::string& out, const AnyValue& v, const Directive& spec) {
  out.append("%!");
  out.append(spec.Verb);
  out.push_back('(');
  if (v.IsEmpty()) {
    out.append(kNil);
  } else {
    appendTypeName(out, v);
    out.push_back('=');
    // The value inside is written with plain %v, without width or flags, so "%5d" of "abc" gives
    // "%!d(string=abc)".
    Directive plain;
    plain.Verb = "v";
    appendValue(out, v, plain);
  }
  out.push_back(')');
}

void appendValue(std::string& out, const AnyValue& v, const Directive& spec) {
  const char verb = spec.Letter();
  const Kind k = v.kind();
  switch (k) {
    case Kind::Invalid:
      // Only %v prints "<nil>"; any other verb gives text such as "%!s(<nil>)".
      if (verb == 'v') {
        appendPadded(out, kNil, spec, false);
      } else {
        appendBadVerb(out, v, spec);
      }
      return;
    // Each element gets the same directive, so widths apply per element: "%3d" of a list of 1 and
    // 2 gives "[  1   2]".
    case Kind::Slice: {
      out.push_back('[');
      bool first = true;
      for (const AnyValue& e : v.AsList()) {
        if (!first) out.push_back(' ');
        first = false;
        appendValue(out, e, spec);
      }
      out.push_back(']');
      return;
    }
    case Kind::Map: {
      out.append("map[");
      bool first = true;
      for (const auto& [key, val] : v.AsMap()) {
        if (!first) out.push_back(' ');
        first = false;
        // Keys are texts, so %d on a map writes "%!d(string=k)" for each key.
        if (verb == 'v' || verb == 's') {
          appendText(out, key, spec);
        } else {
          appendBadVerb(out, AnyValue(key), spec);
        }
        out.push_back(':');
        appendValue(out, val, spec);
      }
      out.push_back(']');
      return;
    }
    case Kind::Struct: {
      out.push_back('{');
      bool first = true;
      // Field names are not written, only the values in field order.
      for (const auto& field : v.AsRecord().Fields) {
        if (!first) out.push_back(' ');
        first = false;
        appendValue(out, field.second, spec);
      }
      out.push_back('}');
      return;
    }
    case Kind::Bool:
      if (verb == 'v') {
        appendPadded(out, v.AsBool() ? "true" : "false", spec, false);
      } else {
        appendBadVerb(out, v, spec);
      }
      return;
    case Kind::String:
      if (verb == 'v' || verb == 's') {
        appendText(out, v.AsString(), spec);
      } else {
        appendBadVerb(out, v, spec);
      }
      return;
    case Kind::Float32:
    case Kind::Float64:
      if (verb == 'v') {
        // Precision is ignored for floats. Zero padding is used only for finite values, so "NaN"
        // and "+Inf" are padded with spaces.
        if (spec.Width <= 0) {
          AppendFloat(out, v.AsFloat(), k == Kind::Float32, FloatForm::Value);
        } else {
          std::string tmp;
          AppendFloat(tmp, v.AsFloat(), k == Kind::Float32, FloatForm::Value);
          appendPadded(out, tmp, spec, std::isfinite(v.AsFloat()));
        }
      } else {
        appendBadVerb(out, v, spec);
      }
      return;
    default: break;
  }
  if (IsSignedKind(k) || isUnsigned(k)) {
    // Integers accept only %v and %d; the '+' flag applies only with %d.
    if (verb == 'v' || verb == 'd') {
      bool plus = verb == 'd' && spec.Plus;
      if (spec.Width <= 0) {
        if (IsSignedKind(k)) appendSigned(out, v.AsInt(), plus);
        else appendUnsigned(out, v.AsUint(), plus);
      } else {
        std::string tmp;
        if (IsSignedKind(k)) appendSigned(tmp, v.AsInt(), plus);
        else appendUnsigned(tmp, v.AsUint(), plus);
        appendPadded(out, tmp, spec, true);
      }
    } else {
      appendBadVerb(out, v, spec);
    }
    return;
  }
  // Any kind not handled above gets the bad-verb text for every verb.
  appendBadVerb(out, v, spec);
}

// Length of the UTF-8 sequence that starts with `c` (1 for a stray byte).
std::size_t sequenceLength(unsigned char c) {
  // 0xF0 to 0xF4 start 4-byte sequences and 0xE0 to 0xEF 3-byte ones. 0xC2 to 0xDF start 2-byte
  // ones. Every other byte, including continuation bytes, 0xC0, 0xC1 and 0xF5 and up, counts as 1.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// Consumes every digit and advances i, but stops growing n once it reaches kMaxWidth, so n stays
// below 655360 and "99999999" returns 65536.
int parseNumber(std::string_view f, std::size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (n < kMaxWidth) n = n * 10 + (f[i] - '0');
    ++i;
  }
  return n > kMaxWidth ? kMaxWidth : n;
}

}  // namespace

void AppendFormat(std::string& out, std::string_view f, std::span<const AnyValue> args) {
  std::size_t argIndex = 0;
  std::size_t i = 0;
  while (i < f.size()) {
    // memchr finds the next '%', so each literal run is copied in one append.
    const void* pct = std::memchr(f.data() + i, '%', f.size() - i);
    if (pct == nullptr) {
      out.append(f.substr(i));
      break;
    }
    std::size_t at = static_cast<const char*>(pct) - f.data();
    out.append(f.substr(i, at - i));
    i = at + 1;

    Directive spec;
    // Flags may repeat in any order; ' ' and '#' are accepted and ignored.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') spec.Minus = true;
      else if (c == '0') spec.Zero = true;
      else if (c == '+') spec.Plus = true;
      else if (c == ' ' || c == '#') continue;
      else break;
    }
    // Width must start with 1 to 9, because a leading '0' was already taken as a flag.
    if (i < f.size() && f[i] >= '1' && f[i] <= '9') spec.Width = parseNumber(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' with no digits gives precision 0.
      spec.Prec = parseNumber(f, i);
    }
    // A format that ends after a '%' and its flags or width, such as "%-5", prints NOVERB and
    // stops.
    if (i >= f.size()) {
      out.append(kNoVerb);
      break;
    }
    // The verb is one whole UTF-8 sequence, cut short if the format ends inside it.
    std::size_t len = sequenceLength(static_cast<unsigned char>(f[i]));
    if (len > f.size() - i) len = f.size() - i;
    spec.Verb = f.substr(i, len);
    i += len;

    // "%%" uses no argument, and any flags before it are dropped: "%5%" gives "%".
    if (spec.Verb == "%") {
      out.push_back('%');
      continue;
    }
    // A missing argument does not advance argIndex: "%d %s" with only 5 gives "5 %!s(MISSING)".
    if (argIndex >= args.size()) {
      out.append("%!");
      out.append(spec.Verb);
      out.append(kMissing);
      continue;
    }
    appendValue(out, args[argIndex++], spec);
  }

  // For example, Sprintf("%d", {1, "a"}) gives "1%!(EXTRA string=a)".
  if (argIndex < args.size()) {
    out.append(kExtra);
    for (std::size_t k = argIndex; k < args.size(); ++k) {
      if (k > argIndex) out.append(", ");
      const AnyValue& v = args[k];
      if (v.IsEmpty()) {
        out.append(kNil);
        continue;
      }
      appendTypeName(out, v);
      out.push_back('=');
      AppendValue(out, v);
    }
    out.push_back(')');
  }
}

std::string Sprintf(std::string_view format, std::span<const AnyValue> args) {
  std::string out;
  // This is only a size estimate; the string still grows if the output is longer.
  out.reserve(format.size() + 16 * args.size() + 16);
  AppendFormat(out, format, args);
  return out;
}

void AppendValue(std::string& out, const AnyValue& v) {
  Directive spec;
  spec.Verb = "v";
  appendValue(out, v, spec);
}

std::string FormatValue(const AnyValue& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

float NarrowToFloat(double v) {
  // NaN, the infinities and values in range convert directly. Only finite values beyond FLT_MAX
  // need the rule below, because casting them is undefined.
  if (!std::isfinite(v) || std::fabs(v) <= static_cast<double>(FLT_MAX)) {
    return static_cast<float>(v);
  }
  // Beyond the largest float: values below the midpoint to the next power
  // of two round down to FLT_MAX, the rest (ties to even) to infinity.
  constexpr double kHalfway = static_cast<double>(FLT_MAX) + 0x1p103;
  // The float spacing just below 2^128 is 2^104, so half of it, 2^103, above FLT_MAX is the
  // midpoint to infinity.
  float r = std::fabs(v) >= kHalfway ? HUGE_VALF : FLT_MAX;
  return v < 0 ? -r : r;
}

void AppendFloat(std::string& out, double v, bool is32, FloatForm form) {
  // NaN is handled before narrowing, and its sign is not shown.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  char buf[64];
  std::to_chars_result r;
  if (is32) {
    float f = NarrowToFloat(v);
    if (std::isinf(f)) {
      out.append(f > 0 ? "+Inf" : "-Inf");
      return;
    }
    // Scientific form without a precision gives the shortest text that reads back as the same
    // float, not the longer digits of its double value.
    r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  } else {
    if (std::isinf(v)) {
      out.append(v > 0 ? "+Inf" : "-Inf");
      return;
    }
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  }

  // The shortest scientific text "-d.ddde+XX": split it into its digits
  // and decimal exponent, then lay it out.
  const char* p = buf;
  const char* end = r.ptr;
  bool neg = *p == '-';
  if (neg) ++p;
  char digits[40];
  int nd = 0;
  // Copies the digits without the '.': "-1.25e+03" gives neg, digits "125", nd 3 and exp 3. Zero
  // gives "0e+00", written as "0".
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;  // 'e'
    bool expNeg = *p == '-';
    ++p;  // sign
    std::from_chars(p, end, exp);
    if (expNeg) exp = -exp;
  }

  bool useExp = false;
  int minExpDigits = 1;
  switch (form) {
    case FloatForm::Value:
      // 1e-05 has exp -5 and becomes "1e-05"; 0.0001 has exp -4 and stays "0.0001".
      useExp = exp < -4 || exp >= 21;
      minExpDigits = 2;
      break;
    // Json keeps minExpDigits at 1, so it writes "1e-7" with no leading zero.
    case FloatForm::Json: useExp = exp < -6 || exp >= 21; break;
    case FloatForm::Positional: break;
  }

  if (neg) out.push_back('-');
  if (useExp) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (minExpDigits == 2 && a < 10) out.push_back('0');
    char eb[8];
    out.append(eb, std::to_chars(eb, eb + sizeof eb, a).ptr);
    return;
  }
  // With digits "125": exp 3 gives dp 4 and "1250"; exp 0 gives "1.25"; exp -2 gives dp -1 and
  // "0.0125".
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits, nd);
  } else if (dp >= nd) {
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, dp);
    out.push_back('.');
    out.append(digits + dp, nd - dp);
  }
}

}  // namespace keel::baseutil::typeUtil
