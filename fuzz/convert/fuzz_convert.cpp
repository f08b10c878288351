// Fuzz target for the loose conversions, the number parsers, the formatter
// and the splitter: the input is used as a text value, a format and a text
// to split. Nothing may crash, and parsed numbers must print back to
// texts that parse to the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/stringUtil/stringUtil.h"
#include "baseutil/typeUtil/format.h"
#include "baseutil/typeUtil/typeUtil.h"

namespace tu = keel::baseutil::typeUtil;

namespace {

// The splitting rule written plainly: search every separator again from
// the current place on each step.
std::vector<std::string_view> referenceSplit(std::string_view s, std::span<const std::string_view> seps) {
  std::vector<std::string_view> out;
  std::string_view rest = s;
  for (;;) {
    std::size_t best = std::string_view::npos, len = 0;
    for (std::string_view sep : seps) {
      if (sep.empty()) continue;
      std::size_t at = rest.find(sep);
      if (at != std::string_view::npos && (at < best || (at == best && sep.size() > len))) {
        best = at;
        len = sep.size();
      }
    }
    if (best == std::string_view::npos) {
      out.push_back(rest);
      return out;
    }
    if (best > 0) out.push_back(rest.substr(0, best));
    rest.remove_prefix(best + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const tu::AnyValue value{std::string(text)};

  for (int kind = -1; kind <= 27; ++kind) {
    tu::Converted r = tu::Convert(value, kind);
    if (!r && r.error().Message.empty()) std::abort();
    // The result of a known kind is always wrapped in that kind.
    if (r && static_cast<int>(r->kind()) != kind) std::abort();
  }

  if (auto d = tu::ParseFloat(text); d && std::isfinite(*d)) {
    // The shortest positional text reads back as the same double.
    auto s = tu::String(tu::AnyValue(*d));
    auto back = tu::ParseFloat(*s);
    if (!back || *back != *d) std::abort();
  }
  if (auto i = tu::ParseInt(text)) {
    if (tu::String(tu::AnyValue(*i)).value() != std::to_string(*i)) std::abort();
  }

  // The input as a format, with arguments of every shape.
  const tu::AnyValue args[] = {
      tu::AnyValue(tu::PlainInt{-7}),
      tu::AnyValue("text"),
      tu::AnyValue(2.5),
      tu::AnyValue(),
      tu::AnyValue(tu::List{tu::AnyValue(true), tu::AnyValue(std::uint8_t{9})}),
      tu::AnyValue(tu::MapData{{"k", tu::AnyValue(0.1f)}}),
  };
  (void)tu::Sprintf(text, args);

  static constexpr std::string_view kDefaults[] = {",", ";", ":", "|", "||"};
  if (keel::baseutil::stringUtil::Split(text) != referenceSplit(text, kDefaults)) std::abort();
  static constexpr std::string_view kMixed[] = {"ab", "a", "", "b", "abc", "/", "//", "c", "ca", "x"};
  if (keel::baseutil::stringUtil::Split(text, kMixed) != referenceSplit(text, kMixed)) std::abort();
  return 0;
}
