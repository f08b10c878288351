// Scanner that cuts an XPath expression into items, with one item of
// look-ahead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keel::baseutil::xmlUtil::xpath::internal::parse {

/// The kind of an item.
enum itemType : int {
  itemComma = 0,        // ,
  itemSlash = 1,        // /
  itemAt = 2,           // @
  itemDot = 3,          // .
  itemLParens = 4,      // (
  itemRParens = 5,      // )
  itemLBracket = 6,     // [
  itemRBracket = 7,     // ]
  itemStar = 8,         // *
  itemPlus = 9,         // +
  itemMinus = 10,       // -
  itemEq = 11,          // =
  itemLt = 12,          // <
  itemGt = 13,          // >
  itemBang = 14,        // !
  itemDollar = 15,      // $
  itemApos = 16,        // never produced
  itemQuote = 17,       // never produced
  itemUnion = 18,       // |
  itemNe = 19,          // !=
  itemLe = 20,          // <=
  itemGe = 21,          // >=
  itemAnd = 22,         // never produced: "and" is a name
  itemOr = 23,          // never produced: "or" is a name
  itemDotDot = 24,      // ..
  itemSlashSlash = 25,  // //
  itemName = 26,        // a name, with its prefix when qualified
  itemString = 27,      // a string literal
  itemNumber = 28,      // a number
  itemAxe = 29,         // an axis name followed by "::"
  itemEof = 30,         // end of the text
};

/// Byte-wise scanner over an expression. Every failure throws XPathError.
/// The string views it hands out point into `text`, which must outlive it.
class scanner {
 public:
  /// Reads the first character and scans the first item.
  explicit scanner(std::string_view expr);

  /// Scans the next item into typ and the value fields; false (and typ
  /// itemEof) at the end of the text.
  bool nextItem();

  std::string_view text;     // the whole expression
  std::string_view name;     // local name of the last name item
  std::string_view prefix;   // prefix of the last name item, empty when unqualified
  std::int64_t pos = 0;      // index of the next byte to read
  char32_t curr = 0;         // character under examination; 0 at the end
  itemType typ = itemEof;    // kind of the current item
  std::string_view strval;   // value of the last string item
  double numval = 0;         // value of the last number item
  bool canBeFunc = false;    // last name is followed, after blanks, by "("
  std::int64_t itemPos = 0;  // offset of the current item's first byte

 private:
  void nextChar();
  void skipSpace();
  void scanNumber();
  void scanFraction();
  void scanString();
  void scanNameItem();
  std::string_view scanName();
  [[noreturn]] void fail(std::string message) const;

  std::int64_t currPos_ = 0;  // index of curr in text (text.size() at the end)
};

/// White space as the scanner sees it (byte-wise).
bool isSpace(char32_t c);
/// Name character as the scanner sees it (byte-wise).
bool isName(char32_t c);

}  // namespace keel::baseutil::xmlUtil::xpath::internal::parse
