// In-memory decompression of zlib streams (request bodies).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::zlibUtil {

/// Default bound on the decompressed size: 8 MiB.
inline constexpr std::size_t kMaxDecompressedBytes = 8 * 1024 * 1024;

/// The content of the zlib stream (RFC 1950) at the start of `data`, with its
/// Adler-32 checksum verified; bytes after the stream's end are ignored. An
/// empty, truncated or corrupt stream, one that asks for a preset
/// dictionary, or one whose content exceeds `maxBytes` gives an error.
[[nodiscard]] Expected<std::string> Decompress(std::string_view data, std::size_t maxBytes = kMaxDecompressedBytes);

}  // namespace keel::baseutil::zlibUtil
