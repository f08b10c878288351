#include "baseutil/jsonUtil/jsonUtil.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "baseutil/typeUtil/format.h"
#include "baseutil/typeUtil/utf8.h"

namespace keel::baseutil::jsonUtil {

namespace {

using typeUtil::Kind;
using typeUtil::List;
using typeUtil::MapData;

// Error texts of the encoder and the decoder.
constexpr std::string_view kUnsupportedValue = "json: unsupported value: ";
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr std::string_view kInvalidCharacter = "invalid character ";
constexpr std::string_view kAtOffset = " at offset ";
constexpr std::string_view kAfterTopLevel = " after top-level value";
constexpr std::string_view kTooDeep = "exceeded max depth of ";
constexpr std::string_view kNumberOutOfRange = " is out of range of a float64 number";

// The UTF-8 encoding of U+FFFD, the replacement character.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";


// ---------------------------------------------------------------------------
// Encoder

// Bytes below 0x80 that a JSON string cannot hold as they are: 'n', 'r', 't'
// for the short escapes, 'u' for \u00XX; 0 for bytes copied unchanged.
struct EscapeTable {
  char What[128] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) What[i] = 'u';
    What['\n'] = 'n';
    What['\r'] = 'r';
    What['\t'] = 't';
    What['"'] = '"';
    What['\\'] = '\\';
    What['<'] = 'u';
    What['>'] = 'u';
    What['&'] = 'u';
  }
};
constexpr EscapeTable kEscapes;

// Appends to a string through its own length counter, so that writing one
// character is a compare and a store: the string is grown ahead (its tail
// holds scratch bytes) and cut to the written length by Finish().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out), len_(out.size()) {
    out_.resize(std::max(out_.capacity(), len_ + 64));
  }

  // Room for `extra` more bytes; returns where they go.
  char* Reserve(std::size_t extra) {
    if (out_.size() - len_ < extra) [[unlikely]] Grow(extra);
    return out_.data() + len_;
  }
  void Advance(std::size_t n) { len_ += n; }
  void Put(char c) {
    *Reserve(1) = c;
    ++len_;
  }
  void Put(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void Finish() { out_.resize(len_); }

 private:
  [[gnu::noinline]] void Grow(std::size_t extra) {
    out_.resize(std::max(out_.size() * 2, len_ + extra + 64));
  }

 public:

 private:
  std::string& out_;
  std::size_t len_;
};

// Makes sure that `need` bytes fit at `o`, the write position of an
// appendString in progress; returns the (possibly moved) write position and
// sets `end` to the end of the room.
[[gnu::noinline]] char* makeRoom(Writer& w, char* o, std::size_t need, char*& end) {
  if (static_cast<std::size_t>(end - o) >= need) return o;
  char* const base = w.Reserve(0);
  w.Advance(static_cast<std::size_t>(o - base));
  o = w.Reserve(need);
  end = o + need;
  return o;
}

void appendString(Writer& w, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Room for the text as it is and the quotes; an escape, which writes more
  // bytes than it reads, makes room for itself first.
  char* o = w.Reserve(n + 2);
  char* end = o + n + 2;
  *o++ = '"';
  std::size_t i = 0;
  while (true) {
    // The run of bytes that go out unchanged.
    std::size_t j = i;
    while (j < n && p[j] < 0x80 && kEscapes.What[p[j]] == 0) ++j;
    std::memcpy(o, p + i, j - i);
    o += j - i;
    i = j;
    if (i == n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      o = makeRoom(w, o, 6 + (n - i - 1) + 1, end);
      char e = kEscapes.What[c];
      if (e == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        std::memcpy(o, esc, 6);
        o += 6;
      } else {
        o[0] = '\\';
        o[1] = e;
        o += 2;
      }
      ++i;
      continue;
    }
    std::size_t len = typeUtil::Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      o = makeRoom(w, o, 6 + (n - i - 1) + 1, end);
      std::memcpy(o, "\\ufffd", 6);
      o += 6;
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
      o = makeRoom(w, o, 6 + (n - i - 3) + 1, end);
      std::memcpy(o, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      o += 6;
      i += 3;
      continue;
    }
    std::memcpy(o, p + i, len);
    o += len;
    i += len;
  }
  *o++ = '"';
  char* const base = w.Reserve(0);
  w.Advance(static_cast<std::size_t>(o - base));
}

// Encodes with an explicit stack so that deeply nested values cannot
// exhaust the thread's stack.
Expected<void> encode(std::string& text, const AnyValue& root) {
  Writer out(text);
  std::string number;  // scratch text of one float
  struct Frame {
    const AnyValue* Container;
    std::size_t Index;                    // next element of a list or record
    MapData::const_iterator MapIt;        // next entry of a map
  };
  // Open containers: the first levels in place, deeper ones on the heap.
  constexpr std::size_t kInline = 16;
  Frame shallow[kInline];
  std::vector<Frame> deep;
  std::size_t depth = 0;
  auto push = [&](Frame f) {
    if (depth < kInline) shallow[depth] = f;
    else deep.push_back(f);
    ++depth;
  };
  auto top = [&]() -> Frame& { return depth <= kInline ? shallow[depth - 1] : deep[depth - 1 - kInline]; };
  auto pop = [&]() {
    if (depth > kInline) deep.pop_back();
    --depth;
  };

  // Writes a scalar, or opens a container and pushes its frame.
  auto begin = [&](const AnyValue& v) -> Expected<void> {
    switch (v.kind()) {
      case Kind::Invalid: out.Put("null"); break;
      case Kind::Bool: out.Put(v.AsBool() ? std::string_view("true") : std::string_view("false")); break;
      case Kind::String: appendString(out, v.AsString()); break;
      case Kind::Float32:
      case Kind::Float64: {
        double d = v.AsFloat();
        // A float64 holding a whole number below 2^53 in magnitude (and not
        // -0) is written as that integer: it is its own shortest form.
        constexpr double kExact = 9007199254740992.0;
        if (v.kind() == Kind::Float64 && d > -kExact && d < kExact && d != 0 &&
            d == static_cast<double>(static_cast<std::int64_t>(d))) {
          char* b = out.Reserve(24);
          out.Advance(static_cast<std::size_t>(
              std::to_chars(b, b + 24, static_cast<std::int64_t>(d)).ptr - b));
          break;
        }
        if (v.kind() == Kind::Float32) d = typeUtil::NarrowToFloat(d);
        if (!std::isfinite(d)) {
          std::string msg(kUnsupportedValue);
          typeUtil::AppendFloat(msg, d, false, typeUtil::FloatForm::Value);
          return Fail(std::move(msg));
        }
        number.clear();
        typeUtil::AppendFloat(number, d, v.kind() == Kind::Float32, typeUtil::FloatForm::Json);
        out.Put(number);
        break;
      }
      case Kind::Slice:
        out.Put('[');
        push({&v, 0, {}});
        break;
      case Kind::Map:
        out.Put('{');
        push({&v, 0, v.AsMap().begin()});
        break;
      case Kind::Struct:
        out.Put('{');
        push({&v, 0, {}});
        break;
      default:
        if (typeUtil::IsSignedKind(v.kind())) {
          char* b = out.Reserve(24);
          out.Advance(static_cast<std::size_t>(std::to_chars(b, b + 24, v.AsInt()).ptr - b));
        } else if (typeUtil::IsUnsignedKind(v.kind()) || v.kind() == Kind::Uintptr) {
          char* b = out.Reserve(24);
          out.Advance(static_cast<std::size_t>(std::to_chars(b, b + 24, v.AsUint()).ptr - b));
        } else {
          return Fail(std::string(kUnsupportedValue) + typeUtil::KindName(static_cast<int>(v.kind())));
        }
    }
    return {};
  };

  if (auto r = begin(root); !r) {
    out.Finish();
    return r;
  }
  while (depth > 0) {
    Frame& f = top();
    const AnyValue& c = *f.Container;
    const AnyValue* next = nullptr;
    switch (c.kind()) {
      case Kind::Slice: {
        const List& l = c.AsList();
        if (f.Index == l.size()) {
          out.Put(']');
          break;
        }
        if (f.Index > 0) out.Put(',');
        next = &l[f.Index++];
        break;
      }
      case Kind::Map: {
        const MapData& m = c.AsMap();
        if (f.MapIt == m.end()) {
          out.Put('}');
          break;
        }
        if (f.MapIt != m.begin()) out.Put(',');
        appendString(out, f.MapIt->first);
        out.Put(':');
        next = &f.MapIt->second;
        ++f.MapIt;
        break;
      }
      default: {  // record
        const auto& fields = c.AsRecord().Fields;
        if (f.Index == fields.size()) {
          out.Put('}');
          break;
        }
        if (f.Index > 0) out.Put(',');
        appendString(out, fields[f.Index].first);
        out.Put(':');
        next = &fields[f.Index++].second;
        break;
      }
    }
    if (next == nullptr) {
      pop();
      continue;
    }
    if (auto r = begin(*next); !r) {  // may push: `f` is not used after this
      out.Finish();
      return r;
    }
  }
  out.Finish();
  return {};
}

// ---------------------------------------------------------------------------
// Decoder

// "number 1e400 is out of range ...", with very long numbers shortened.
std::string numberOutOfRange(std::string_view number) {
  constexpr std::size_t kShown = 64;
  std::string msg = "number ";
  if (number.size() > kShown) {
    msg.append(number.substr(0, kShown));
    msg.append("...");
  } else {
    msg.append(number);
  }
  msg.append(kNumberOutOfRange);
  return msg;
}

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Length of the leading run of ASCII bytes of `s`, eight bytes at a time.
std::size_t asciiPrefix(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Replaces every byte of `s` that does not belong to a valid UTF-8 sequence
// with U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = asciiPrefix(s);
  while (i < s.size()) {
    std::size_t len = typeUtil::Utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) break;
    i += len;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    std::size_t len = typeUtil::Utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape "\uXXXX" at `s[i]`, or -1.
int escapeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The parser refuses unpaired surrogate escapes, which the decoder must
// read as U+FFFD: rewrite each into "\ufffd" (same length) before parsing.
// Returns nothing when the text holds none, which is the usual case.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  // Only escapes matter: a backslash outside a string fails the parse
  // anyway, at the same offset, since a rewrite keeps the length.
  std::optional<std::string> fixed;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    int unit = escapeUnit(text, i);
    if (unit < 0) {
      i = text.find('\\', i + 2);  // some other escape: skip the escaped character
      continue;
    }
    std::size_t next = i + 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = escapeUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i = text.find('\\', i + 12);  // a valid pair
        continue;
      }
    } else if (unit < 0xDC00 || unit > 0xDFFF) {
      i = text.find('\\', next);
      continue;
    }
    if (!fixed) fixed.emplace(text);
    fixed->replace(i, 6, "\\ufffd");
    i = text.find('\\', next);
  }
  return fixed;
}

// Builds any-values from the parser's events. Finished values wait on one
// flat stack until their array or object closes; the parser reports the
// element count then, so each list is built in one exact allocation, and
// nesting costs no recursion and no per-level state.
class ValueBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  // The stacks are per-thread scratch reused from call to call; one that a
  // big document grew is released rather than kept.
  ValueBuilder() : values_(scratchValues()), keys_(scratchKeys()) {
    values_.clear();
    keys_.clear();
  }
  ~ValueBuilder() {
    constexpr std::size_t kKeep = 1024;
    values_.clear();
    keys_.clear();
    if (values_.capacity() > kKeep) std::vector<AnyValue>().swap(values_);
    if (keys_.capacity() > kKeep) std::vector<std::string>().swap(keys_);
  }
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    List items(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(items));
    return true;
  }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    const auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(n);
    MapData entries;
    auto key = firstKey;
    for (auto it = first; it != values_.end(); ++it, ++key) {
      if (entries.empty() || entries.rbegin()->first < *key) {
        entries.emplace_hint(entries.end(), std::move(*key), std::move(*it));  // keys in order: no search
      } else {
        entries.insert_or_assign(std::move(*key), std::move(*it));  // the last repeated key wins
      }
    }
    values_.erase(first, values_.end());
    keys_.erase(firstKey, keys_.end());
    values_.emplace_back(std::move(entries));
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    values_.emplace_back(finishText(s));
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    keys_.push_back(finishText(s));
    return true;
  }

  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // A whole number converts to the nearest float64 exactly as reading its
  // text would; only "-0" keeps its sign through the text.
  bool on_int64(std::int64_t v, string_view s, error_code& ec) {
    if (v == 0) return number(s, ec);
    number_.clear();
    values_.emplace_back(static_cast<double>(v));
    return true;
  }
  bool on_uint64(std::uint64_t v, string_view s, error_code& ec) {
    if (v == 0) return number(s, ec);
    number_.clear();
    values_.emplace_back(static_cast<double>(v));
    return true;
  }
  bool on_double(double, string_view s, error_code& ec) { return number(s, ec); }

  bool on_bool(bool b, error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(error_code&) {
    values_.emplace_back();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  AnyValue TakeResult() { return values_.empty() ? AnyValue() : std::move(values_.back()); }
  /// The builder's own failure (a number out of range), if any.
  const std::optional<std::string>& Failure() const { return failure_; }

 private:
  std::string finishText(string_view last) {
    std::string_view whole(last.data(), last.size());
    if (!text_.empty()) {
      text_.append(last.data(), last.size());
      whole = text_;
    }
    std::string s = sanitizeUtf8(whole);
    text_.clear();
    return s;
  }

  // Numbers are read again from their text: exactly rounded, and refused
  // when beyond the float64 range (the parser itself would give infinity).
  bool number(string_view last, error_code& ec) {
    std::string_view text(last.data(), last.size());
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      text = number_;
    }
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      if (decimalMagnitude(text) < 0) {
        d = text[0] == '-' ? -0.0 : 0.0;  // too small: underflows to zero
      } else {
        failure_ = numberOutOfRange(text);
        number_.clear();
        ec = boost::json::error::exponent_overflow;
        return false;
      }
    }
    number_.clear();
    values_.emplace_back(d);
    return true;
  }

  // The decimal exponent of the number's first significant digit; used only
  // to tell an overflow from an underflow, so it saturates.
  static long decimalMagnitude(std::string_view t) {
    std::size_t i = t[0] == '-' ? 1 : 0;
    long intDigits = 0, digitIndex = 0, firstNonZero = -1;
    bool seenPoint = false;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
      if (t[i] == '.') {
        seenPoint = true;
        continue;
      }
      if (!seenPoint) ++intDigits;
      if (firstNonZero < 0 && t[i] != '0') firstNonZero = digitIndex;
      ++digitIndex;
    }
    if (firstNonZero < 0) return -1;  // zero
    long exp = 0;
    if (i < t.size()) {
      ++i;
      bool neg = i < t.size() && t[i] == '-';
      if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
      for (; i < t.size(); ++i) {
        if (exp < 100000000) exp = exp * 10 + (t[i] - '0');
      }
      if (neg) exp = -exp;
    }
    return intDigits - 1 - firstNonZero + exp;
  }

  static std::vector<AnyValue>& scratchValues() {
    thread_local std::vector<AnyValue> v;
    return v;
  }
  static std::vector<std::string>& scratchKeys() {
    thread_local std::vector<std::string> k;
    return k;
  }

  std::vector<AnyValue>& values_;  // finished values of the open containers
  std::vector<std::string>& keys_;  // keys of the open objects' entries
  std::string text_;
  std::string number_;
  std::optional<std::string> failure_;
};

// The character at `at`, quoted for an error message: 'x', '\n', '\x01'.
std::string quoteChar(std::string_view text, std::size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string q = "'";
  switch (c) {
    case '\n': q += "\\n"; break;
    case '\r': q += "\\r"; break;
    case '\t': q += "\\t"; break;
    case '\'': q += "\\'"; break;
    case '\\': q += "\\\\"; break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        q.push_back(static_cast<char>(c));
      } else {
        q += "\\x";
        q.push_back(kHex[c >> 4]);
        q.push_back(kHex[c & 0xF]);
      }
  }
  q.push_back('\'');
  return q;
}

}  // namespace

Expected<void> AppendJson(std::string& out, const AnyValue& v) { return encode(out, v); }

Expected<std::string> Marshal(const AnyValue& v) {
  std::string out;
  out.reserve(256);
  if (auto r = encode(out, v); !r) return Unexpected(std::move(r).error());
  return out;
}

Expected<AnyValue> Unmarshal(std::string_view text, std::size_t maxDepth) {
  std::optional<std::string> fixed = replaceLoneSurrogates(text);
  if (fixed) text = *fixed;

  boost::json::parse_options opt;
  opt.max_depth = maxDepth;
  opt.allow_invalid_utf8 = true;  // invalid bytes become U+FFFD in the builder
  boost::json::basic_parser<ValueBuilder> parser(opt);
  boost::json::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec) {
    // The parser stops after one value; anything but white space after it
    // is refused.
    std::size_t rest = text.find_first_not_of(" \t\r\n", used);
    if (rest == std::string_view::npos) return parser.handler().TakeResult();
    return Fail(std::string(kInvalidCharacter) + quoteChar(text, rest) + std::string(kAfterTopLevel));
  }

  if (parser.handler().Failure()) return Fail(*parser.handler().Failure());
  namespace je = boost::json;
  if (ec == je::error::too_deep) return Fail(std::string(kTooDeep) + std::to_string(maxDepth));
  if (ec == je::error::exponent_overflow) {
    // The parser stopped inside the number: show the whole of it.
    std::size_t begin = std::min(used, text.size()), end = begin;
    while (begin > 0 && isNumberChar(text[begin - 1])) --begin;
    while (end < text.size() && isNumberChar(text[end])) ++end;
    return Fail(numberOutOfRange(text.substr(begin, end - begin)));
  }
  if (ec == je::error::incomplete || used >= text.size()) {
    return Fail(std::string(kUnexpectedEnd));
  }
  std::string msg(kInvalidCharacter);
  msg += quoteChar(text, used);
  if (ec == je::error::extra_data) {
    msg += kAfterTopLevel;
  } else {
    msg += kAtOffset;
    msg += std::to_string(used);
  }
  return Fail(std::move(msg));
}

}  // namespace keel::baseutil::jsonUtil
