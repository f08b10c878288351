/*
 * Gives tests temporary folders named after the run, and whole-file reads and writes. The folders
 * start with TempDirPrefix(), so RemoveTempDirsOfThisRun() can find and remove any that a child
 * process left behind.
 */
#include "testing/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace keel::testing {

std::string TempDirPrefix() {
  const char* run = std::getenv("KEEL_TEST_RUN");
  // Outside the test main no run is named, so such folders share the prefix "keel-test-0-".
  return "keel-test-" + std::string(run != nullptr ? run : "0") + "-";
}

void RemoveTempDirsOfThisRun() {
  const std::string prefix = TempDirPrefix();
  std::error_code ec;
  // Passing ec means a missing temporary folder yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / (TempDirPrefix() + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in tmpl in place. On failure path_ keeps the unreplaced template.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::error_code ec;
  // A failure here is ignored. The open below then fails and is reported.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::filesystem::path BinaryDir() { return KEEL_BINARY_DIR; }
std::filesystem::path SourceDir() { return KEEL_SOURCE_DIR; }

}  // namespace keel::testing
