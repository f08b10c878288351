#include "baseutil/jsonUtil/jsonUtil.h"

#include <boost/json/basic_parser_impl.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "baseutil/stringUtil/ascii/ascii.h"
#include "baseutil/typeUtil/format.h"
#include "baseutil/typeUtil/numbers.h"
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

// Bytes that a JSON string cannot hold as they are: 'n', 'r', 't', '"' and
// '\\' for the short escapes, 'u' for \u00XX, 'x' for bytes from 0x80 on
// (checked as UTF-8); 0 for bytes copied unchanged. The minimal table
// escapes only what JSON requires.
struct EscapeTable {
  char What[256] = {};
  constexpr explicit EscapeTable(StringEscape mode) {
    for (int i = 0; i < 0x20; ++i) What[i] = 'u';
    set('\n', 'n');
    set('\r', 'r');
    set('\t', 't');
    set('"', '"');
    set('\\', '\\');
    if (mode == StringEscape::Minimal) return;
    for (int i = 0x80; i < 0x100; ++i) What[i] = 'x';
    set('<', 'u');
    set('>', 'u');
    set('&', 'u');
  }
  constexpr void set(char c, char what) { What[static_cast<unsigned char>(c)] = what; }
};
constexpr EscapeTable kEscapes(StringEscape::WebSafe);
constexpr EscapeTable kMinimalEscapes(StringEscape::Minimal);

// Copies n bytes; short copies, the usual case for keys, numbers and short
// texts, are done with at most four loads and stores instead of a call.
inline void copyBytes(char* o, const void* src, std::size_t n) {
  const auto* p = static_cast<const char*>(src);
  if (n > 16) {
    std::memcpy(o, p, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    std::memcpy(o, &a, 8);
    std::memcpy(o + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    std::memcpy(o, &a, 4);
    std::memcpy(o + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) o[i] = p[i];
  }
}

// Length of the leading run of bytes of p[0..n) that go out unchanged.
inline std::size_t safeRun(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: a signed compare below 0x20 also catches the
  // bytes from 0x80 on. The last bytes are read again with the block that
  // ends the text, or, for a text shorter than a block, from a copy.
  const auto unsafe = [](const void* at) {
    const __m128i b = _mm_loadu_si128(static_cast<const __m128i*>(at));
    __m128i hit = _mm_cmplt_epi8(b, _mm_set1_epi8(0x20));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('\\')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, _mm_set1_epi8('&')));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = unsafe(p + i); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  const std::size_t rest = n - i;
  if (rest == 0) return n;
  unsigned mask;
  if (n >= 16) {
    mask = unsafe(p + n - 16) >> (16 - rest);
  } else {
    alignas(16) unsigned char block[16] = {};
    copyBytes(reinterpret_cast<char*>(block), p, n);
    mask = unsafe(block) & ((1u << n) - 1);
  }
  return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
#else
  std::size_t i = 0;
  while (i < n && kEscapes.What[p[i]] == 0) ++i;
  return i;
#endif
}

// Appends to a string through a write pointer, so that writing one
// character is a compare and a store: the string is grown ahead (its tail
// holds scratch bytes) and cut to the written length by Finish().
class Writer {
 public:
  explicit Writer(std::string& out) : Writer(out, std::max(out.capacity(), out.size() + 64) - out.size()) {}
  // Room for `room` bytes only, for a short append to a long text, which
  // would otherwise clear the whole of its spare capacity every time.
  Writer(std::string& out, std::size_t room) : out_(out) {
    const std::size_t len = out_.size();
    out_.resize(len + room);
    cur_ = out_.data() + len;
    end_ = out_.data() + out_.size();
  }

  // Room for `extra` more bytes; returns where they go.
  char* Reserve(std::size_t extra) {
    if (static_cast<std::size_t>(end_ - cur_) < extra) [[unlikely]]
      Grow(extra);
    return cur_;
  }
  // Marks the bytes up to `end` (inside the room last reserved) as written.
  void CommitTo(char* end) { cur_ = end; }
  void Put(char c) {
    if (cur_ == end_) [[unlikely]]
      Grow(1);
    *cur_++ = c;
  }
  void Put(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    cur_ += s.size();
  }
  void Finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

 private:
  [[gnu::noinline]] void Grow(std::size_t extra) {
    const auto len = static_cast<std::size_t>(cur_ - out_.data());
    out_.resize(std::max(out_.size() * 2, len + extra + 64));
    cur_ = out_.data() + len;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* cur_;
  char* end_;
};

// Writes `s` as a JSON string. Room is reserved for the text as it is plus
// the quotes; an escape, which writes more bytes than it reads, makes room
// for itself and the rest first.
template <StringEscape Mode = StringEscape::WebSafe>
void appendString(Writer& w, std::string_view s) {
  constexpr const EscapeTable& kTable = Mode == StringEscape::WebSafe ? kEscapes : kMinimalEscapes;
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  char* o = w.Reserve(n + 2);
  char* end = o + n + 2;
  // Room for an escape of `out` bytes that replaces `in` bytes at p[i].
  auto room = [&](std::size_t i, std::size_t in, std::size_t out) {
    const std::size_t need = out + (n - i - in) + 1;
    if (static_cast<std::size_t>(end - o) < need) {
      w.CommitTo(o);
      o = w.Reserve(need);
      end = o + need;
    }
  };
  *o++ = '"';
  std::size_t i = 0;
  while (true) {
    std::size_t run;
    if constexpr (Mode == StringEscape::WebSafe) {
      run = safeRun(p + i, n - i);
    } else {
      run = 0;
      while (run < n - i && kTable.What[p[i + run]] == 0) ++run;
    }
    copyBytes(o, p + i, run);
    o += run;
    i += run;
    if (i == n) break;
    const unsigned char c = p[i];
    const char e = kTable.What[c];
    if (e == 'u') {
      room(i, 1, 6);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      std::memcpy(o, esc, 6);
      o += 6;
      ++i;
    } else if (e != 'x') {
      room(i, 1, 2);
      o[0] = '\\';
      o[1] = e;
      o += 2;
      ++i;
    } else {
      const std::size_t len = typeUtil::Utf8SequenceLength(p + i, n - i);
      if (len == 0) {
        room(i, 1, 6);
        std::memcpy(o, "\\ufffd", 6);
        o += 6;
        ++i;
      } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] & 0xFE) == 0xA8) {
        // U+2028 and U+2029 break JavaScript string literals.
        room(i, 3, 6);
        std::memcpy(o, p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        o += 6;
        i += 3;
      } else {
        std::memcpy(o, p + i, len);
        o += len;
        i += len;
      }
    }
  }
  *o++ = '"';
  w.CommitTo(o);
}

// Writes the decimal digits of `v` ending just before `end`; returns where
// they start.
inline char* digitsBackward(char* end, std::uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// The powers of ten that a double holds exactly.
// Writes the decimal digits of `v` at `o`; returns the end.
inline char* appendDigits(char* o, std::uint64_t v) {
  char buf[20];
  char* const last = buf + sizeof buf;
  char* b = digitsBackward(last, v);
  const auto n = static_cast<std::size_t>(last - b);
  copyBytes(o, b, n);
  return o + n;
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Writes a float64 in its shortest round-trip form when that form is a
// short decimal without an exponent, as most numbers of requests and
// replies are; returns false, writing nothing, for the others.
//
// A whole number below 2^53 is its own shortest form. Otherwise, for k
// fractional digits, m = round(|d| * 10^k) gives the decimal m / 10^k,
// which reads back as the correctly rounded quotient, that is exactly the
// double division m / 10^k (both operands are exact). The first k for which
// that equals |d| gives the shortest text: while m stays below 2^50 the
// gap between neighbouring doubles is under a quarter of 10^-k, so no other
// decimal with k digits or fewer reads back as d, and the rounding of
// |d| * 10^k cannot pick the wrong m.
bool appendShortDecimal(Writer& w, double d) {
  const double a = d < 0 ? -d : d;
  constexpr double kExact = 9007199254740992.0;  // 2^53
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  if (!(a >= 1e-6 && a < kExact)) return false;  // also refuses NaN
  std::uint64_t m = 0;
  int k = 0;
  if (a != static_cast<double>(static_cast<std::uint64_t>(a))) {
    for (k = 1;; ++k) {
      if (k > 17) return false;
      const double scaled = a * kPow10[k];
      if (!(scaled < kLimit)) return false;
      m = static_cast<std::uint64_t>(scaled + 0.5);
      if (static_cast<double>(m) / kPow10[k] == a) break;
    }
  } else {
    m = static_cast<std::uint64_t>(a);
  }
  char* o = w.Reserve(48);
  if (d < 0) *o++ = '-';
  if (k == 0) {
    o = appendDigits(o, m);
  } else {
    const auto scale = static_cast<std::uint64_t>(kPow10[k]);
    o = appendDigits(o, m / scale);
    *o++ = '.';
    std::uint64_t fraction = m % scale;
    for (int j = k - 1; j >= 0; --j) {
      o[j] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    o += k;
  }
  w.CommitTo(o);
  return true;
}

template <class T>
inline void appendInteger(Writer& w, T v) {
  char* b = w.Reserve(24);
  w.CommitTo(std::to_chars(b, b + 24, v).ptr);
}

Error unsupported(std::string_view what) {
  std::string msg(kUnsupportedValue);
  msg += what;
  return Error{std::move(msg)};
}

// Encodes with an explicit stack so that deeply nested values cannot
// exhaust the thread's stack.
class Encoder {
 public:
  explicit Encoder(std::string& text) : out_(text) {}
  ~Encoder() { out_.Finish(); }

  Expected<void> Run(const AnyValue& root) {
    if (!value(root)) return Unexpected(std::move(error_));
    while (depth_ > 0) {
      Frame& f = *top_;
      const std::size_t depth = depth_;
      const AnyValue* next;
      if (f.Type == Frame::kList) {
        // Scalars of the list in one go; a container opens a new frame.
        for (;;) {
          if (f.It == f.End) {
            out_.Put(']');
            pop();
            break;
          }
          if (f.It != f.Begin) out_.Put(',');
          next = f.It++;
          // A container pushes a frame, which may move `f`: go round for the new top.
          if (!value(*next)) return Unexpected(std::move(error_));
          if (depth_ != depth) break;
        }
        continue;
      }
      // A record or a map.
      for (;;) {
        if (f.Field == f.FieldEnd) {
          out_.Put('}');
          pop();
          break;
        }
        if (f.Field != f.FieldBegin) out_.Put(',');
        appendString(out_, f.Field->first);
        out_.Put(':');
        next = &f.Field->second;
        ++f.Field;
        if (!value(*next)) return Unexpected(std::move(error_));
        if (depth_ != depth) break;
      }
    }
    return {};
  }

 private:
  using FieldEntry = std::pair<std::string, AnyValue>;
  struct Frame {
    enum Kind : unsigned char { kList, kObject } Type;
    const AnyValue* Begin;
    const AnyValue* It;
    const AnyValue* End;
    const FieldEntry* FieldBegin;
    const FieldEntry* Field;
    const FieldEntry* FieldEnd;
  };
  static_assert(std::is_same_v<FieldEntry, MapData::value_type>, "maps and records share the object frame");

  // Writes a scalar, or opens a container and pushes its frame. Returns
  // false, with error_ set, for a value that has no JSON form.
  bool value(const AnyValue& v) {
    switch (v.kind()) {
      case Kind::Invalid: out_.Put("null"); return true;
      case Kind::Bool: out_.Put(v.AsBool() ? std::string_view("true") : std::string_view("false")); return true;
      case Kind::String: appendString(out_, v.AsString()); return true;
      case Kind::Float64:
        if (appendShortDecimal(out_, v.AsFloat())) return true;
        return otherFloat(v.AsFloat(), false);
      case Kind::Float32: return otherFloat(typeUtil::NarrowToFloat(v.AsFloat()), true);
      case Kind::Slice: {
        const List& l = v.AsList();
        out_.Put('[');
        Frame& f = push(Frame::kList);
        f.Begin = f.It = l.data();
        f.End = l.data() + l.size();
        return true;
      }
      case Kind::Struct: {
        const auto& fields = v.AsRecord().Fields;
        out_.Put('{');
        Frame& f = push(Frame::kObject);
        f.FieldBegin = f.Field = fields.data();
        f.FieldEnd = fields.data() + fields.size();
        return true;
      }
      case Kind::Map: {
        const MapData& m = v.AsMap();
        out_.Put('{');
        Frame& f = push(Frame::kObject);
        f.FieldBegin = f.Field = m.empty() ? nullptr : &*m.begin();
        f.FieldEnd = f.Field + m.size();
        return true;
      }
      default:
        if (typeUtil::IsSignedKind(v.kind())) {
          appendInteger(out_, v.AsInt());
        } else if (typeUtil::IsUnsignedKind(v.kind()) || v.kind() == Kind::Uintptr) {
          appendInteger(out_, v.AsUint());
        } else {
          error_ = unsupported(typeUtil::KindName(static_cast<int>(v.kind())));
          return false;
        }
        return true;
    }
  }

  // A float beyond the short decimal forms: zero, an exponent form, many
  // digits, a float32, or a value with no JSON form.
  [[gnu::noinline]] bool otherFloat(double d, bool is32) {
    if (!std::isfinite(d)) {
      std::string what;
      typeUtil::AppendFloat(what, d, false, typeUtil::FloatForm::Value);
      error_ = unsupported(what);
      return false;
    }
    std::string number;
    typeUtil::AppendFloat(number, d, is32, typeUtil::FloatForm::Json);
    out_.Put(number);
    return true;
  }

  // Open containers: the first levels in place, deeper ones on the heap.
  static constexpr std::size_t kInline = 16;

  Frame& push(Frame::Kind type) {
    if (depth_ < kInline) {
      top_ = &shallow_[depth_];
    } else {
      deep_.emplace_back();
      top_ = &deep_.back();
    }
    ++depth_;
    top_->Type = type;
    return *top_;
  }
  void pop() {
    if (depth_ > kInline) deep_.pop_back();
    --depth_;
    if (depth_ == 0) {
      top_ = nullptr;
    } else {
      top_ = depth_ <= kInline ? &shallow_[depth_ - 1] : &deep_.back();
    }
  }

  Writer out_;
  Error error_;
  std::size_t depth_ = 0;
  Frame* top_ = nullptr;
  Frame shallow_[kInline];
  std::vector<Frame> deep_;
};

Expected<void> encode(std::string& text, const AnyValue& root) {
  Encoder e(text);
  return e.Run(root);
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

bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Length of the leading run of ASCII bytes of `s`.
std::size_t asciiPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto high = [](const void* at) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_loadu_si128(static_cast<const __m128i*>(at))));
  };
  for (; i + 16 <= n; i += 16) {
    if (const unsigned mask = high(p + i); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  const std::size_t rest = n - i;
  if (rest == 0) return n;
  unsigned mask;
  if (n >= 16) {
    mask = high(p + n - 16) >> (16 - rest);
  } else {
    alignas(16) unsigned char block[16] = {};
    copyBytes(reinterpret_cast<char*>(block), p, n);
    mask = high(block);
  }
  return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
#else
  while (i < n && p[i] < 0x80) ++i;
  return i;
#endif
}

// Length of the leading part of `s` that is valid UTF-8.
std::size_t validUtf8Prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = asciiPrefix(s);
  while (i < s.size()) {
    std::size_t len = typeUtil::Utf8SequenceLength(p + i, s.size() - i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// `s` with every byte that does not belong to a valid UTF-8 sequence
// replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = validUtf8Prefix(s);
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

// The UTF-16 unit of the escape "\uXXXX" at `s[i]`, or -1.
int escapeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = stringUtil::ascii::HexValue(s[k]);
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
    AnyValue list(List(std::make_move_iterator(first), std::make_move_iterator(values_.end())));
    values_.erase(first, values_.end());
    values_.push_back(std::move(list));
    return true;
  }
  bool on_object_begin(error_code&) { return true; }
  bool on_object_end(std::size_t n, error_code&) {
    const auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    const auto firstKey = keys_.end() - static_cast<std::ptrdiff_t>(n);
    std::vector<MapData::value_type> entries;
    entries.reserve(n);
    auto key = firstKey;
    for (auto it = first; it != values_.end(); ++it, ++key) entries.emplace_back(std::move(*key), std::move(*it));
    values_.erase(first, values_.end());
    keys_.erase(firstKey, keys_.end());
    // Sorted by key; of repeated keys the last one wins.
    values_.emplace_back(MapData::FromEntries(std::move(entries)));
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    const std::string_view whole(s.data(), s.size());
    if (text_.empty() && validUtf8Prefix(whole) == whole.size()) [[likely]] {
      values_.emplace_back(std::string(whole));
    } else {
      values_.emplace_back(finishText(s));
    }
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    const std::string_view whole(s.data(), s.size());
    if (text_.empty() && validUtf8Prefix(whole) == whole.size()) [[likely]] {
      keys_.emplace_back(whole);
    } else {
      keys_.push_back(finishText(s));
    }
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
    // The parser has checked the grammar; only the range is left to check.
    const bool neg = text[0] == '-';
    const typeUtil::NumberReading<double> r = typeUtil::ReadFloat(neg ? text.substr(1) : text);
    if (r.Status == typeUtil::NumberStatus::Overflow) {
      failure_ = numberOutOfRange(text);
      number_.clear();
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    values_.emplace_back(neg ? -r.Value : r.Value);  // too small: underflows to a zero of its sign
    return true;
  }

  static std::vector<AnyValue>& scratchValues() {
    thread_local std::vector<AnyValue> v;
    return v;
  }
  static std::vector<std::string>& scratchKeys() {
    thread_local std::vector<std::string> k;
    return k;
  }

  std::vector<AnyValue>& values_;   // finished values of the open containers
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

void AppendJsonString(std::string& out, std::string_view s, StringEscape mode) {
  Writer w(out, s.size() + 2);
  if (mode == StringEscape::Minimal) {
    appendString<StringEscape::Minimal>(w, s);
  } else {
    appendString(w, s);
  }
  w.Finish();
}

Expected<std::string> Marshal(const AnyValue& v) {
  std::string out;
  out.reserve(512);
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
