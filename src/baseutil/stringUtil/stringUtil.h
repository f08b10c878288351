// String utilities: the multi-separator splitter, and the Base64 coder and
// emoji table built at start-up. The ASCII case-insensitive compare and the
// hex digit value sit in ascii/ascii.h, a header of its own that modules
// below this one (typeUtil, httpUtil) use as well.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::stringUtil {

/// Splits `s` at every occurrence of any of the default separators ",",
/// ";", ":", "|", "||" (see the two-argument form).
std::vector<std::string_view> Split(std::string_view s);

/// Splits `s` at every occurrence of any separator in `seps`. Where several
/// separators start at the same place the longest wins ("||" before "|").
/// Empty pieces are dropped except the last one, which is always present:
/// "/Api/User/" split on "/" gives "Api", "User", ""; "" gives one empty
/// piece. An empty list means no separators (the result is `s` alone);
/// empty separators are ignored. The pieces are views into `s` and are
/// valid as long as the text that `s` refers to.
std::vector<std::string_view> Split(std::string_view s, std::span<const std::string_view> seps);
inline std::vector<std::string_view> Split(std::string_view s, std::initializer_list<std::string_view> seps) {
  return Split(s, std::span<const std::string_view>(seps.begin(), seps.size()));
}

/// Base64 with the standard alphabet and "=" padding.
class Base64Coder {
 public:
  std::string Encode(std::string_view data) const;
  /// Fails with "illegal base64 data at input byte N" on a character outside
  /// the alphabet or wrong padding; line breaks are skipped.
  Expected<std::string> Decode(std::string_view text) const;
};

/// The start-up step: builds the Base64 coder and the emoji table.
void Init();

/// The coder built by Init.
const Base64Coder& Coder();

/// The emoji table built by Init: every emoji code point mapped to itself
/// (empty before Init).
const std::unordered_map<char32_t, char32_t>& EmojiData();

}  // namespace keel::baseutil::stringUtil
