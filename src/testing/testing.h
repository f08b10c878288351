// Helpers shared by the tests: temporary folders and whole-file reads/writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace keel::testing {

/// A fresh folder below the system's temporary folder, removed with all its
/// content when the object goes away. Its name starts with TempDirPrefix(),
/// so the test run can remove what a child process left behind when it
/// ended without unwinding (a death test's child, a forked server).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// Path() joined with a relative name.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// "keel-test-<run>-": <run> is the process id of the test executable that
/// started the run (KEEL_TEST_RUN, set by the test main and inherited by
/// death-test children).
std::string TempDirPrefix();

/// Removes every folder of this run below the temporary folder.
void RemoveTempDirsOfThisRun();

/// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

/// Writes text to a file, creating its folders; aborts the test on failure.
void WriteFile(const std::filesystem::path& path, std::string_view content);

/// The folder the executables were built into (build/ in the README's commands).
std::filesystem::path BinaryDir();

/// The root of the source tree.
std::filesystem::path SourceDir();

}  // namespace keel::testing
