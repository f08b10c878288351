/*
 * Splits text on several separators, encodes and decodes standard padded Base64, and holds a set
 * of emoji code points. Split finds the earliest match of any non-empty separator, taking the
 * longest at a tie, and drops empty pieces except the last. The coder and the emoji map live in
 * one global State, created on first use and never deleted, so the references Coder and EmojiData
 * return stay valid. EmojiData is empty until Init has run; Init clears and refills it, so calling
 * it again adds no duplicates.
 */
#include "baseutil/stringUtil/stringUtil.h"

#include <array>
#include <cstdint>

namespace keel::baseutil::stringUtil {

namespace {

// "|" and "||" both appear; at a tie the longer wins, so "a||b" splits on "||" and gives {"a",
// "b"}.
constexpr std::string_view kDefaultSeps[] = {",", ";", ":", "|", "||"};

// Error text of the Base64 decoder.
constexpr std::string_view kIllegalBase64 = "illegal base64 data at input byte ";

// The standard Base64 alphabet; a symbol's index is its 6-bit value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Emoji code points (Unicode emoji 5.0, from U+00A9 to U+1F9E6; the ASCII
// keycap bases are left out), as inclusive ranges; a single code point has
// equal ends.
struct CodeRange {
  char32_t First;
  char32_t Last;
};
constexpr CodeRange kEmojiRanges[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x231A, 0x231B},   {0x2328, 0x2328},
    {0x23CF, 0x23CF},   {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x2604},   {0x260E, 0x260E},
    {0x2611, 0x2611},   {0x2614, 0x2615},   {0x2618, 0x2618},   {0x261D, 0x261D},   {0x2620, 0x2620},
    {0x2622, 0x2623},   {0x2626, 0x2626},   {0x262A, 0x262A},   {0x262E, 0x262F},   {0x2638, 0x263A},
    {0x2640, 0x2640},   {0x2642, 0x2642},   {0x2648, 0x2653},   {0x2660, 0x2660},   {0x2663, 0x2663},
    {0x2665, 0x2666},   {0x2668, 0x2668},   {0x267B, 0x267B},   {0x267F, 0x267F},   {0x2692, 0x2697},
    {0x2699, 0x2699},   {0x269B, 0x269C},   {0x26A0, 0x26A1},   {0x26AA, 0x26AB},   {0x26B0, 0x26B1},
    {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26C8, 0x26C8},   {0x26CE, 0x26CF},   {0x26D1, 0x26D1},
    {0x26D3, 0x26D4},   {0x26E9, 0x26EA},   {0x26F0, 0x26F5},   {0x26F7, 0x26FA},   {0x26FD, 0x26FD},
    {0x2702, 0x2702},   {0x2705, 0x2705},   {0x2708, 0x270D},   {0x270F, 0x270F},   {0x2712, 0x2712},
    {0x2714, 0x2714},   {0x2716, 0x2716},   {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2728, 0x2728},
    {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2763, 0x2764},   {0x2795, 0x2797},   {0x27A1, 0x27A1},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},   {0x3297, 0x3297},
    {0x3299, 0x3299},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F170, 0x1F171}, {0x1F17E, 0x1F17F},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F1E6, 0x1F1FF}, {0x1F201, 0x1F202}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F321}, {0x1F324, 0x1F393},
    {0x1F396, 0x1F397}, {0x1F399, 0x1F39B}, {0x1F39E, 0x1F3F0}, {0x1F3F3, 0x1F3F5}, {0x1F3F7, 0x1F4FD},
    {0x1F4FF, 0x1F53D}, {0x1F549, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F56F, 0x1F570}, {0x1F573, 0x1F57A},
    {0x1F587, 0x1F587}, {0x1F58A, 0x1F58D}, {0x1F590, 0x1F590}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A5},
    {0x1F5A8, 0x1F5A8}, {0x1F5B1, 0x1F5B2}, {0x1F5BC, 0x1F5BC}, {0x1F5C2, 0x1F5C4}, {0x1F5D1, 0x1F5D3},
    {0x1F5DC, 0x1F5DE}, {0x1F5E1, 0x1F5E1}, {0x1F5E3, 0x1F5E3}, {0x1F5E8, 0x1F5E8}, {0x1F5EF, 0x1F5EF},
    {0x1F5F3, 0x1F5F3}, {0x1F5FA, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CB, 0x1F6D2}, {0x1F6E0, 0x1F6E5},
    {0x1F6E9, 0x1F6E9}, {0x1F6EB, 0x1F6EC}, {0x1F6F0, 0x1F6F0}, {0x1F6F3, 0x1F6F8}, {0x1F910, 0x1F93A},
    {0x1F93C, 0x1F93E}, {0x1F940, 0x1F945}, {0x1F947, 0x1F94C}, {0x1F950, 0x1F96B}, {0x1F980, 0x1F997},
    {0x1F9C0, 0x1F9C0}, {0x1F9D0, 0x1F9E6},
};

// Shared by Coder, EmojiData and Init.
struct State {
  Base64Coder coder;
  std::unordered_map<char32_t, char32_t> emojiData;
};

State& state() {
  // Function-local static, so it is created once, safely across threads, and never freed.
  static auto* s = new State;
  return *s;
}

void addUnicodeRange(std::unordered_map<char32_t, char32_t>& m, char32_t first, char32_t last) {
  // Maps each code point of the inclusive range to itself; emplace keeps the first entry if a code
  // point is already present.
  for (char32_t c = first; c <= last; ++c) m.emplace(c, c);
}
void addUnicodeRange(std::unordered_map<char32_t, char32_t>& m, char32_t c) { m.emplace(c, c); }

// A range with equal ends goes to the single-point overload; both overloads produce the same
// entries.
void addEmojiChar(std::unordered_map<char32_t, char32_t>& m) {
  for (const CodeRange& r : kEmojiRanges) {
    if (r.First == r.Last) {
      addUnicodeRange(m, r.First);
    } else {
      addUnicodeRange(m, r.First, r.Last);
    }
  }
}

// The one-separator case (every request path): a plain scan.
void splitOne(std::string_view s, std::string_view sep, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    if (at > start) out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
}

}  // namespace

std::vector<std::string_view> Split(std::string_view s) { return Split(s, kDefaultSeps); }

// The same piece rules as splitOne; e.g. an empty s gives {""}, and with no non-empty separator
// the whole s is the one piece.
std::vector<std::string_view> Split(std::string_view s, std::span<const std::string_view> seps) {
  std::vector<std::string_view> out;
  out.reserve(8);

  // Empty separators would match everywhere without moving on: ignore them.
  std::array<std::string_view, 8> fixed;
  std::vector<std::string_view> many;
  std::span<std::string_view> live;
  {
    std::size_t n = 0;
    for (std::string_view sep : seps) n += !sep.empty();
    // Up to 8 separators fit in the fixed array without allocating; more than that go into a
    // vector.
    if (n > fixed.size()) {
      many.resize(n);
      live = many;
    } else {
      live = std::span<std::string_view>(fixed.data(), n);
    }
    std::size_t i = 0;
    for (std::string_view sep : seps) {
      if (!sep.empty()) live[i++] = sep;
    }
  }
  if (live.empty()) {
    out.push_back(s);
    return out;
  }
  if (live.size() == 1) {
    splitOne(s, live[0], out);
    return out;
  }

  // Next occurrence of each separator at or after `start`, found again only
  // once the search has moved past it, so the scan stays linear.
  constexpr std::size_t kUnknown = static_cast<std::size_t>(-1) - 1;
  // kUnknown is npos minus 1, so it stays distinct from npos, which means no later occurrence and
  // is never searched for again.
  std::vector<std::size_t> next(live.size(), kUnknown);
  std::size_t start = 0;
  for (;;) {
    std::size_t best = std::string_view::npos;
    std::size_t bestLen = 0;
    for (std::size_t i = 0; i < live.size(); ++i) {
      // E.g. s "a;b,c" with ",", ";": ";" is at 1, so "a" is pushed and start is 2; ";" is
      // searched again and gives npos, "," at 3 gives "b", then "c" is the last piece.
      if (next[i] == kUnknown || (next[i] != std::string_view::npos && next[i] < start)) {
        next[i] = s.find(live[i], start);
      }
      std::size_t at = next[i];
      if (at == std::string_view::npos) continue;
      // At the same position, the longer separator wins, so "||" is preferred over "|".
      if (at < best || (at == best && live[i].size() > bestLen)) {
        best = at;
        bestLen = live[i].size();
      }
    }
    if (best == std::string_view::npos) break;
    if (best > start) out.push_back(s.substr(start, best - start));
    start = best + bestLen;
  }
  out.push_back(s.substr(start));
  return out;
}

std::string Base64Coder::Encode(std::string_view data) const {
  std::string out;
  // Four symbols for each started group of three bytes; e.g. 5 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The 1 or 2 leftover bytes are padded with zero bits. E.g. "Ma" gives v 0x4D6100 and the
    // output "TWE="; a single byte gives two symbols and "==".
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Accepts only padded input of whole 4-symbol quanta. CR and LF are skipped anywhere, and errors
// give the byte index in text, line breaks included.
Expected<std::string> Base64Coder::Decode(std::string_view text) const {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto illegal = [](std::size_t at) { return Fail(std::string(kIllegalBase64) + std::to_string(at)); };

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int count = 0;    // symbols in the current quantum
  int padding = 0;  // '=' seen in the current quantum
  std::size_t quantumStart = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Remembers where the current quantum began, for the error about a lone final symbol.
    if (count == 0) quantumStart = i;
    if (c == '=') {
      // Padding only in the last two places of a quantum of at least two symbols.
      if (count < 2) return illegal(i);
      ++padding;
      ++count;
      // A padded quantum ends the data; the loop stops, and the check below allows only line
      // breaks after it.
      if (count == 4) break;
      continue;
    }
    // A symbol after '=' inside a quantum, e.g. "TQ=Q", is refused at that symbol.
    if (padding > 0) return illegal(i);
    int v = value(c);
    if (v < 0) return illegal(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      count = 0;
    }
  }
  if (padding > 0) {
    if (count != 4) return illegal(text.size());
    // Anything but line breaks after the padding is refused.
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] != '\r' && text[j] != '\n') return illegal(j);
    }
    int symbols = 4 - padding;
    // Fills the missing symbols with zero bits to make 24. E.g. "TWE=" holds 18 bits, is shifted
    // 6, and gives 2 bytes; "TQ==" gives 1.
    acc <<= 6 * padding;
    out.push_back(static_cast<char>(acc >> 16));
    if (symbols == 3) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
    return out;
  }
  // An unpadded tail is refused: a lone symbol at its own position, 2 or 3 symbols at the end of
  // the text.
  if (count != 0) return illegal(count == 1 ? quantumStart : text.size());
  return out;
}

void Init() {
  State& s = state();
  // Resets the coder and rebuilds the emoji map from kEmojiRanges; the 1024 reserved slots are
  // only a capacity hint.
  s.coder = Base64Coder();
  s.emojiData.clear();
  s.emojiData.reserve(1024);
  addEmojiChar(s.emojiData);
}

const Base64Coder& Coder() { return state().coder; }

// Each entry maps a code point to itself, so lookups by key are what matter.
const std::unordered_map<char32_t, char32_t>& EmojiData() { return state().emojiData; }

}  // namespace keel::baseutil::stringUtil
