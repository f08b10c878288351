// The JSON forms of any-values: the reply encoder and the request-body decoder.
#pragma once

#include <string>
#include <string_view>

#include "baseutil/typeUtil/anyValue.h"
#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::jsonUtil {

using typeUtil::AnyValue;

/// Compact JSON text of a value: empty as null, records as objects in field
/// order, maps with keys in byte order, <, >, & as \u003c \u003e \u0026,
/// U+2028/U+2029 escaped, control characters as \n \r \t or \u00XX, each
/// byte that is not valid UTF-8 as \ufffd, floats in their shortest
/// round-trip form (float32 in its 32-bit form; exponent form below 1e-6 and
/// from 1e21, as 1e-7 or 1e+21). A non-finite float fails with
/// "json: unsupported value: NaN" ("+Inf", "-Inf"). Deep values do not
/// recurse on the stack.
Expected<std::string> Marshal(const AnyValue& v);

/// Appends the JSON text of `v` to `out`; on error `out` may hold a partial text.
Expected<void> AppendJson(std::string& out, const AnyValue& v);

/// What a JSON string escapes besides the quote, the backslash and the
/// control characters (\n \r \t, the others as \u00XX), which it always does.
enum class StringEscape {
  /// As Marshal: <, >, & and U+2028/U+2029 as \u escapes, each byte that
  /// is not valid UTF-8 as \ufffd, so the text is safe inside HTML and
  /// JavaScript.
  WebSafe,
  /// Nothing more: every other byte is copied as it is.
  Minimal,
};

/// Appends `s` to `out` as a JSON string, in double quotes.
void AppendJsonString(std::string& out, std::string_view s, StringEscape mode = StringEscape::WebSafe);

/// Decodes one JSON text: numbers as float64 (exactly rounded), strings with
/// invalid UTF-8 and unpaired surrogate escapes as U+FFFD, objects as maps
/// (the last repeated key wins), null as empty. White space around the
/// value is allowed; anything after it is an error, and so are an empty
/// text, numbers beyond the float64 range and nesting deeper than `maxDepth`.
/// The decoder does not recurse on the stack per nesting level.
Expected<AnyValue> Unmarshal(std::string_view text, std::size_t maxDepth = 10000);

}  // namespace keel::baseutil::jsonUtil
