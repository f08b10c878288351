// File-system helpers of the log archive step: existence tests, a filtered
// recursive listing, tar packing and gzip compression of one file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baseutil/typeUtil/error.h"

namespace keel::baseutil::fileUtil {

/// Looks `path` up (following symbolic links). Found: true when it is not a
/// directory. Missing: false. Any other failure (for example no permission
/// to search a parent folder): the error.
[[nodiscard]] Expected<bool> IsFileExists(const std::string& path);

/// As IsFileExists, but true when `path` is a directory.
[[nodiscard]] Expected<bool> IsDirectoryExists(const std::string& path);

/// The result of a listing: the paths gathered, and the error that stopped
/// the walk early, if any (the paths gathered up to it are kept).
struct FileList {
  std::vector<std::string> Paths;
  std::optional<Error> Err;
};

/// Every non-folder entry below `path` (recursive, each folder's entries in
/// lexical byte order, depth first; symbolic links are listed, never
/// followed) whose base name begins with `prefix` and ends with `suffix`
/// (each ignored when empty; plain text comparison, no dot implied). Paths
/// are `path` joined with the entry's path below it. A missing folder gives
/// an empty list and no error.
[[nodiscard]] FileList GetFileList2(const std::string& path, std::string_view prefix, std::string_view suffix);

/// Writes the regular files of `sourceList` (in order) into the POSIX ustar
/// archive `target`, created or emptied (mode 0666 before the umask). Each
/// entry is named by the file's base name and carries its size, permission
/// bits and modification time (nearest second), owner and group 0 and no
/// owner names. Missing paths and folders are skipped silently. On an error
/// the partly written target stays in place.
[[nodiscard]] Expected<void> Tar(const std::vector<std::string>& sourceList, const std::string& target);

/// Gzip-compresses `source` into the FOLDER `target` (the source's own
/// folder when empty) as "<base name of source>.gz": default level, header
/// naming the base name, modification time 0, operating system 255. The
/// source stays in place. The output is written as "<name>.gz.part", synced
/// and then renamed, so that the ".gz" name only ever holds a complete file
/// (a process killed meanwhile leaves the ".part" file, which the next call
/// overwrites); on an error nothing is left under either name.
[[nodiscard]] Expected<void> Gzip(const std::string& source, const std::string& target);

/// The compression of Gzip written straight into the file `outPath`
/// (created or emptied), synced first when `sync` is set; on an error the
/// partly written file stays in place.
[[nodiscard]] Expected<void> GzipFile(const std::string& source, const std::string& outPath, bool sync);

/// Removes a file; a failure is ignored.
void DeleteFile(const std::string& fileName);

}  // namespace keel::baseutil::fileUtil
