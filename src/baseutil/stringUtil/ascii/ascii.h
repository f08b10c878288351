// ASCII helpers for protocol and format texts (header names, encodings,
// number words, escapes): only the bytes A-Z and a-f/A-F are special, every
// other byte is compared as it is, whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace keel::baseutil::stringUtil::ascii {

/// `c` with A-Z turned into a-z; any other byte as it is.
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `a` and `b` are equal with ASCII letters compared without case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

/// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace keel::baseutil::stringUtil::ascii
