#include "baseutil/zlibUtil/zlibUtil.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace keel::baseutil::zlibUtil {

namespace {

// Error texts of the decoder's outcomes that zlib leaves without a message.
constexpr std::string_view kUnexpectedEof = "zlib: unexpected EOF";
constexpr std::string_view kNeedDictionary = "zlib: stream needs a preset dictionary";
constexpr std::string_view kTooLarge = "zlib: decompressed data larger than ";

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Expected<std::string> Decompress(std::string_view data, std::size_t maxBytes) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Fail(zs.msg != nullptr ? zs.msg : "zlib: inflateInit failed");
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};

  std::string out;
  const char* next = data.data();
  std::size_t left = data.size();
  for (;;) {
    if (zs.avail_in == 0 && left > 0) {
      const std::size_t take = std::min<std::size_t>(left, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(next));
      zs.avail_in = static_cast<uInt>(take);
      next += take;
      left -= take;
    }
    // Grow the output, but never beyond maxBytes + 1: one byte past the
    // bound is enough to tell that the bound is exceeded.
    const std::size_t cap = maxBytes == SIZE_MAX ? maxBytes : maxBytes + 1;
    const std::size_t room = std::min(kChunk, cap - out.size());
    const std::size_t used = out.size();
    out.resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(used + (room - zs.avail_out));
    if (out.size() > maxBytes) return Fail(std::string(kTooLarge) + std::to_string(maxBytes) + " bytes");
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_NEED_DICT) return Fail(std::string(kNeedDictionary));
    if (rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      return Fail(zs.msg != nullptr ? std::string("zlib: ") + zs.msg : std::string("zlib: ") + zError(rc));
    }
    // Z_OK or Z_BUF_ERROR: more input is needed when the output had room.
    if (zs.avail_out != 0 && zs.avail_in == 0 && left == 0) return Fail(std::string(kUnexpectedEof));
  }
}

}  // namespace keel::baseutil::zlibUtil
