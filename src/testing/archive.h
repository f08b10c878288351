// Reading .tar.gz files back in tests (needs libarchive on the test's link line).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace keel::testing {

/// The names and contents of the members of a .tar.gz, in archive order.
/// A file that cannot be opened or read to its end fails the current test.
inline std::vector<std::pair<std::string, std::string>> ReadArchive(const std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << path;
  archive_entry* e = nullptr;
  int r = ARCHIVE_OK;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
      content.append(buf, static_cast<std::size_t>(n));
    out.emplace_back(archive_entry_pathname(e), std::move(content));
  }
  EXPECT_EQ(r, ARCHIVE_EOF) << path << ": " << archive_error_string(a);
  archive_read_free(a);
  return out;
}

}  // namespace keel::testing
