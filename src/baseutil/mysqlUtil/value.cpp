// Result cells and rows: loose conversions to C++ types.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "baseutil/mysqlUtil/mysqlUtil.h"

namespace keel::baseutil::mysqlUtil {

namespace {

// Every failed conversion goes through here, so callers see one exception type and one message
// form.
[[noreturn]] void notConvertible(const std::string& what, const char* to) {
  throw ConversionError("column value " + what + " does not convert to " + to);
}

// Only spaces and tabs are trimmed; other whitespace makes the text fail to parse.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Converts to int64, then checks the result against [lo, hi], the range passed in. NULL gives 0.
std::int64_t Value::asInt64(std::int64_t lo, std::int64_t hi) const {
  std::int64_t v = 0;
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Int: v = i_; break;
    case Kind::Uint:
      // A uint64 is checked only against hi; for example, the uint64 maximum against int64's
      // maximum throws.
      if (u_ > static_cast<std::uint64_t>(hi)) notConvertible(std::to_string(u_), "this integer type");
      return static_cast<std::int64_t>(u_);
    case Kind::Double:
      // NaN fails the equality and fractions fail trunc. 2^63 is excluded as one past int64's
      // maximum, while -2^63 fits.
      if (!(d_ == std::trunc(d_)) || d_ < -9.223372036854775808e18 || d_ >= 9.223372036854775808e18) {
        notConvertible(asText(), "an integer");
      }
      v = static_cast<std::int64_t>(d_);
      break;
    case Kind::Text: {
      std::string_view s = trimmed(s_);
      // from_chars accepts '-' but not '+', so a leading '+' is skipped by hand.
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Text that from_chars cannot read entirely, including digits out of range, falls back to a
      // double.
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        // "12.0" (a DECIMAL column) reads as 12.
        Value d = OfDouble(0);
        try {
          d.d_ = asDouble();
        } catch (const ConversionError&) {
          notConvertible("\"" + s_.substr(0, 40) + "\"", "an integer");
        }
        // The recursive call applies the Double rules: "12.0" becomes 12, and "12.5" throws as not
        // whole.
        return d.asInt64(lo, hi);
      }
      break;
    }
  }
  if (v < lo || v > hi) notConvertible(std::to_string(v), "this integer type");
  return v;
}

std::uint64_t Value::asUint64(std::uint64_t hi) const {
  std::uint64_t v = 0;
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Uint: v = u_; break;
    case Kind::Int:
      if (i_ < 0) notConvertible(std::to_string(i_), "an unsigned integer");
      v = static_cast<std::uint64_t>(i_);
      break;
    case Kind::Double:
      // The upper bound is 2^64, one past uint64's maximum.
      if (!(d_ == std::trunc(d_)) || d_ < 0 || d_ >= 1.8446744073709551616e19)
        notConvertible(asText(), "an unsigned integer");
      v = static_cast<std::uint64_t>(d_);
      break;
    case Kind::Text: {
      std::string_view s = trimmed(s_);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        Value d = OfDouble(0);
        try {
          d.d_ = asDouble();
        } catch (const ConversionError&) {
          notConvertible("\"" + s_.substr(0, 40) + "\"", "an unsigned integer");
        }
        return d.asUint64(hi);
      }
      break;
    }
  }
  if (v > hi) notConvertible(std::to_string(v), "this integer type");
  return v;
}

double Value::asDouble() const {
  switch (kind_) {
    case Kind::Null: return 0;
    case Kind::Int: return static_cast<double>(i_);
    case Kind::Uint: return static_cast<double>(u_);
    case Kind::Double: return d_;
    case Kind::Text: {
      std::string_view s = trimmed(s_);
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      double v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
        // The message quotes at most the first 40 characters of the text.
        notConvertible("\"" + s_.substr(0, 40) + "\"", "a number");
      }
      return v;
    }
  }
  return 0;
}

std::string Value::asText() const {
  switch (kind_) {
    case Kind::Null: return {};
    case Kind::Int: return std::to_string(i_);
    case Kind::Uint: return std::to_string(u_);
    case Kind::Double: {
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d_);  // shortest exact form
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    case Kind::Text: return s_;
  }
  return {};
}

// Linear search; with duplicate column names, the first wins.
std::size_t Row::indexOf(std::string_view name) const {
  const auto& names = *columns_;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw std::out_of_range("no column named " + std::string(name) + " in the result");
}

}  // namespace keel::baseutil::mysqlUtil
