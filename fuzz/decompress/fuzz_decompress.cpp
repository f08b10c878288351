// Fuzz target for zlibUtil::Decompress: the first input byte chooses the
// output bound (0-254: that many KiB; 255: the default 8 MiB), the rest is
// the stream. zlib's own one-shot uncompress is the reference: Decompress
// succeeds exactly when it inflates the whole stream with a valid checksum
// within the bound, and then returns the same bytes; a failure carries a
// message.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "baseutil/zlibUtil/zlibUtil.h"

namespace zu = keel::baseutil::zlibUtil;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = data[0] == 255 ? zu::kMaxDecompressedBytes : std::size_t{data[0]} * 1024;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  const keel::Expected<std::string> got = zu::Decompress(stream, bound);

  // One byte more than the bound tells "too large" from "fits exactly"; the
  // buffer is made once (clearing megabytes per input would be the cost).
  static auto* want = new std::string(zu::kMaxDecompressedBytes + 1, '\0');
  uLongf wantLen = static_cast<uLongf>(bound + 1);
  const int rc = ::uncompress(reinterpret_cast<Bytef*>(want->data()), &wantLen,
                              reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
  const bool fits = rc == Z_OK && wantLen <= bound;

  if (got.has_value() != fits) std::abort();
  if (got) {
    if (got->size() > bound) std::abort();
    if (std::string_view(*got) != std::string_view(want->data(), wantLen)) std::abort();
  } else if (got.error().Message.empty()) {
    std::abort();
  }
  return 0;
}
