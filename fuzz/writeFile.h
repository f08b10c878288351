// Writes a fuzz input as a whole file, shared by the settings fuzz targets
// (the start-up loading and the reload of config.xml).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace keel::fuzz {

// Creates or truncates `path` and writes `text` into it; aborts when it
// cannot (the run could not go on meaningfully).
inline void WriteFile(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) std::abort();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace keel::fuzz
