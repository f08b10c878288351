// The XPath function library.
#include "baseutil/xmlUtil/xpath/internal/build/func.h"

#include <optional>
#include <string>

#include "baseutil/typeUtil/numbers.h"
#include "baseutil/xmlUtil/xpath/internal/error.h"

namespace keel::baseutil::xmlUtil::xpath::internal::build {

namespace {

using query::getValueType;

// Failure texts of the functions.
constexpr std::string_view kStartsWithType = "starts-with() function argument type must be string";
// These are thrown by substringFunc for a start that is not a number, a length that is not a
// number, and bounds that fail its checks.
constexpr std::string_view kSubstringStart = "substring() function first argument type must be int";
constexpr std::string_view kSubstringLength = "substring() function second argument type must be int";
constexpr std::string_view kSubstringRange = "substring() function start and length argument out of range";
// countFunc appends the name of the argument's kind.
constexpr std::string_view kCountType = "xpath: count() function argument must be a node-set, not a ";  // + kind

// A null test lets every node through; that is what predicate returns for a null operator.
bool passes(const query::NodeTest* test, const NodeNavigator& n) { return test == nullptr || (*test)(n); }

// The code point starting at s[i] and its length; invalid bytes read as a
// one-byte non-space.
char32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  // The lead byte sets how many continuation bytes follow: 0xC0–0xDF one, 0xE0–0xEF two, 0xF0 and
  // up three. A lone continuation byte (0x80–0xBF) is invalid.
  int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  // A sequence cut off by the end of the text reads as U+FFFD with len 1, so the caller moves on
  // by a single byte.
  if (n < 0 || i + static_cast<std::size_t>(n) >= s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte (0x1F, 0x0F or 0x07 for n of 1, 2 or 3). Example: C2
  // A0 gives (0x02 << 6) | 0x20 = 0xA0, the no-break space, with len 2.
  char32_t cp = c & (0x3F >> n);
  for (int k = 1; k <= n; ++k) {
    unsigned char cc = b(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = static_cast<std::size_t>(n) + 1;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // Besides the listed points, the whole range U+2000 through U+200A counts as space.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The string of a value for starts-with and substring: a string as it is,
// a node-set's first node's value (none: no string), other kinds per `other`.
enum class argKind { text, emptySet, other };
// Only the first node that a node-set's query selects is read; later nodes are not pulled.
argKind stringArg(Iterator& t, const Value& v, std::string& out) {
  switch (getValueType(v)) {
    case query::stringType: out = std::get<std::string>(v); return argKind::text;
    case query::nodeSetType:
      if (NodeNavigator* n = std::get<Query*>(v)->Select(t)) {
        out = n->Value();
        return argKind::text;
      }
      return argKind::emptySet;
    default: return argKind::other;
  }
}

}  // namespace

const query::NodeTest* predicate(const Query* q) { return q == nullptr ? nullptr : q->Predicater(); }

std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t len = 0;
    // Leading code points are skipped while they are spaces. An invalid byte decodes as U+FFFD and
    // stops the scan.
    if (!isUnicodeSpace(decodeAt(s, b, len))) break;
    b += len;
  }
  std::size_t e = s.size();
  // The trailing side walks back one code point at a time. It steps to the lead byte (at most
  // three continuation bytes back, never before b), decodes it, and stops unless that code point
  // is a space ending exactly at e. Example: "\xC2\xA0 ab \t" trims to "ab".
  while (e > b) {
    // step back to the first byte of the last code point
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    char32_t c = decodeAt(s, start, len);
    // If the decoded length does not reach e, the tail is malformed, and trimming ends there
    // instead of splitting a sequence.
    if (start + len != e || !isUnicodeSpace(c)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Positions whose sibling set has a parent: not the root, not an attribute
// (an attribute's "parent" is the element that carries it, not a sibling
// set). Counts for other positions are not kept.
static bool keepable(const NodeNavigator& n) {
  const NodeType type = n.NodeType();
  return type != NavRoot && type != NavAttribute;
}

Value positionFunc::Do(Query* input, Iterator& t) {
  const query::NodeTest* test = predicate(input);
  NodeNavigator& ctx = t.Current();
  // Only a context with a sibling set may use or replace the kept answer. For a root or an
  // attribute, the full walk runs on every call.
  const bool keep = keepable(ctx);
  // The context navigator itself is walked, so its place is saved here and restored once the count
  // is done.
  save_.place(ctx);
  // The count starts at 1 for the context node, whether or not that node passes the test.
  double count = 1;
  while (ctx.MoveToPrevious()) {
    // Reaching the kept node means its answer already covers the siblings before it:
    // knownPosition_ - 1 passing nodes, plus the kept node if it passes. Example: with siblings A
    // (passes), B (fails) and C, B's answer is 2; C stops at B and gets 1 + 1 + 0 = 2.
    if (keep && haveKnown_ && ctx.IsSamePosition(*known_)) {
      // Every sibling before the known node is already counted there.
      count += knownPosition_ - 1 + (knownPasses_ ? 1 : 0);
      break;
    }
    if (passes(test, ctx)) ++count;
  }
  ctx.MoveTo(*save_);
  // Keeps this node's answer, so the next sibling's call walks back at most to here.
  if (keep) {
    known_.place(ctx);
    knownPosition_ = count;
    knownPasses_ = passes(test, ctx);
    haveKnown_ = true;
  }
  return count;
}

Value lastFunc::Do(Query* input, Iterator& t) {
  const query::NodeTest* test = predicate(input);
  NodeNavigator& ctx = t.Current();
  bool keep = false;
  if (keepable(ctx)) {
    // probe_ copies the context and climbs to its parent. A node whose parent cannot be reached is
    // still counted, but its count is not kept.
    probe_.place(ctx);
    keep = probe_->MoveToParent();
    // With the same parent as last time the sibling set is the same, so the kept count is returned
    // without a walk.
    if (keep && haveCount_ && probe_->IsSamePosition(*parent_)) return count_;
  }
  save_.place(ctx);
  ctx.MoveToFirst();
  double count = 0;
  // The do-while tests the first sibling before any MoveToNext, so every sibling from first to
  // last is counted.
  do {
    if (passes(test, ctx)) ++count;
  } while (ctx.MoveToNext());
  ctx.MoveTo(*save_);
  if (keep) {
    // The parent's position is kept, not the child's, because every child of that parent gets the
    // same count.
    parent_.place(*probe_);
    count_ = count;
    haveCount_ = true;
  }
  return count;
}

Value countFunc(Query* input, Iterator& t) {
  Value v = input->Evaluate(t);
  // Only a node-set value holds a Query*; any other kind throws, naming its kind.
  Query* const* set = std::get_if<Query*>(&v);
  if (set == nullptr) {
    throw XPathError(std::string(kCountType) + std::string(query::valueTypeName(getValueType(v))));
  }
  double count = 0;
  while ((*set)->Select(t) != nullptr) ++count;
  return count;
}

// Takes no argument and reads the context node's local name, so any prefix is left out of the
// result.
Value nameFunc(Query*, Iterator& t) { return std::string(t.Current().LocalName()); }

Value normalizespaceFunc(Query* input, Iterator& t) {
  Value v = input->Evaluate(t);
  std::string s;
  switch (getValueType(v)) {
    case query::stringType: s = std::move(std::get<std::string>(v)); break;
    case query::nodeSetType:
      if (NodeNavigator* n = std::get<Query*>(v)->Select(t)) {
        s = n->Value();
      } else {
        // An empty node-set gives the boolean false, not an empty string.
        return false;
      }
      break;
    // Any other kind, such as a number, leaves s empty, so the result is "".
    default: break;
  }
  // Only the ends are trimmed; inner runs of white space stay as they are, so "  a  b " gives "a
  // b".
  return std::string(trimSpace(s));
}

Value startwithFunc::Do(Query*, Iterator& t) {
  std::string a, b;
  // An empty node-set as the first argument gives false at once, and arg2 is never evaluated.
  switch (stringArg(t, arg1->Evaluate(t), a)) {
    case argKind::text: break;
    case argKind::emptySet: return false;
    case argKind::other: throw XPathError(std::string(kStartsWithType));
  }
  Value v2 = arg2->Evaluate(t);
  const std::string* prefix = std::get_if<std::string>(&v2);
  if (prefix == nullptr) throw XPathError(std::string(kStartsWithType));
  // This is a byte prefix test. substr clips to a's length, so a prefix longer than a never
  // matches, and an empty prefix always matches.
  return std::string_view(a).substr(0, prefix->size()) == *prefix;
}

Value substringFunc::Do(Query*, Iterator& t) {
  std::string s;
  switch (stringArg(t, arg1->Evaluate(t), s)) {
    case argKind::text: break;
    case argKind::emptySet: return false;
    // Any kind other than a string or a node-set reads as the empty string.
    case argKind::other: s.clear(); break;
  }
  Value v2 = arg2->Evaluate(t);
  const double* start = std::get_if<double>(&v2);
  if (start == nullptr) throw XPathError(std::string(kSubstringStart));
  // With no third argument, length stays 0, and the end then stays at the text's size below.
  double length = 0;
  if (arg3) {
    Value v3 = arg3->Evaluate(t);
    const double* l = std::get_if<double>(&v3);
    if (l == nullptr) throw XPathError(std::string(kSubstringLength));
    length = *l;
  }
  const std::optional<std::int64_t> startAt = typeUtil::TruncateChecked<std::int64_t>(*start);
  const std::optional<std::int64_t> count = typeUtil::TruncateChecked<std::int64_t>(length);
  if (!startAt || !count) throw XPathError(std::string(kSubstringRange));
  const std::int64_t S = *startAt, L = *count;
  // The bounds are compared in 128-bit arithmetic, so size - S cannot overflow for any int64 S.
  const auto size = static_cast<__int128>(s.size());
  // The count must fit in the room after S. Example: size 5, S 1, L 5 fails because 5 > 4.
  if (static_cast<__int128>(L) > size - S) throw XPathError(std::string(kSubstringRange));
  if (S < 0 || S > size) throw XPathError(std::string(kSubstringRange));
  __int128 E = size;
  // A positive length puts the end at start + length, truncated; an end past the text or before S
  // throws.
  if (length > 0) {
    const std::optional<std::int64_t> e = typeUtil::TruncateChecked<std::int64_t>(*start + length);
    if (!e) throw XPathError(std::string(kSubstringRange));
    E = *e;
    if (E > size || E < S) throw XPathError(std::string(kSubstringRange));
  }
  // Example: "hello" with start 1 and length 2 passes every check (2 ≤ 4, 0 ≤ 1 ≤ 5, end 3) and
  // gives "el".
  return s.substr(static_cast<std::size_t>(S), static_cast<std::size_t>(E - S));
}

}  // namespace keel::baseutil::xmlUtil::xpath::internal::build
